#include "shell/single_instance.h"

#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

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

Result<std::filesystem::path> runtime_dir()
{
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        return std::filesystem::path(xdg);
    // The non-throwing form: a TMPDIR that names a missing folder is an error here, so the caller
    // starts without the guard instead of ending.
    std::error_code failed;
    auto temporary = std::filesystem::temp_directory_path(failed);
    if (failed)
        return base::error_message("no temporary folder: " + failed.message());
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

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder,
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
    Handler on_second)
{
    auto socket_path = folder / (identifier + ".sock");
    auto address = TRY(address_of(socket_path));

    // The lock (base::kept::single_instance) makes "is anyone listening, else listen" one step
    // between two starts at once.
    auto lock_path = folder / (identifier + ".lock");
    base::UniqueFd lock(::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return base::error_message(system_error("cannot open " + lock_path.string()));
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return base::error_message(system_error("cannot lock " + lock_path.string()));

    std::unique_ptr<SingleInstance> guard(new SingleInstance());
    guard->m_socket_path = socket_path;

    base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0)
        return base::error_message(system_error("cannot create a socket"));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        if (!peer_is_same_user(client.get()))
            return base::error_message(
                "the single-instance socket " + socket_path.string() + " belongs to another user");
        set_timeouts(client.get());
        base::json::Value message { { "args", args }, { "cwd", cwd } };
        if (!send_all(client.get(),
                message.dump(-1, ' ', false, base::json::Value::error_handler_t::replace) + "\n"))
            return base::error_message(system_error("cannot signal the running instance"));
        auto reply = read_line(client.get());
        if (!reply || *reply != "ok")
            return base::error_message("the running instance did not answer");
        return guard;
    }
    if (errno != ECONNREFUSED && errno != ENOENT)
        return base::error_message(system_error("cannot reach " + socket_path.string()));

    // Nobody listens: a socket file left by a crashed instance is removed.
    ::unlink(socket_path.c_str());
    base::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (server.get() < 0)
        return base::error_message(system_error("cannot create a socket"));
    auto old_mask = ::umask(0077);
    int bound = ::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0)
        return base::error_message(system_error("cannot bind " + socket_path.string()));
    if (::listen(server.get(), 8) != 0)
        return base::error_message(system_error("cannot listen on " + socket_path.string()));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return base::error_message(system_error("cannot create a pipe"));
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
    ::unlink(m_socket_path.c_str());
}

void SingleInstance::serve()
{
    for (;;) {
        pollfd fds[2] = { { m_listen_fd, POLLIN, 0 }, { m_wake_read, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        base::UniqueFd connection(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0)
            continue;
        // A message that makes the handler throw costs that message only: the guard serves on.
        try {
            answer(connection.get());
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "shell: a second start's message failed: %s\n", failure.what());
        } catch (...) {
            std::fprintf(stderr, "shell: a second start's message failed\n");
        }
    }
}

void SingleInstance::answer(int connection)
{
    if (!peer_is_same_user(connection))
        return;
    set_timeouts(connection);
    auto line = read_line(connection);
    if (!line)
        return;
    auto parsed = base::json::parse(*line, kMessageValues);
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
    // Acknowledged only once handed on, so the second start ends knowing it was heard.
    if (m_on_second)
        m_on_second(std::move(args), std::move(cwd));
    send_all(connection, "ok\n");
}

}
