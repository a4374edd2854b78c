// The access checks, the allow-list, the address choice and the typing of served files, as plain
// functions.

#include "mobile/routes.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::NetworkAddress;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(Cookie, OnlyATrimmedPieceEqualToTheSessionCookiePasses)
{
    struct Row {
        const char* why;
        std::optional<std::string> header;
        bool passes;
    };
    const std::string cookie = "raid_session=" + std::string(kToken);
    const std::vector<Row> rows = {
        { "the cookie alone", cookie, true },
        { "another cookie, a semicolon, two spaces, the cookie and a trailing semicolon",
            "theme=dark;  " + cookie + ";", true },
        { "tabs around the piece", "a=b;\t" + cookie + "\t", true },
        { "no cookie header", std::nullopt, false },
        { "the name in capitals", "RAID_SESSION=" + std::string(kToken), false },
        { "the token in capitals", "raid_session=0123456789ABCDEF0123456789ABCDEF", false },
        { "one digit short", cookie.substr(0, cookie.size() - 1), false },
        { "one digit more", cookie + "0", false },
        { "a prefix of another name", "xraid_session=" + std::string(kToken), false },
        { "spaces inside the piece", "raid_session = " + std::string(kToken), false },
        { "an empty header", "", false },
    };
    for (const auto& row : rows) {
        std::optional<std::string_view> header;
        if (row.header)
            header = *row.header;
        EXPECT_EQ(mobile::cookie_holds(header, kToken), row.passes) << row.why;
    }
}

TEST(Cookie, SessionCookieAndTokenHaveTheirFixedForm)
{
    auto token = mobile::make_session_token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(token[12], '4') << "version nibble";
    EXPECT_NE(std::string_view("89ab").find(token[16]), std::string_view::npos) << "variant bits";
    EXPECT_NE(mobile::make_session_token(), token);
    EXPECT_EQ(mobile::session_cookie(kToken),
        "raid_session=0123456789abcdef0123456789abcdef; Path=/; HttpOnly; SameSite=Strict");
}

TEST(HeaderText, OnlyVisibleAsciiAndTabsAreText)
{
    EXPECT_EQ(mobile::header_text(std::string_view("a\tb ~")), std::optional<std::string_view>("a\tb ~"));
    EXPECT_EQ(mobile::header_text(std::string_view("caf\xc3\xa9")), std::nullopt);
    EXPECT_EQ(mobile::header_text(std::string_view("a\x7f")), std::nullopt);
    EXPECT_EQ(mobile::header_text(std::string_view("a\x01")), std::nullopt);
    EXPECT_EQ(mobile::header_text(std::nullopt), std::nullopt);
}

