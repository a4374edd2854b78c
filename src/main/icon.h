#pragma once

// The program's own icon: an icon group of six PNG images (16, 24, 32, 48, 64 and 256 pixels
// square) built into the program, from which the default window icon is taken.

#include "shell/types.h"

#include <cstdint>
#include <optional>
#include <span>

namespace main {

// The size the system asks of a large icon; this desktop has no such metric, so the usual 32.
inline constexpr std::uint32_t kLargeIconSize = 32;

// The image of `group` (an icon file) that is `size` pixels square, as RGBA rows; nothing when
// the group has no such image or it does not decode.
std::optional<shell::Image> icon_from_group(std::span<const unsigned char> group, std::uint32_t size);

// The built-in icon group.
std::span<const unsigned char> built_in_icon_group();

// The default window icon: the built-in group's image at the large-icon size, or nothing.
std::optional<shell::Image> default_window_icon();

}
