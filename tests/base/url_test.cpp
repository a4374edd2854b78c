#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Rows of the URL Standard's own test data whose input is an absolute URL (the parser has no base
// URL), with the serialization and parts browsers give. A row without `href` must fail.
struct Row {
    std::string input;
    std::optional<std::string> href;
    std::string host = {};
    std::string pathname = {};
};

const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        // Blanks and line breaks.
        { "http://example\t.\norg", "http://example.org/", "example.org", "/" },
        { "  https://example.com/a  ", "https://example.com/a", "example.com", "/a" },
        { "http://f:21/ b ? d # e ", "http://f:21/%20b%20?%20d%20#%20e", "f", "/%20b%20" },
        { "http://f:\n/c", "http://f/c", "f", "/c" },
        // Special schemes without slashes, or with backslashes.
        { "https:host", "https://host/", "host", "/" },
        { "https:/host/x", "https://host/x", "host", "/x" },
        { "http:\\\\host\\x\\y", "http://host/x/y", "host", "/x/y" },
        { "HTTPS://EXAMPLE.COM/A", "https://example.com/A", "example.com", "/A" },
        // User information.
        { "http://user:pass@foo:21/bar;par?b#c", "http://user:pass@foo:21/bar;par?b#c", "foo", "/bar;par" },
        { "https://test:@test", "https://test@test/", "test", "/" },
        { "https://:@test", "https://test/", "test", "/" },
        { "non-special://test:@test/x", "non-special://test@test/x", "test", "/x" },
        { "http://&a:foo(b]c@d:2/", "http://&a:foo(b%5Dc@d:2/", "d", "/" },
        { "http://::@c@d:2", "http://:%3A%40c@d:2/", "d", "/" },
        { "http://foo.com:b@d/", "http://foo.com:b@d/", "d", "/" },
        { "http://@/www.example.com", std::nullopt },
        { "http://a:b@/www.example.com", std::nullopt },
        // Ports.
        { "http://f:/c", "http://f/c", "f", "/c" },
        { "http://f:0/c", "http://f:0/c", "f", "/c" },
        { "http://f:00000000000000000000080/c", "http://f/c", "f", "/c" },
        { "https://f:443/c", "https://f/c", "f", "/c" },
        { "http://f:b/c", std::nullopt },
        { "http://f: /c", std::nullopt },
        { "http://f:999999/c", std::nullopt },
        { "non-special://f:999999/c", std::nullopt },
        { "http://f: 21 / b ? d # e ", std::nullopt },
        // Paths: dot segments, percent-encoding.
        { "http://example.com/foo/../bar/./baz", "http://example.com/bar/baz", "example.com", "/bar/baz" },
        { "http://example.com/foo/%2e%2E/x", "http://example.com/x", "example.com", "/x" },
        { "http://example.com/a/..", "http://example.com/", "example.com", "/" },
        { "http://example.com/\xe2\x82\xac", "http://example.com/%E2%82%AC", "example.com", "/%E2%82%AC" },
        { "http://example.com/\"a\"<b>`{c}", "http://example.com/%22a%22%3Cb%3E%60%7Bc%7D", "example.com",
            "/%22a%22%3Cb%3E%60%7Bc%7D" },
        { "http://foo.com/\\@", "http://foo.com//@", "foo.com", "//@" },
        // Queries and fragments.
        { "http://h/?a b'c", "http://h/?a%20b%27c", "h", "/" },
        { "non-special://h/?a b'c", "non-special://h/?a%20b'c", "h", "/" },
        { "http://h/#a b`c", "http://h/#a%20b%60c", "h", "/" },
        // Hosts: forbidden code points, percent-encoded, international, IPv4, IPv6.
        { "http://exa mple.com/", std::nullopt },
        { "http://ex%61mple.com/", "http://example.com/", "example.com", "/" },
        { "http://%20/", std::nullopt },
        { "http://a<b/", std::nullopt },
        { "https://", std::nullopt },
        { "http://\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd/", "http://xn--6qqa088eba/",
            "xn--6qqa088eba", "/" },
        { "https://faß.ExAmPlE/", "https://xn--fa-hia.example/", "xn--fa-hia.example", "/" },
        { "http://192.168.0.1/", "http://192.168.0.1/", "192.168.0.1", "/" },
        { "http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "/" },
        { "http://0300.0250.0.01/", "http://192.168.0.1/", "192.168.0.1", "/" },
        { "http://4294967295/", "http://255.255.255.255/", "255.255.255.255", "/" },
        { "http://4294967296/", std::nullopt },
        { "http://1.2.3.4.5/", std::nullopt },
        { "http://256.0.0.1/", std::nullopt },
        { "http://[1:0::]/", "http://[1::]/", "[1::]", "/" },
        { "http://[0:0:0:0:0:ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", "/" },
        { "http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]", "/" },
        { "http://[::1.2.3.]/", std::nullopt },
        { "http://[1:2:3:4:5:6:7:8:9]/", std::nullopt },
        { "http://[::1/", std::nullopt },
        // Non-special and opaque paths.
        { "foo://", "foo://", "", "" },
        { "a:\t foo.com", "a: foo.com", "", " foo.com" },
        { "lolscheme:x x#x x", "lolscheme:x x#x%20x", "", "x x" },
        { "mailto:someone@example.com", "mailto:someone@example.com", "", "someone@example.com" },
        { "web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/", "", "//not-a-host/" },
        // File URLs.
        { "file:///C|/a", "file:///C:/a", "", "/C:/a" },
        { "file://localhost/etc", "file:///etc", "", "/etc" },
        { "file://server/share", "file://server/share", "server", "/share" },
        // No scheme: nothing to resolve against.
        { "example.com/path", std::nullopt },
        { "//example.com/", std::nullopt },
        { "1http://x/", std::nullopt },
        { "", std::nullopt },
    };
    return table;
}

TEST(Url, ParsesAbsoluteUrlsAsTheStandardDoes)
{
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.input);
        auto url = base::parse_url(row.input);
        if (!row.href) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->href(), *row.href);
        EXPECT_EQ(url->host.value_or(""), row.host);
        EXPECT_EQ(url->pathname(), row.pathname);
    }
}

TEST(Url, PartsForLinkChecks)
{
    auto url = base::parse_url("HTTPS://user:secret@Wiki.Example.:8443/wiki/Page?q#top");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_TRUE(url->special());
    EXPECT_EQ(url->username, "user");
    EXPECT_EQ(url->password, "secret");
    EXPECT_EQ(url->host, "wiki.example.");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->pathname(), "/wiki/Page");
    EXPECT_EQ(url->query, "q");
    EXPECT_EQ(url->fragment, "top");
    EXPECT_EQ(base::parse_url("mailto:a@b")->host, std::nullopt);
    EXPECT_EQ(base::parse_url("https://h")->query, std::nullopt);
    EXPECT_EQ(base::parse_url("https://h/?")->query, "");
}

}
