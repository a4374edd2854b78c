#pragma once

// The single-instance guard: the first start of the program listens on a Unix socket in the
// user's runtime folder; a later start connects, hands over its arguments and working folder,
// waits for the first to acknowledge, and ends. Both sides check that the peer runs as the same
// user; a connection from anyone else is closed unread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/types.h"

namespace shell {

// $XDG_RUNTIME_DIR when set; otherwise a folder of this user's own under the temporary folder,
// created with mode 0700 and refused when someone else owns it or may write to it.
Result<std::filesystem::path> runtime_dir();

class SingleInstance {
public:
    // Called on the guard's own thread for every later start.
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder,
        const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
        Handler on_second);
    ~SingleInstance();

    // True: this process holds the guard. False: a running instance was signalled.
    bool primary() const { return m_listen_fd >= 0; }
    const std::filesystem::path& socket_path() const { return m_socket_path; }

private:
    SingleInstance() = default;
    void serve();
    void answer(int connection);

    std::filesystem::path m_socket_path;
    int m_listen_fd = -1;
    int m_wake_read = -1;
    int m_wake_write = -1;
    Handler m_on_second;
    std::thread m_thread;
};

}
