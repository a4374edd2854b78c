#pragma once

// The single-instance guard: the first start of the program holds a lock in the user's runtime
// folder for as long as it runs and listens on a Unix socket beside it; a later start finds the
// lock held, connects, hands over its arguments and working folder, waits for the first to
// acknowledge, and ends. Both sides check that the peer runs as the same user; a connection from
// anyone else is closed unread. A start that finds the lock held but no instance answering does
// not run: two instances would overwrite each other's files.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/leftovers.h"
#include "base/unique_fd.h"
#include "shell/types.h"

namespace shell {

// $XDG_RUNTIME_DIR when it names a folder of this user's own that others may not write to;
// otherwise a folder of this user's own under the temporary folder (or /tmp when that is
// unusable), created with mode 0700 and refused when someone else owns it or may write to it.
struct RuntimeFolder {
    std::filesystem::path path;
    // The private folder was made here: it goes when the program ends, once empty.
    bool private_fallback = false;
    // Why $XDG_RUNTIME_DIR was passed over; empty when it was used or is not set.
    std::string passed_over;
};
Result<RuntimeFolder> runtime_folder();

class SingleInstance {
public:
    // Called on the guard's own thread for every later start.
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // `note` goes with every acknowledgement to a later start ("windowless" tells it that there
    // is no window to bring to the front). The guard's files are removed however the program ends
    // short of being killed; a later start tidies those of one that was.
    // With `own_folder` the folder goes too when the program ends, once empty.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder,
        const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
        Handler on_second, const std::string& note = {}, bool own_folder = false);
    ~SingleInstance();

    // True: this process holds the guard. False: a running instance was signalled.
    bool primary() const { return m_listen_fd >= 0; }
    // For a later start: the note the running instance acknowledged with.
    const std::string& note() const { return m_note; }
    const std::filesystem::path& socket_path() const { return m_socket_path; }

private:
    SingleInstance() = default;
    void serve();
    void answer(int connection, const std::string& line);

    std::filesystem::path m_socket_path;
    std::string m_note;
    base::UniqueFd m_lock;
    int m_listen_fd = -1;
    int m_wake_read = -1;
    int m_wake_write = -1;
    Handler m_on_second;
    std::thread m_thread;
    std::unique_ptr<base::Leftover> m_socket_leftover;
    std::unique_ptr<base::Leftover> m_lock_leftover;
};

}
