/*
 * Runs finishOrvane with standard error captured through googletest, then nulls the caller's
 * pointer, so a second call answers true without ending anything.
 */
#include "tests/fsops/mountEnd.h"

#include <gtest/gtest.h>

#include "fsops/orvane.h"

bool finishCapturing(OrvaneData *&data, std::string *printed) {
    if (data == nullptr) {
        return true;
    }
    ::testing::internal::CaptureStderr();
    const bool saved = finishOrvane(data);
    const std::string err = ::testing::internal::GetCapturedStderr();
    data = nullptr;
    if (printed != nullptr) {
        *printed = err;
    }
    return saved;
}
