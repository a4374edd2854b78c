#pragma once

// What a test needs and the machine may lack (an X server, root to act as another user). In CI
// (TOLLENBROOK_CI=1, which .ci/run sets) a missing piece fails the test with the reason, so it
// cannot hide behind a skip; elsewhere the test is skipped with the same reason.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

inline bool in_ci()
{
    const char* value = std::getenv("TOLLENBROOK_CI");
    return value != nullptr && std::string_view(value) == "1";
}

}

#define TB_REQUIRE(condition, reason)                                                                        \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            if (test_support::in_ci())                                                                       \
                FAIL() << reason;                                                                            \
            GTEST_SKIP() << reason;                                                                          \
        }                                                                                                    \
    } while (false)
