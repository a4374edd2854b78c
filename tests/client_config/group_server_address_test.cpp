#include "client_config/client_config.h"

#include <gtest/gtest.h>

using client_config::group_server_address;

TEST(GroupServerAddress, NormalisesAcceptedForms)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string label63(63, 'a');
    // 4 labels of 63 bytes and 3 dots would be 255; 61 bytes in the last label give exactly 253.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const Case cases[] = {
        { "  Group.Example:8787 \t", "group.example:8787" },
        { "group.example:+0080", "group.example:80" },
        { "[2001:DB8::AB]:443", "[2001:db8::ab]:443" },
        { "[::ffff:192.0.2.1]:443", "[::ffff:192.0.2.1]:443" },
        { "192.0.2.10:8787", "192.0.2.10:8787" },
        { "localhost:1", "localhost:1" },
        { "host:65535", "host:65535" },
        { "host:00443", "host:443" },
        { label63 + ".example:1", label63 + ".example:1" },
        { host253 + ":1", host253 + ":1" },
        { "a-b.c0:9", "a-b.c0:9" },
        { "\u3000\u00a0group.example:8787\u2028\n", "group.example:8787" },
        { "group.tollenbrook.invalid:8787", "group.tollenbrook.invalid:8787" },
    };
    for (const auto& c : cases) {
        auto result = group_server_address(c.input);
        ASSERT_TRUE(result.has_value()) << c.input;
        EXPECT_EQ(*result, c.expected) << c.input;
    }
}

TEST(GroupServerAddress, RejectsEverythingElseWithOneText)
{
    struct Case {
        const char* why;
        std::string input;
    };
    const std::string label64(64, 'a');
    const std::string host254 = std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a')
        + "." + std::string(62, 'b');
    const Case cases[] = {
        { "empty", "" },
        { "only white space", " \t\u3000" },
        { "no colon", "group.example" },
        { "empty host", ":8787" },
        { "empty port", "group.example:" },
        { "port of only a plus", "group.example:+" },
        { "port of only a minus", "group.example:-" },
        { "negative port", "group.example:-80" },
        { "two signs", "group.example:++80" },
        { "port 0", "group.example:0" },
        { "port 65536", "group.example:65536" },
        { "port far too large", "group.example:99999999999999999999" },
        { "letter in port", "group.example:80a" },
        { "scheme", "tcp://group.example:8787" },
        { "slash", "group.example:8787/" },
        { "at sign", "user@group.example:8787" },
        { "hash", "group.example#x:8787" },
        { "question mark", "group.example?:8787" },
        { "backslash", "group\\example:8787" },
        { "space inside", "group example:8787" },
        { "no-break space inside", "group\u00a0example:8787" },
        { "leading dot", ".group.example:8787" },
        { "trailing dot", "group.example.:8787" },
        { "doubled dot", "group..example:8787" },
        { "label begins with a hyphen", "-group.example:8787" },
        { "label ends with a hyphen", "group-.example:8787" },
        { "underscore", "group_server.example:8787" },
        { "non-ASCII host", "gr\u00fcppe.example:8787" },
        { "bracketed IPv6 without port", "[2001:db8::1]" },
        { "unbracketed IPv6 with port", "2001:db8::1:443" },
        { "IPv6 with zone index", "[fe80::1%eth0]:443" },
        { "brackets around a name", "[group.example]:443" },
        { "empty brackets", "[]:443" },
        { "label of 64 bytes", label64 + ".example:1" },
        { "host of 254 bytes", host254 + ":1" },
        { "trimmed text of 261 bytes", std::string(255, 'a') + ":65535" },
    };
    for (const auto& c : cases) {
        auto result = group_server_address(c.input);
        ASSERT_FALSE(result.has_value()) << c.why << ": " << *result;
        EXPECT_EQ(result.error(), "group.invalidServer") << c.why;
    }
}
