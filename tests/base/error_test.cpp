#include "base/error.h"
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::expected<int, std::string> refuse(std::string_view text) { return base::error_message(text); }

}

TEST(ErrorMessage, OwnsACopyOfTheText)
{
    std::string buffer = "update.failed";
    auto result = refuse(buffer);
    buffer.assign("overwritten");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "update.failed");
}

namespace {

// Each call is counted, so a test sees that TRY evaluates its expression once.
struct Source {
    int calls = 0;
    Result<std::unique_ptr<int>> value(bool good)
    {
        ++calls;
        if (!good)
            return base::error_message("no value");
        return std::make_unique<int>(7);
    }
    Result<void> step(bool good)
    {
        ++calls;
        if (!good)
            return base::error_message("step failed");
        return {};
    }
};

// Takes the value, then runs the step; what fails first is what the caller gets.
Result<std::string> both(Source& source, bool value_good, bool step_good)
{
    auto value = TRY(source.value(value_good));
    TRY(source.step(step_good));
    return std::to_string(*value);
}

}

TEST(Try, GivesTheValueOnceOrPassesTheFirstErrorOnUnchanged)
{
    struct Case {
        const char* name;
        bool value_good;
        bool step_good;
        Result<std::string> expected;
        int calls;
    };
    const Case cases[] = {
        { "both_good_gives_the_moved_value", true, true, "7", 2 },
        { "failed_value_returns_before_the_step", false, true, base::error_message("no value"), 1 },
        { "failed_step_after_a_good_value", true, false, base::error_message("step failed"), 2 },
    };
    for (const auto& c : cases) {
        Source source;
        EXPECT_EQ(both(source, c.value_good, c.step_good), c.expected) << c.name;
        EXPECT_EQ(source.calls, c.calls) << c.name;
    }
}
