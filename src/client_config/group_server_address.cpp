#include "client_config/client_config.h"

#include "base/error.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <optional>

namespace client_config {

namespace {

    constexpr std::string_view kInvalidServer = "group.invalidServer";

    bool is_unicode_white_space(char32_t c)
    {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
            || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
            || c == 0x3000;
    }

    struct Character {
        char32_t code = 0;
        std::size_t length = 1;
    };

    // The character that starts at `at`. A byte that does not start a valid UTF-8 sequence counts as a
    // character of its own that is no white space; the host rules refuse it later.
    Character character_at(std::string_view text, std::size_t at)
    {
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        unsigned char lead = byte(at);
        std::size_t length = lead < 0x80 ? 1
            : (lead & 0xE0) == 0xC0      ? 2
            : (lead & 0xF0) == 0xE0      ? 3
            : (lead & 0xF8) == 0xF0      ? 4
                                         : 0;
        if (length == 0 || at + length > text.size())
            return { 0xFFFD, 1 };
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) {
            if ((byte(at + i) & 0xC0) != 0x80)
                return { 0xFFFD, 1 };
            code = (code << 6) | (byte(at + i) & 0x3F);
        }
        return { code, length };
    }

    std::string_view trim_white_space(std::string_view text)
    {
        std::size_t start = text.size();
        std::size_t end = 0;
        for (std::size_t at = 0; at < text.size();) {
            Character c = character_at(text, at);
            if (!is_unicode_white_space(c.code)) {
                start = std::min(start, at);
                end = at + c.length;
            }
            at += c.length;
        }
        return start < end ? text.substr(start, end - start) : std::string_view {};
    }

    bool contains_white_space(std::string_view text)
    {
        for (std::size_t at = 0; at < text.size();) {
            Character c = character_at(text, at);
            if (is_unicode_white_space(c.code))
                return true;
            at += c.length;
        }
        return false;
    }

    bool is_ascii_alphanumeric(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    bool is_valid_host_name(std::string_view host)
    {
        if (host.size() > 253)
            return false;
        while (true) {
            std::size_t dot = host.find('.');
            std::string_view label = host.substr(0, dot);
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
                return false;
            for (char c : label)
                if (!is_ascii_alphanumeric(c) && c != '-')
                    return false;
            if (dot == std::string_view::npos)
                return true;
            host.remove_prefix(dot + 1);
        }
    }

    bool is_valid_ipv6(std::string_view text)
    {
        // inet_pton takes the standard forms, the embedded IPv4 form included, and refuses zone indexes.
        std::string copy(text);
        unsigned char address[16];
        return ::inet_pton(AF_INET6, copy.c_str(), address) == 1;
    }

    std::optional<std::uint16_t> parse_port(std::string_view text)
    {
        if (text.empty() || text == "+" || text == "-")
            return std::nullopt;
        if (text.front() == '+')
            text.remove_prefix(1);
        if (text.empty())
            return std::nullopt;
        for (char c : text)
            if (c < '0' || c > '9')
                return std::nullopt;
        std::uint32_t value = 0;
        for (char c : text) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535)
                return std::nullopt;
        }
        if (value == 0)
            return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }

}

std::expected<std::string, std::string> group_server_address(std::string_view address)
{
    std::string_view text = trim_white_space(address);
    if (text.empty() || text.size() > 260 || text.find("://") != std::string_view::npos
        || contains_white_space(text) || text.find_first_of("#/?@\\") != std::string_view::npos)
        return base::error_message(kInvalidServer);

    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return base::error_message(kInvalidServer);
    std::string_view host = text.substr(0, colon);
    auto port = parse_port(text.substr(colon + 1));
    if (!port || host.empty())
        return base::error_message(kInvalidServer);

    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed ? !is_valid_ipv6(host.substr(1, host.size() - 2)) : !is_valid_host_name(host))
        return base::error_message(kInvalidServer);

    std::string result;
    result.reserve(host.size() + 6);
    for (char c : host)
        result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    result += ':';
    result += std::to_string(*port);
    return result;
}

}
