#include "client_config/client_config.h"

#include "base/encoding.h"
#include "base/error.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <optional>

namespace client_config {

namespace {

    constexpr std::string_view kInvalidServer = "group.invalidServer";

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
    std::string_view text = base::trim_unicode_space(address);
    if (text.empty() || text.size() > 260 || text.find("://") != std::string_view::npos
        || base::contains_unicode_space(text) || text.find_first_of("#/?@\\") != std::string_view::npos)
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
