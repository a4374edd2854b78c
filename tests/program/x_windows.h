#pragma once

// The windows an X server shows, read over a connection of the test's own (kept apart: the X
// headers' macros clash with other code).

#include <optional>
#include <string>
#include <vector>

namespace main_test {

struct XWindow {
    std::string name;
    int width = 0;
    int height = 0;
    // The window's place on the screen.
    int x = 0;
    int y = 0;
    // The size of the window's first icon image; 0 without an icon.
    int icon_width = 0;
    int icon_height = 0;
};

// Every viewable window with a name, at any depth below the root.
std::vector<XWindow> viewable_windows();

// The viewable children of the root, the bottom of the stacking order first, each named as the
// client window it holds (itself without a window manager).
std::vector<XWindow> stacking();

// The name of the top-level window that has the input focus; empty when none has.
std::string focused_window();

// The colour the screen shows at a point, 0xRRGGBB; nothing when it cannot be read.
std::optional<unsigned> screen_colour(int x, int y);

// Asks every viewable window of that name to close, as a window manager does when the user clicks
// the frame's close button (WM_DELETE_WINDOW). False when there is none.
bool request_close(const std::string& name);

}

namespace main_test {

// Presses (down) or releases the key of an X key symbol name ("F9", "m") through XTest on the
// test's own connection, as the user's keyboard would. False when it could not be sent.
bool send_key(const char* keysym_name, bool down);

// Moves the pointer to a screen point through XTest.
bool move_pointer(int x, int y);
// A key or pointer button (1 left, 3 right) edge from a keyboard or mouse of the server other than
// its XTEST devices, as the user's own devices give it. False when it could not be sent.
bool device_key(const char* keysym_name, bool down);
bool device_button(unsigned int button, bool down);

}
