#pragma once

// What the X server holds for one window, read over a connection of the test's own (kept apart:
// the X headers' macros clash with other code).

#include <cstdint>
#include <string>
#include <vector>

namespace shell_gtk_test {

struct XWindowFacts {
    int depth = 0;
    int input_rectangles = -1;
    bool accepts_input = true;
    bool urgent = false;
    std::vector<std::string> states;
    bool undecorated = false;
    int min_width = 0;
    int min_height = 0;
    // The first image of _NET_WM_ICON: its size and its pixels as 0xAARRGGBB, rows top first.
    int icon_width = 0;
    int icon_height = 0;
    std::vector<std::uint32_t> icon;
};

XWindowFacts read_facts(std::uint64_t id);

// Asks the window to close as a window manager does when the user clicks the frame's button.
void send_delete_request(std::uint64_t id);

}
