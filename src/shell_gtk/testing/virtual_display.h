#pragma once

// A private X server (Xvfb) and, on request, a private session bus (dbus-daemon) for tests and
// benchmarks that open real windows. Each is a child process that ends with its owner; the
// environment of this process is pointed at them (DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS)
// and at a temporary home, so nothing reaches the user's desktop or starts a daemon of its own.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/types.h"

namespace shell_gtk::testing {

class VirtualDisplay {
public:
    // Starts Xvfb on a free display number with an authority cookie of its own, and points the
    // environment at it. With `session_bus` a dbus-daemon is started too; without, the session
    // bus address names a socket that does not exist, so no client starts one. `server_arguments`
    // are added to Xvfb's command line (for example "-extension", "Composite").
    static Result<std::unique_ptr<VirtualDisplay>> start(
        bool session_bus = false, const std::vector<std::string>& server_arguments = {});
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& display() const { return m_display; }
    const std::filesystem::path& home() const { return m_home; }
    const std::string& bus_address() const { return m_bus_address; }
    // The session bus's socket, when there is one.
    std::filesystem::path bus_socket() const { return m_home / "runtime" / "bus"; }
    // Ends the X server, as a log-out or a crash of the server does.
    void stop_x_server();

private:
    VirtualDisplay() = default;
    std::filesystem::path m_home;
    std::string m_display;
    std::string m_bus_address;
    int m_xvfb_pid = -1;
    int m_bus_pid = -1;
};

}
