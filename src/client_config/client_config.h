#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace client_config {

// The one check and normal form of a group server address, "host:port": trimmed, a host name of
// dotted labels or a bracketed IPv6 address, a port from 1 to 65535. The result has the host's ASCII
// letters in lower case and the port without sign or leading zeros; any rejection is
// "group.invalidServer".
std::expected<std::string, std::string> group_server_address(std::string_view address);

}
