#pragma once

// The window handles the desktop tests give the game and the scanner's card.

#include "platform/desktop.h"

namespace platform_test {

inline constexpr platform::WindowHandle kGame { 0x10 };
inline constexpr platform::WindowHandle kCard { 0x30 };

} // namespace platform_test
