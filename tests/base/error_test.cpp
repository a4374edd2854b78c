#include "base/error.h"

#include <gtest/gtest.h>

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
