#include "base/encoding.h"

#include "base/result.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    constexpr std::array<std::int8_t, 256> make_reverse()
    {
        std::array<std::int8_t, 256> table {};
        table.fill(-1);
        for (std::size_t i = 0; i < kAlphabet.size(); ++i)
            table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
        return table;
    }

    constexpr auto kReverse = make_reverse();

}

Utf8Character decode_utf8_at(std::string_view s, std::size_t at)
{
    constexpr Utf8Character invalid { 0xFFFD, 1, false };
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return { lead, 1, true };
    std::size_t length;
    char32_t code;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return invalid;
    }
    if (at + length > s.size())
        return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return invalid;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return invalid;
    return { code, length, true };
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

bool contains_unicode_space(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto c = decode_utf8_at(text, at);
        if (is_unicode_space(c.code))
            return true;
        at += c.length;
    }
    return false;
}

std::expected<std::string, std::string> decode_base64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::unexpected("invalid base64 length " + std::to_string(text.size()));
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t data_chars = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::int8_t value = 0;
            if (j < data_chars) {
                value = kReverse[static_cast<unsigned char>(text[i + j])];
                if (value < 0)
                    return std::unexpected("invalid base64 symbol at offset " + std::to_string(i + j));
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        std::size_t bytes = data_chars == 4 ? 3 : data_chars - 1;
        // Canonical form: the bits that the padding leaves over must be zero.
        if ((bytes == 1 && (group & 0xFFFF) != 0) || (bytes == 2 && (group & 0xFF) != 0))
            return std::unexpected(
                "invalid last base64 symbol at offset " + std::to_string(i + data_chars - 1));
        out.push_back(static_cast<char>(group >> 16));
        if (bytes > 1)
            out.push_back(static_cast<char>(group >> 8));
        if (bytes > 2)
            out.push_back(static_cast<char>(group));
    }
    return out;
}

std::string encode_base64(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j)
            group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j)
            out.push_back(j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=');
    }
    return out;
}

std::expected<void, std::string> check_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        auto c = decode_utf8_at(bytes, at);
        if (!c.valid)
            return std::unexpected("invalid utf-8 sequence at byte " + std::to_string(at));
        at += c.length;
    }
    return {};
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto c = decode_utf8_at(bytes, at);
        if (c.valid)
            out.append(bytes.substr(at, c.length));
        else
            out += "\xEF\xBF\xBD";
        at += c.length;
    }
    return out;
}

std::vector<std::string_view> split_unicode_space(std::string_view text, std::string_view separators)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto c = decode_utf8_at(text, at);
        bool separator = c.valid
            && (is_unicode_space(c.code)
                || (c.length == 1 && separators.find(text[at]) != std::string_view::npos));
        std::size_t step = c.length;
        if (separator) {
            if (at > start)
                pieces.push_back(text.substr(start, at - start));
            start = at + step;
        }
        at += step;
    }
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
}

std::string_view trim_unicode_space(std::string_view text)
{
    // Invalid sequences are not white space, so trimming stops at them.
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto c = decode_utf8_at(text, begin);
        if (!c.valid || !is_unicode_space(c.code))
            break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        auto c = decode_utf8_at(text, start);
        if (!c.valid || start + c.length != end || !is_unicode_space(c.code))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::expected<std::string, std::string> decode_base64_text(std::string_view text)
{
    auto decoded = decode_base64(trim_unicode_space(text));
    if (!decoded)
        return decoded;
    TRY(check_utf8(*decoded));
    return decoded;
}

}
