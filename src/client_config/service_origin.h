#pragma once

#include <string_view>

namespace client_config {

// The maker's client-control service: one https origin for the document and its live stream.
// Tests run their own service and hand its origin and authority to the channels instead.
inline constexpr std::string_view kClientControlOrigin = "https://control.tollenbrook.invalid";

}
