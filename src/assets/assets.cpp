#include "assets/assets.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace assets {

namespace {

    bool starts_with(std::span<const unsigned char> bytes, std::string_view prefix, std::size_t at = 0)
    {
        if (bytes.size() < at + prefix.size())
            return false;
        return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
            [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
    }

    bool ends_with(std::string_view text, std::string_view suffix)
    {
        return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
    }

    struct Magic {
        std::string_view bytes;
        std::size_t offset;
        std::string_view type;
    };

    // Binary signatures; the first match wins.
    constexpr std::array kMagics {
        Magic { "\x89PNG\r\n\x1a\n", 0, "image/png" },
        Magic { "\xFF\xD8\xFF", 0, "image/jpeg" },
        Magic { "GIF87a", 0, "image/gif" },
        Magic { "GIF89a", 0, "image/gif" },
        Magic { "RIFF", 0, "" }, // resolved below by its form type
        Magic { "BM", 0, "image/bmp" },
        Magic { std::string_view("\x00\x00\x01\x00", 4), 0, "image/x-icon" },
        Magic { "II*", 0, "image/tiff" },
        Magic { std::string_view("MM\x00*", 4), 0, "image/tiff" },
        Magic { "ftypavif", 4, "image/avif" },
        Magic { "ftypheic", 4, "image/heic" },
        Magic { "ftypisom", 4, "video/mp4" },
        Magic { "ftypmp42", 4, "video/mp4" },
        Magic { "\x1a\x45\xdf\xa3", 0, "video/webm" },
        Magic { "ID3", 0, "audio/mpeg" },
        Magic { "OggS", 0, "audio/ogg" },
        Magic { "fLaC", 0, "audio/x-flac" },
        Magic { "wOFF", 0, "font/woff" },
        Magic { "wOF2", 0, "font/woff2" },
        Magic { std::string_view("\x00\x01\x00\x00\x00", 5), 0, "font/ttf" },
        Magic { "OTTO", 0, "font/otf" },
        Magic { "%PDF-", 0, "application/pdf" },
        Magic { std::string_view("PK\x03\x04", 4), 0, "application/zip" },
        Magic { "\x1f\x8b", 0, "application/gzip" },
        Magic { "7z\xBC\xAF\x27\x1C", 0, "application/x-7z-compressed" },
        Magic { std::string_view("\0asm", 4), 0, "application/wasm" },
    };

    bool ascii_case_prefix(std::span<const unsigned char> bytes, std::size_t at, std::string_view prefix)
    {
        if (bytes.size() < at + prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(bytes[at + i]) != static_cast<unsigned char>(prefix[i]))
                return false;
        return true;
    }

    std::optional<std::string> sniff_markup(std::span<const unsigned char> bytes)
    {
        std::size_t at = 0;
        if (starts_with(bytes, "\xEF\xBB\xBF"))
            at = 3;
        while (at < bytes.size()
            && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r'))
            ++at;
        if (ascii_case_prefix(bytes, at, "<?xml"))
            return "text/xml";
        static constexpr std::array kHtml { "<!doctype html", "<html", "<head", "<body", "<script", "<!--",
            "<iframe", "<h1", "<div", "<font", "<table", "<a", "<style", "<title", "<b", "<br", "<p" };
        for (std::string_view tag : kHtml) {
            if (!ascii_case_prefix(bytes, at, tag))
                continue;
            std::size_t after = at + tag.size();
            // A tag name must end here, so "<abbr" is not "<a" and "<pre" is not "<p".
            if (tag == "<!--" || after >= bytes.size() || bytes[after] == ' ' || bytes[after] == '>'
                || bytes[after] == '\t' || bytes[after] == '\n' || bytes[after] == '\r')
                return "text/html";
        }
        return std::nullopt;
    }

}

MemorySource::MemorySource(std::map<std::string, Bytes, std::less<>> files)
    : m_files(std::move(files))
{
}

std::optional<Bytes> MemorySource::read(std::string_view key) const
{
    auto found = m_files.find(key);
    if (found == m_files.end())
        return std::nullopt;
    return found->second;
}

std::optional<shell::Asset> MemorySource::get(std::string_view path) const
{
    return resolve(path, [this](std::string_view key) { return read(key); });
}

std::string key_for(std::string_view path)
{
    if (path.starts_with('/'))
        return std::string(path);
    std::string key;
    key.reserve(path.size() + 1);
    key.push_back('/');
    key.append(path);
    return key;
}

std::optional<shell::Asset> resolve(std::string_view path, const KeyLookup& lookup)
{
    std::string key = key_for(path);
    std::string candidates[] = { key, key + ".html", key + "/index.html", "/index.html" };
    for (const auto& candidate : candidates) {
        if (auto bytes = lookup(candidate)) {
            shell::Asset asset { std::move(*bytes), {} };
            asset.media_type = media_type(path, asset.bytes);
            return asset;
        }
    }
    return std::nullopt;
}

std::optional<std::string> sniff(std::span<const unsigned char> bytes)
{
    for (const auto& magic : kMagics) {
        if (!starts_with(bytes, magic.bytes, magic.offset))
            continue;
        if (!magic.type.empty())
            return std::string(magic.type);
        if (starts_with(bytes, "WEBP", 8))
            return "image/webp";
        if (starts_with(bytes, "WAVE", 8))
            return "audio/wav";
        if (starts_with(bytes, "AVI ", 8))
            return "video/x-msvideo";
    }
    return sniff_markup(bytes);
}

std::optional<std::string> extension_type(std::string_view path)
{
    std::size_t dot = path.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    struct Row {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array kTypes {
        Row { "html", "text/html" },
        Row { "js", "text/javascript" },
        Row { "mjs", "text/javascript" },
        Row { "css", "text/css" },
        Row { "less", "text/css" },
        Row { "sass", "text/css" },
        Row { "styl", "text/css" },
        Row { "json", "application/json" },
        Row { "jsonld", "application/ld+json" },
        Row { "svg", "image/svg+xml" },
        Row { "csv", "text/csv" },
        Row { "txt", "text/plain" },
        Row { "ico", "image/vnd.microsoft.icon" },
        Row { "mp4", "video/mp4" },
        Row { "rtf", "application/rtf" },
        Row { "bin", "application/octet-stream" },
    };
    for (const auto& row : kTypes)
        if (row.extension == extension)
            return std::string(row.type);
    return std::nullopt;
}

std::optional<std::string> signature_type(std::string_view path, std::span<const unsigned char> bytes)
{
    if (ends_with(path, ".svg"))
        return std::nullopt;
    auto sniffed = sniff(bytes);
    if (sniffed && *sniffed == "text/plain")
        return std::nullopt;
    return sniffed;
}

std::string media_type(std::string_view path, std::span<const unsigned char> bytes)
{
    if (auto signed_type = signature_type(path, bytes))
        return *signed_type;
    return extension_type(path).value_or("text/html");
}

}
