#include "shell/single_instance.h"

#include "base/app_data.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace shell {

namespace {

    constexpr std::size_t kMessageLimit = 64 * 1024;
    // A second start's arguments and folder: of a message only these texts are kept.
    constexpr std::size_t kMessageValues = 4'096;
    constexpr int kTimeoutMs = 5000;
    // Connections served at once; a new one past these puts off the oldest.
    constexpr std::size_t kPendingLimit = 32;
    // How long a start waits for the lock's holder to take its connection.
    constexpr auto kReachWait = std::chrono::milliseconds(kTimeoutMs);

    std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

    bool peer_is_same_user(int socket)
    {
        ucred credentials {};
        socklen_t length = sizeof credentials;
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            return false;
        return credentials.uid == ::geteuid();
    }

    void set_timeouts(int socket)
    {
        timeval timeout { kTimeoutMs / 1000, 0 };
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }

    // A socket write that never raises SIGPIPE when the peer has gone.
    bool send_all(int socket, std::string_view bytes)
    {
        while (!bytes.empty()) {
            auto written = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // One line, without its line feed; nothing on a timeout, a closed peer or an oversized line.
    // (The later start's side: it waits on the one instance it asked.)
    std::optional<std::string> read_line(int socket)
    {
        std::string line;
        char buffer[4096];
        for (;;) {
            auto got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            line.append(buffer, static_cast<std::size_t>(got));
            if (auto end = line.find('\n'); end != std::string::npos) {
                line.resize(end);
                return line;
            }
            if (line.size() > kMessageLimit)
                return std::nullopt;
        }
    }

    Result<sockaddr_un> address_of(const std::filesystem::path& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const auto& text = path.native();
        if (text.size() >= sizeof address.sun_path)
            return base::error_message("single-instance socket path too long: " + text);
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        return address;
    }

}

namespace {

    // Why `folder` cannot hold the guard, or nothing when it can: it must be a folder (not a link)
    // of this user's own that nobody else may write to.
    std::optional<std::string> unusable(const std::filesystem::path& folder)
    {
        struct stat info { };
        if (::lstat(folder.c_str(), &info) != 0)
            return system_error("cannot inspect " + folder.string());
        if (!S_ISDIR(info.st_mode))
            return folder.string() + " is not a folder";
        if (info.st_uid != ::geteuid() || (info.st_mode & 0022) != 0)
            return folder.string() + " is not a private folder of this user";
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return system_error("cannot write to " + folder.string());
        return std::nullopt;
    }

    Result<std::filesystem::path> private_folder(const std::filesystem::path& temporary)
    {
        std::filesystem::path folder = temporary / ("tollenbrook-" + std::to_string(::geteuid()));
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return base::error_message(system_error("cannot create " + folder.string()));
        struct stat info { };
        if (::lstat(folder.c_str(), &info) != 0)
            return base::error_message(system_error("cannot inspect " + folder.string()));
        if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
            return base::error_message(folder.string() + " is not a private folder of this user");
        return folder;
    }

}

Result<RuntimeFolder> runtime_folder()
{
    RuntimeFolder found;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        // An environment kept from an earlier session names a folder that is gone at log-out.
        std::filesystem::path folder(xdg);
        auto why = folder.is_absolute() ? unusable(folder) : std::optional<std::string>("it is not absolute");
        if (!why) {
            found.path = folder;
            return found;
        }
        found.passed_over = "$XDG_RUNTIME_DIR (" + folder.string() + "): " + *why;
    }
    // The non-throwing form: a TMPDIR that names a missing folder leaves /tmp.
    std::vector<std::filesystem::path> temporaries;
    std::error_code failed;
    if (auto temporary = std::filesystem::temp_directory_path(failed); !failed)
        temporaries.push_back(temporary);
    if (temporaries.empty() || temporaries.front() != "/tmp")
        temporaries.emplace_back("/tmp");
    std::string reasons;
    for (const auto& temporary : temporaries) {
        auto folder = private_folder(temporary);
        if (folder) {
            found.path = *folder;
            found.private_fallback = true;
            return found;
        }
        reasons += (reasons.empty() ? "" : "; ") + folder.error();
    }
    return base::error_message(
        (found.passed_over.empty() ? "" : found.passed_over + "; ") + "no private folder: " + reasons);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder,
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
    Handler on_second, const std::string& note, bool own_folder)
{
    auto socket_path = folder / (identifier + ".sock");
    auto address = TRY(address_of(socket_path));
    // The lock is named as its row says: the identifier, then the row's own suffix.
    constexpr auto kLockSuffix = base::kept::single_instance.name().substr(base::kAppIdentifier.size());
    auto lock_path = folder / (identifier + std::string(kLockSuffix));
    const std::string message = base::json::Value { { "args", args }, { "cwd", cwd } }.dump(
                                    -1, ' ', false, base::json::Value::error_handler_t::replace)
        + "\n";

    // The lock is held by the running instance for its whole life, and the kernel lets it go
    // however that instance ends: held, someone runs (or is starting); free, nobody does.
    const auto deadline = std::chrono::steady_clock::now() + kReachWait;
    for (;;) {
        base::UniqueFd lock(::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0)
            return base::error_message(system_error("cannot open " + lock_path.string()));
        int locked = 0;
        while ((locked = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
        if (locked == 0) {
            // The instance that ended just before removed the file it held: this lock must be on
            // the file the path names now, or another start could lock that one too.
            struct stat held {
            }, named {};
            if (::fstat(lock.get(), &held) != 0 || ::stat(lock_path.c_str(), &named) != 0
                || held.st_ino != named.st_ino || held.st_dev != named.st_dev)
                continue;
            // Nobody runs: a socket file left by a killed instance is removed.
            ::unlink(socket_path.c_str());
            base::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (server.get() < 0)
                return base::error_message(system_error("cannot create a socket"));
            auto old_mask = ::umask(0077);
            int bound = ::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::umask(old_mask);
            if (bound != 0)
                return base::error_message(system_error("cannot bind " + socket_path.string()));
            if (::listen(server.get(), 16) != 0)
                return base::error_message(system_error("cannot listen on " + socket_path.string()));
            int wake[2];
            if (::pipe2(wake, O_CLOEXEC) != 0)
                return base::error_message(system_error("cannot create a pipe"));
            std::unique_ptr<SingleInstance> guard(new SingleInstance());
            guard->m_socket_path = socket_path;
            guard->m_note = note;
            // The socket first, then the lock while it is still held, then the folder once empty.
            guard->m_socket_leftover = std::make_unique<base::Leftover>(socket_path.string());
            guard->m_lock_leftover = std::make_unique<base::Leftover>(
                lock_path.string(), own_folder ? folder.string() : std::string());
            guard->m_lock = std::move(lock);
            guard->m_listen_fd = server.release();
            guard->m_wake_read = wake[0];
            guard->m_wake_write = wake[1];
            guard->m_on_second = std::move(on_second);
            guard->m_thread = std::thread([raw = guard.get()] {
                base::name_this_thread("single-instance");
                raw->serve();
            });
            return guard;
        }
        if (errno != EWOULDBLOCK)
            return base::error_message(system_error("cannot lock " + lock_path.string()));

        base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client.get() < 0)
            return base::error_message(system_error("cannot create a socket"));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (!peer_is_same_user(client.get()))
                return base::error_message(
                    "the single-instance socket " + socket_path.string() + " belongs to another user");
            set_timeouts(client.get());
            std::optional<std::string> reply;
            if (send_all(client.get(), message))
                reply = read_line(client.get());
            if (reply && (*reply == "ok" || reply->starts_with("ok "))) {
                std::unique_ptr<SingleInstance> guard(new SingleInstance());
                guard->m_socket_path = socket_path;
                guard->m_note = *reply == "ok" ? "" : reply->substr(3);
                return guard;
            }
            return base::error_message("an instance holds " + lock_path.string() + " but does not answer");
        }
        if (errno != ECONNREFUSED && errno != ENOENT)
            return base::error_message(system_error("cannot reach " + socket_path.string()));
        // The holder is starting and not listening yet, or it is ending and has let go of its
        // socket: asked again until it listens or lets go of the lock.
        if (std::chrono::steady_clock::now() >= deadline)
            return base::error_message("an instance holds " + lock_path.string() + " but does not listen on "
                + socket_path.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

SingleInstance::~SingleInstance()
{
    if (m_listen_fd < 0)
        return;
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(m_wake_write, &byte, 1);
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else if (m_thread.joinable())
        m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake_read);
    ::close(m_wake_write);
    m_socket_leftover->remove();
    m_lock_leftover->remove();
}

namespace {

    // A later start's connection while its line comes in.
    struct Pending {
        base::UniqueFd connection;
        std::string line;
        std::chrono::steady_clock::time_point deadline;
    };

    // What came on `connection` so far: true while more may come, false once it is done with
    // (closed, failed, too long, or a whole line in `line`, without its line feed).
    bool take_input(Pending& pending, bool& complete)
    {
        char buffer[4096];
        for (;;) {
            auto got = ::recv(pending.connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (got <= 0)
                return false;
            pending.line.append(buffer, static_cast<std::size_t>(got));
            if (auto end = pending.line.find('\n'); end != std::string::npos) {
                pending.line.resize(end);
                complete = true;
                return false;
            }
            if (pending.line.size() > kMessageLimit)
                return false;
        }
    }

}

void SingleInstance::serve()
{
    // Every connection is served at once, each within its own time: one that sends slowly, or
    // not at all, holds up no other start.
    std::vector<Pending> pending;
    for (;;) {
        std::vector<pollfd> fds = { { m_listen_fd, POLLIN, 0 }, { m_wake_read, POLLIN, 0 } };
        auto now = std::chrono::steady_clock::now();
        int timeout = -1;
        for (const auto& waiting : pending) {
            fds.push_back({ waiting.connection.get(), POLLIN, 0 });
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waiting.deadline - now).count();
            left = std::max<long long>(left, 0);
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        now = std::chrono::steady_clock::now();
        std::vector<Pending> kept;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            auto& waiting = pending[i];
            bool complete = false;
            bool more = fds[i + 2].revents == 0 || take_input(waiting, complete);
            if (complete) {
                // A message that makes the handler throw costs that message only: the guard serves on.
                try {
                    answer(waiting.connection.get(), waiting.line);
                } catch (const std::exception& failure) {
                    std::fprintf(stderr, "shell: a second start's message failed: %s\n", failure.what());
                } catch (...) {
                    std::fprintf(stderr, "shell: a second start's message failed\n");
                }
            } else if (more && waiting.deadline > now) {
                kept.push_back(std::move(waiting));
            }
        }
        pending = std::move(kept);
        if (fds[0].revents == 0)
            continue;
        for (;;) {
            base::UniqueFd connection(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (connection.get() < 0)
                break;
            if (!peer_is_same_user(connection.get()))
                continue;
            if (pending.size() >= kPendingLimit)
                pending.erase(pending.begin());
            pending.push_back({ std::move(connection), {}, now + std::chrono::milliseconds(kTimeoutMs) });
        }
    }
}

void SingleInstance::answer(int connection, const std::string& line)
{
    auto parsed = base::json::parse(line, kMessageValues);
    if (!parsed)
        return;
    auto& message = *parsed;
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array())
        return;
    std::vector<std::string> args;
    for (const auto& arg : message["args"])
        if (arg.is_string())
            args.push_back(arg.get<std::string>());
    std::string cwd
        = message.contains("cwd") && message["cwd"].is_string() ? message["cwd"].get<std::string>() : "";
    // Acknowledged only once handed on, so the second start ends knowing it was heard. The answer
    // is a few bytes to a fresh connection: it fits its buffer, so sending never waits.
    if (m_on_second)
        m_on_second(std::move(args), std::move(cwd));
    std::string reply = m_note.empty() ? "ok\n" : "ok " + m_note + "\n";
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}
