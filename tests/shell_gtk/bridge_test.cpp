#include <gtest/gtest.h>

#include "shell_gtk/bridge.h"

namespace {

TEST(Origin, IsSchemeAndHostInLowerCase)
{
    struct Case {
        const char* url;
        const char* origin;
    } cases[] = {
        { "tollenbrook://localhost/index.html?overlay=1", "tollenbrook://localhost" },
        { "TOLLENBROOK://LocalHost/x", "tollenbrook://localhost" },
        { "http://127.0.0.1:5173/", "http://127.0.0.1:5173" },
        { "https://example.com", "https://example.com" },
        // Credentials before the host must not make a foreign page look like an app page.
        { "tollenbrook://localhost@evil.example/", "tollenbrook://evil.example" },
        { "tollenbrook://user@localhost/", "tollenbrook://localhost" },
        { "tollenbrook://localhost.evil.example/", "tollenbrook://localhost.evil.example" },
        { "about:blank", "null" },
        { "data:text/html,<p>x</p>", "null" },
        { "", "null" },
        { "://localhost/", "null" },
        { "https://[::1]:8443/x", "https://[::1]:8443" },
        { "file:///etc/passwd", "null" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_gtk::origin_of(c.url), c.origin) << c.url;
}

TEST(Navigation, OnlyTheAppOriginAndEmptyFramesAreAllowed)
{
    EXPECT_TRUE(shell_gtk::navigation_allowed("tollenbrook://localhost/scanner.html"));
    EXPECT_TRUE(shell_gtk::navigation_allowed("about:blank"));
    EXPECT_FALSE(shell_gtk::navigation_allowed("tollenbrook://localhost:1/index.html"));
    EXPECT_FALSE(shell_gtk::navigation_allowed("http://127.0.0.1:5173/"));
    EXPECT_FALSE(shell_gtk::navigation_allowed("file:///etc/passwd"));
    EXPECT_FALSE(shell_gtk::navigation_allowed("data:text/html,x"));
    EXPECT_FALSE(shell_gtk::navigation_allowed("javascript:alert(1)"));
}

TEST(PageUrl, RelativePagesResolveBelowTheAppOrigin)
{
    EXPECT_EQ(shell_gtk::page_url("index.html?overlay=1"), "tollenbrook://localhost/index.html?overlay=1");
    EXPECT_EQ(shell_gtk::page_url("/scanner.html"), "tollenbrook://localhost/scanner.html");
    EXPECT_EQ(shell_gtk::page_url("http://127.0.0.1:5173/"), "http://127.0.0.1:5173/");
}

}
