#include "mobile/routes.h"

namespace mobile {

bool is_private(const std::array<std::uint8_t, 4>& address)
{
    return address[0] == 10 || (address[0] == 172 && address[1] >= 16 && address[1] <= 31)
        || (address[0] == 192 && address[1] == 168);
}

Result<std::array<std::uint8_t, 4>> choose_address(std::optional<std::array<std::uint8_t, 4>> default_route,
    const Result<std::vector<platform::NetworkAddress>>& interfaces)
{
    if (!interfaces)
        return std::unexpected(std::string(kNetworkUnavailable));
    if (default_route && is_private(*default_route))
        return *default_route;
    for (const auto& address : *interfaces) {
        if (address.family == platform::NetworkAddress::Family::ipv4 && is_private(address.ipv4))
            return address.ipv4;
    }
    return std::unexpected(std::string(kNetworkUnavailable));
}

std::string dotted(const std::array<std::uint8_t, 4>& address)
{
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2])
        + "." + std::to_string(address[3]);
}

}
