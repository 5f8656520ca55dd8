// What an end-to-end test does when this machine lacks something it needs
// (ORVANE_REQUIREMENT_MISSING): it skips, unless E2E_STRICT_VARIABLE is set
// as CI sets it, and then it fails with the reason. Were the variable not
// read, CI would pass with every mount test skipped. Needs no mount.
#include <cstdlib>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/e2e/hostProcess.h"

namespace {

// Sets the variable (or unsets it for nullptr) and puts the old value back
// when it goes, since this test runs under CI's strict setting too.
class StrictVariable {
public:
    explicit StrictVariable(const char *value) {
        const char *old = std::getenv(E2E_STRICT_VARIABLE);
        hadValue_ = old != nullptr;
        if (hadValue_) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(E2E_STRICT_VARIABLE, value, 1);
        } else {
            unsetenv(E2E_STRICT_VARIABLE);
        }
    }
    ~StrictVariable() {
        if (hadValue_) {
            setenv(E2E_STRICT_VARIABLE, old_.c_str(), 1);
        } else {
            unsetenv(E2E_STRICT_VARIABLE);
        }
    }
    StrictVariable(const StrictVariable &) = delete;
    StrictVariable &operator=(const StrictVariable &) = delete;

private:
    bool hadValue_ = false;
    std::string old_;
};

bool reachedAfterTheCheck = false;

void testThatLacksZip() {
    ORVANE_REQUIREMENT_MISSING("zip is not installed");
    reachedAfterTheCheck = true;
}

TEST(E2eRequirement, SkipsOrFailsAsTheStrictVariableSays) {
    const struct {
        const char *value;  // nullptr: unset
        ::testing::TestPartResult::Type result;
    } cases[] = {
        {nullptr, ::testing::TestPartResult::kSkip},
        {"", ::testing::TestPartResult::kSkip},
        {"0", ::testing::TestPartResult::kSkip},
        {"1", ::testing::TestPartResult::kFatalFailure},
        {"yes", ::testing::TestPartResult::kFatalFailure},
    };
    for (const auto &c : cases) {
        const std::string label = c.value != nullptr ? std::string("\"") + c.value + "\"" : "unset";
        SCOPED_TRACE(label);
        const StrictVariable variable(c.value);
        EXPECT_EQ(c.result == ::testing::TestPartResult::kFatalFailure, e2eStrict());

        ::testing::TestPartResultArray results;
        reachedAfterTheCheck = false;
        {
            const ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            testThatLacksZip();
        }
        EXPECT_FALSE(reachedAfterTheCheck) << "the test went on past its missing requirement";
        ASSERT_EQ(1, results.size());
        const ::testing::TestPartResult &r = results.GetTestPartResult(0);
        EXPECT_EQ(c.result, r.type());
        const std::string message = r.message();
        EXPECT_NE(std::string::npos, message.find("zip is not installed")) << message;
        // A failure says why a missing program fails the run here.
        EXPECT_EQ(c.result == ::testing::TestPartResult::kFatalFailure,
                  message.find(E2E_STRICT_VARIABLE) != std::string::npos)
            << message;
    }
}

}  // namespace
