#pragma once

// The game writes the player's position and rotation into the name of every screenshot it saves;
// this reads them back. Pure functions: no I/O, no state.

#include "model/position.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace runtime {

// The position and heading in a screenshot's file name (the name alone, never a path), observed at
// `observed_at` (milliseconds since 1970). Nothing when the name is not a game screenshot's.
// Allocates only the copy of the name that the result keeps.
std::optional<model::Position> parse_screenshot_name(std::string_view file_name, std::uint64_t observed_at);

// Four finite numbers separated by ",", each trimmed of white space.
std::optional<std::array<double, 4>> parse_quaternion(std::string_view text);

}
