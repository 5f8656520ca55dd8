// The boundary between the callbacks and libfuse, which is C: whatever the
// tree model throws is turned into the errno result here, so no exception
// unwinds into libfuse.
#ifndef ORVANE_FSOPS_GUARD_H_
#define ORVANE_FSOPS_GUARD_H_

#include <cerrno>
#include <exception>
#include <new>

// Runs body and returns its result; std::bad_alloc gives -ENOMEM and any
// other exception -EIO.
template <typename Body>
int guardCallback(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

#endif  // ORVANE_FSOPS_GUARD_H_
