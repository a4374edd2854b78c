#include "platform/network.h"

#include "base/file.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace platform {

namespace {

    // The interfaces with an active route to 0.0.0.0/0 in the kernel's IPv4 routing table.
    std::vector<std::string> default_route_interfaces()
    {
        std::vector<std::string> names;
        // One line per route: a few kilobytes even on a busy machine.
        auto text = base::read_file("/proc/net/route", 1024 * 1024);
        if (!text)
            return names;
        std::istringstream table(*text);
        std::string line;
        if (!std::getline(table, line))
            return names;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string name, destination, gateway, flags, references, use, metric, mask;
            if (!(fields >> name >> destination >> gateway >> flags >> references >> use >> metric >> mask))
                continue;
            unsigned long flag_bits = std::strtoul(flags.c_str(), nullptr, 16);
            if (destination == "00000000" && mask == "00000000" && (flag_bits & RTF_UP) != 0)
                names.push_back(name);
        }
        return names;
    }

}

Result<std::vector<NetworkAddress>> interface_addresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::unexpected(std::string("the interface list cannot be read: ") + std::strerror(errno));
    std::vector<NetworkAddress> addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        NetworkAddress address;
        address.interface_name = entry->ifa_name ? entry->ifa_name : "";
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::memcpy(address.ipv4.data(), &ipv4->sin_addr.s_addr, 4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            address.family = NetworkAddress::Family::ipv6;
        } else {
            continue;
        }
        addresses.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return addresses;
}

std::optional<std::array<std::uint8_t, 4>> default_route_ipv4()
{
    auto names = default_route_interfaces();
    if (names.empty())
        return std::nullopt;
    auto addresses = interface_addresses();
    if (!addresses)
        return std::nullopt;
    for (const auto& address : *addresses) {
        if (address.family == NetworkAddress::Family::ipv4
            && std::find(names.begin(), names.end(), address.interface_name) != names.end())
            return address.ipv4;
    }
    return std::nullopt;
}

}
