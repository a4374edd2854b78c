#pragma once

// The machine's network addresses as the operating system reports them: the address of the
// default route and the list of every interface address, for services that pick the address a
// device in the same network can reach.

#include "base/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct NetworkAddress {
    enum class Family { ipv4, ipv6 };
    Family family = Family::ipv4;
    // Set for IPv4 addresses only.
    std::array<std::uint8_t, 4> ipv4 {};
    std::string interface_name;
};

// The first IPv4 address, in the order the interface list reports them, of an interface that
// carries a route to 0.0.0.0; nothing when there is none or the tables cannot be read.
std::optional<std::array<std::uint8_t, 4>> default_route_ipv4();

// Every address of every interface, in the order the system reports them; an error text when
// the list cannot be read.
Result<std::vector<NetworkAddress>> interface_addresses();

}
