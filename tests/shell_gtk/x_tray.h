#pragma once

// A small XEmbed system tray of the test's own on the private X server: it owns the screen's tray
// selection, announces itself to the clients, and embeds every icon that asks to dock in a window
// of its own at a fixed place. Kept apart: the X headers' macros clash with other code.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shell_gtk_test {

class XSystemTray {
public:
    // The icons sit side by side from (kLeft, kTop) in cells of kCell pixels.
    static constexpr int kLeft = 200, kTop = 100, kCell = 32;

    // Starts serving; false from `owned` when the selection could not be taken.
    XSystemTray();
    // Gives the icons back to the root window, then drops the selection, as a panel that quits.
    ~XSystemTray();
    XSystemTray(const XSystemTray&) = delete;
    XSystemTray& operator=(const XSystemTray&) = delete;

    bool owned() const { return m_owned; }
    // The icon windows embedded so far.
    std::vector<std::uint64_t> icons() const;

private:
    void serve();
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_owned { false };
    std::atomic<bool> m_started { false };
    mutable std::mutex m_mutex;
    std::vector<std::uint64_t> m_icons;
};

// A click of a pointer button (1 left, 3 right) at a screen point, and a key press and release
// (an X key symbol name, "Down"), through XTest as the user's devices give them.
bool click_at(int x, int y, unsigned int button);
bool tap_key(const char* keysym_name);
// Whether a pop-up menu is on the screen.
bool popup_menu_shown();

}
