#include "assets/assets.h"

#include <gtest/gtest.h>

namespace {

assets::Bytes bytes(std::string_view text) { return assets::Bytes(text.begin(), text.end()); }

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

assets::MemorySource source_with_index()
{
    return assets::MemorySource({
        { "/index.html", bytes("<!doctype html><p>main</p>") },
        { "/mobile.html", bytes("<!DOCTYPE html><p>phone</p>") },
        { "/mobile.js", bytes("console.log(1)") },
        { "/maps/catalog.json", bytes("{}") },
        { "/maps/a.png", bytes(kPng) },
        { "/maps/b.png", bytes(kJpeg) },
        { "/maps/c.png", bytes("no signature") },
        { "/maps/d.svg", bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"/>") },
        { "/guide/index.html", bytes("<html><p>guide</p></html>") },
        { "/about.html", bytes("<p>about</p>") },
    });
}

TEST(Resolve, TriesThePathThenHtmlThenIndexThenTheRootIndex)
{
    auto source = source_with_index();
    struct Row {
        const char* path;
        const char* body; // prefix of the bytes found
        const char* type;
    };
    const Row rows[] = {
        { "mobile.html", "<!DOCTYPE html><p>phone", "text/html" },
        { "/mobile.html", "<!DOCTYPE html><p>phone", "text/html" },
        { "mobile.js", "console", "text/javascript" },
        { "maps/catalog.json", "{}", "application/json" },
        { "maps/a.png", "\x89PNG", "image/png" },
        { "maps/b.png", "\xFF\xD8", "image/jpeg" },
        { "maps/c.png", "no signature", "text/html" }, // "png" is not in the extension table
        { "maps/d.svg", "<svg", "image/svg+xml" },
        { "maps/missing.png", "<!doctype html><p>main", "text/html" }, // the root index answers
        { "maps/missing.svg", "<!doctype html><p>main", "image/svg+xml" },
        { "about", "<p>about", "text/html" },
        { "guide", "<html><p>guide", "text/html" },
        { "", "<!doctype html><p>main", "text/html" },
    };
    for (const auto& row : rows) {
        auto asset = source.get(row.path);
        ASSERT_TRUE(asset) << row.path;
        std::string body(asset->bytes.begin(), asset->bytes.end());
        EXPECT_TRUE(body.starts_with(row.body)) << row.path << ": " << body;
        EXPECT_EQ(asset->media_type, row.type) << row.path;
    }
}

TEST(Resolve, NothingWithoutTheRootIndex)
{
    assets::MemorySource source({ { "/mobile.js", bytes("x") } });
    EXPECT_FALSE(source.get("mobile.css"));
    EXPECT_TRUE(source.get("mobile.js"));
}

TEST(MediaType, ExtensionTable)
{
    const std::pair<const char*, const char*> rows[] = {
        { "a.html", "text/html" },
        { "a.js", "text/javascript" },
        { "a.mjs", "text/javascript" },
        { "a.css", "text/css" },
        { "a.less", "text/css" },
        { "a.sass", "text/css" },
        { "a.styl", "text/css" },
        { "a.json", "application/json" },
        { "a.jsonld", "application/ld+json" },
        { "a.svg", "image/svg+xml" },
        { "a.csv", "text/csv" },
        { "a.txt", "text/plain" },
        { "a.ico", "image/vnd.microsoft.icon" },
        { "a.mp4", "video/mp4" },
        { "a.rtf", "application/rtf" },
        { "a.bin", "application/octet-stream" },
        { "a.wasm", "text/html" },
        { "noextension", "text/html" },
    };
    for (const auto& [path, type] : rows)
        EXPECT_EQ(assets::media_type(path, bytes("plain words")), type) << path;
    EXPECT_EQ(assets::media_type("a.js", bytes("<html>")), "text/html"); // content first
    EXPECT_EQ(assets::media_type("a.svg", bytes(kPng)), "image/svg+xml"); // never examined
}

TEST(Sniff, RecognisesCommonSignatures)
{
    EXPECT_EQ(assets::sniff(bytes(kPng)), "image/png");
    EXPECT_EQ(assets::sniff(bytes("GIF89a....")), "image/gif");
    EXPECT_EQ(assets::sniff(bytes(std::string("RIFF\0\0\0\0WEBPVP8 ", 16))), "image/webp");
    EXPECT_EQ(assets::sniff(bytes("wOF2....")), "font/woff2");
    EXPECT_EQ(assets::sniff(bytes("%PDF-1.7")), "application/pdf");
    EXPECT_EQ(assets::sniff(bytes("  <?xml version=\"1.0\"?>")), "text/xml");
    EXPECT_EQ(assets::sniff(bytes("\n<!DOCTYPE HTML>")), "text/html");
    EXPECT_EQ(assets::sniff(bytes("<p>x</p>")), "text/html");
    EXPECT_FALSE(assets::sniff(bytes("<pre>x</pre>")));
    EXPECT_FALSE(assets::sniff(bytes("{\"a\":1}")));
    EXPECT_FALSE(assets::sniff(bytes("")));
}

}