TEST(AllowList, ThePagesFilesAndWellFormedMapImagesOnly)
{
    const std::string long_name = "maps/" + std::string(170, 'a') + ".png";
    ASSERT_EQ(long_name.size(), 179u);
    struct Row {
        std::string path;
        bool allowed;
    };
    const std::vector<Row> rows = {
        { "mobile.html", true },
        { "mobile.js", true },
        { "mobile.css", true },
        { "map-symbols.js", true },
        { "map-floor.js", true },
        { "loot-types.js", true },
        { "intel/layers.json", true },
        { "maps/catalog.json", true },
        { "maps/customs.svg", true },
        { "maps/levels/interchange-2.png", true },
        { "maps/Under_score.v2.png", true },
        { long_name, true },
        { "maps/a" + std::string(170, 'a') + ".png", false },
        { "maps/customs.SVG", false },
        { "maps//x.svg", false },
        { "maps/../mobile.js.png", false },
        { "maps/./x.png", false },
        { "maps/cus toms.png", false },
        { "maps/x.jpg", false },
        { "maps/.png", true },
        { "mobile.json", false },
        { "index.html", false },
        { "state/", false },
        { "intel/layers.json/", false },
        { "", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(mobile::asset_allowed(row.path), row.allowed) << row.path;
}

TEST(AssetPath, IsPercentDecodedAndMustBeValidText)
{
    EXPECT_EQ(mobile::decode_asset_path("maps%2Fcustoms.svg"), "maps/customs.svg");
    EXPECT_EQ(mobile::decode_asset_path("maps%2fcustoms.svg"), "maps/customs.svg");
    EXPECT_EQ(mobile::decode_asset_path("100%"), "100%");
    EXPECT_EQ(mobile::decode_asset_path("%zz"), "%zz");
    EXPECT_EQ(mobile::decode_asset_path("caf%C3%A9"), "caf\xc3\xa9");
    EXPECT_EQ(mobile::decode_asset_path("%FF.png"), std::nullopt);
}

NetworkAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return NetworkAddress { NetworkAddress::Family::ipv4, { a, b, c, d }, "eth0" };
}
NetworkAddress v6() { return NetworkAddress { NetworkAddress::Family::ipv6, {}, "eth0" }; }

TEST(Address, PrivateRangesAreTheThreeBlocks)
{
    struct Row {
        std::array<std::uint8_t, 4> address;
        bool is_private;
    };
    const std::vector<Row> rows = {
        { { 10, 0, 0, 1 }, true },
        { { 172, 15, 0, 1 }, false },
        { { 172, 16, 0, 1 }, true },
        { { 172, 31, 255, 254 }, true },
        { { 172, 32, 0, 1 }, false },
        { { 192, 168, 0, 7 }, true },
        { { 192, 167, 0, 7 }, false },
        { { 127, 0, 0, 1 }, false },
        { { 169, 254, 3, 4 }, false },
        { { 8, 8, 8, 8 }, false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(mobile::is_private(row.address), row.is_private) << mobile::dotted(row.address);
}

TEST(Address, TheDefaultRouteWinsWhenPrivateElseTheFirstPrivateOfTheList)
{
    using Address = std::array<std::uint8_t, 4>;
    using List = Result<std::vector<NetworkAddress>>;
    const List list = std::vector { v6(), v4(127, 0, 0, 1), v4(192, 168, 0, 7), v4(10, 9, 9, 9) };
    EXPECT_EQ(mobile::choose_address(Address { 8, 8, 4, 4 }, list), (Address { 192, 168, 0, 7 }))
        << "a public default route gives way to the list";
    EXPECT_EQ(mobile::choose_address(Address { 10, 1, 2, 3 }, list), (Address { 10, 1, 2, 3 }))
        << "a private default route is used even with a 192.168 address first in the list";
    EXPECT_EQ(mobile::choose_address(std::nullopt, list), (Address { 192, 168, 0, 7 }));
    EXPECT_EQ(mobile::choose_address(Address { 10, 1, 2, 3 }, List(std::unexpected("unreadable"))).error(),
        "mobile.networkUnavailable")
        << "no list means no address, whatever the default route says";
    const List none = std::vector { v6(), v4(127, 0, 0, 1), v4(169, 254, 1, 1), v4(8, 8, 8, 8) };
    EXPECT_EQ(mobile::choose_address(std::nullopt, none).error(), "mobile.networkUnavailable");
}

using test_support::bytes;

// The packs as `serve_asset` sees them: exact file names.
mobile::FileLookup lookup_in(const std::map<std::string, std::vector<std::uint8_t>>& files)
{
    return [&files](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        auto found = files.find(std::string(path));
        if (found == files.end())
            return std::nullopt;
        return found->second;
    };
}

TEST(Assets, FoundFilesCarryTheirTypeAndHeadersAndOnlyThePageItsPolicy)
{
    std::map<std::string, std::vector<std::uint8_t>> files = {
        { "mobile.html", bytes("<!doctype html><title>x</title>") },
        { "mobile.js", bytes("console.log(1)") },
        { "maps/customs.png", bytes("\x89PNG\r\n\x1a\nrest") },
        { "maps/odd.png", bytes("no signature") },
        { "maps/shot.png", bytes("\xFF\xD8\xFFrest") },
        { "maps/plan.svg", bytes("<?xml version=\"1.0\"?><svg/>") },
        { "index.html", bytes("<!doctype html>desktop") },
    };
    auto lookup = lookup_in(files);
    auto page = mobile::serve_asset(lookup, "mobile.html");
    EXPECT_EQ(page.status, 200u);
    ASSERT_EQ(page.headers.size(), 5u);
    EXPECT_EQ(page.headers[0], (std::pair<std::string, std::string> { "content-type", "text/html" }));
    EXPECT_EQ(page.headers[1].first, "cache-control");
    EXPECT_EQ(page.headers[2].first, "referrer-policy");
    EXPECT_EQ(page.headers[3], (std::pair<std::string, std::string> { "x-content-type-options", "nosniff" }));
    EXPECT_EQ(page.headers[4].first, "content-security-policy");
    EXPECT_EQ(page.headers[4].second.size(), 144u);
    EXPECT_EQ(page.body, files["mobile.html"]);

    auto script = mobile::serve_asset(lookup, "mobile.js");
    ASSERT_EQ(script.headers.size(), 4u);
    EXPECT_EQ(script.headers[0].second, "text/javascript");

    struct Row {
        const char* path;
        const char* type;
    };
    for (const auto& row : { Row { "maps/customs.png", "image/png" }, Row { "maps/shot.png", "image/jpeg" },
             Row { "maps/odd.png", "text/html" }, Row { "maps/plan.svg", "image/svg+xml" } }) {
        auto reply = mobile::serve_asset(lookup, row.path);
        ASSERT_EQ(reply.status, 200u) << row.path;
        EXPECT_EQ(reply.headers[0].second, row.type) << row.path;
    }
}

// A path the packs lack is looked up with ".html", then "/index.html", then as "index.html"; the
// type still follows the requested path (a ".svg" path's bytes are never examined).
TEST(Assets, MissingFilesFallBackToThePagesOfThePacks)
{
    std::map<std::string, std::vector<std::uint8_t>> files = {
        { "help.html", bytes("<!doctype html>help") },
        { "maps/index.html", bytes("<!doctype html>maps") },
        { "index.html", bytes("<!doctype html>desktop") },
    };
    auto lookup = lookup_in(files);
    struct Row {
        const char* path;
        const char* file;
        const char* type;
    };
    for (const auto& row :
        { Row { "help", "help.html", "text/html" }, Row { "maps", "maps/index.html", "text/html" },
            Row { "maps/woods.png", "index.html", "text/html" },
            Row { "maps/woods.svg", "index.html", "image/svg+xml" } }) {
        auto reply = mobile::serve_asset(lookup, row.path);
        ASSERT_EQ(reply.status, 200u) << row.path;
        EXPECT_EQ(reply.headers.size(), 4u) << row.path;
        EXPECT_EQ(reply.headers[0].second, row.type) << row.path;
        EXPECT_EQ(reply.body, files[row.file]) << row.path;
    }

    // Only when "index.html" is missing too is the answer 404, with nothing.
    files.erase("index.html");
    auto missing = mobile::serve_asset(lookup, "maps/woods.png");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_TRUE(missing.headers.empty());
    EXPECT_TRUE(missing.body.empty());
}

}
