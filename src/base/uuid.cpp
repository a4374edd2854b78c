#include "base/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace base {

std::string random_uuid()
{
    std::array<unsigned char, 16> bytes {};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Without the system's random source no name would be unpredictable; nothing sane is left.
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

bool is_uuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

std::optional<std::string> canonical_uuid(std::string_view text)
{
    auto hex_digit
        = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    std::string_view hyphenated;
    if (text.size() == 32) {
        std::string canonical;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!hex_digit(text[i]))
                return std::nullopt;
            if (i == 8 || i == 12 || i == 16 || i == 20)
                canonical.push_back('-');
            canonical.push_back(lower(text[i]));
        }
        return canonical;
    }
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        hyphenated = text.substr(1, 36);
    } else if (text.size() == urn.size() + 36) {
        for (std::size_t i = 0; i < urn.size(); ++i) {
            if (lower(text[i]) != urn[i])
                return std::nullopt;
        }
        hyphenated = text.substr(urn.size());
    } else {
        hyphenated = text;
    }
    if (!is_uuid(hyphenated))
        return std::nullopt;
    std::string canonical;
    for (char c : hyphenated)
        canonical.push_back(lower(c));
    return canonical;
}

bool parses_as_uuid(std::string_view text) { return canonical_uuid(text).has_value(); }

}
