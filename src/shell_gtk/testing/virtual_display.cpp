#include "shell_gtk/testing/virtual_display.h"

#include "base/hex.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shell_gtk::testing {

namespace {

    // Starts `argv` with `ready_fd` (the write end of a pipe) kept open; answers the child's pid.
    int spawn(const std::vector<std::string>& argv, int ready_fd)
    {
        pid_t pid = fork();
        if (pid != 0)
            return pid;
        // The server ends with the program that started it, even when that program crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (!std::getenv("TB_VIRTUAL_DISPLAY_VERBOSE"))
            dup2(null, STDERR_FILENO);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready_fd)
                close(fd);
        execvp(args[0], args.data());
        _exit(127);
    }

    // Reads what the child writes to the pipe until a newline, the child's end, or 20 seconds.
    std::string read_line(int fd)
    {
        std::string line;
        for (int waited = 0; waited < 200;) {
            pollfd p { fd, POLLIN, 0 };
            int ready = poll(&p, 1, 100);
            if (ready == 0) {
                ++waited;
                continue;
            }
            char c = 0;
            if (ready < 0 || read(fd, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return line;
    }

    void stop(int pid)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    std::string cookie()
    {
        std::random_device random;
        std::array<std::uint8_t, 16> bytes {};
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        return base::hex(bytes);
    }

}

Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::start(
    bool session_bus, const std::vector<std::string>& server_arguments)
{
    std::unique_ptr<VirtualDisplay> self(new VirtualDisplay);
    char pattern[] = "/tmp/tb-display-XXXXXX";
    if (!mkdtemp(pattern))
        return base::error_message(std::string("no temporary folder: ") + std::strerror(errno));
    self->m_home = pattern;
    for (const char* sub : { "config", "data", "cache", "runtime" })
        std::filesystem::create_directories(self->m_home / sub);
    std::filesystem::permissions(self->m_home / "runtime", std::filesystem::perms::owner_all);
    setenv("HOME", self->m_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (self->m_home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (self->m_home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (self->m_home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (self->m_home / "runtime").c_str(), 1);
    // No accessibility bus, no virtual file system daemons, no settings daemon.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");

    auto authority = self->m_home / "xauthority";
    setenv("XAUTHORITY", authority.c_str(), 1);
    std::ofstream(authority).flush();
    auto secret = cookie();
    // Display numbers are shared with every other X server on this machine: try until one is free.
    for (int number = 70 + static_cast<int>(getpid() % 200); number < 1000; number += 7) {
        if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))
            || std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
            continue;
        // Built by a stream: GCC 12 warns falsely about chained string concatenation here.
        std::ostringstream name_text, add_text;
        name_text << ':' << number;
        std::string name = name_text.str();
        add_text << "xauth -q -f '" << authority.string() << "' add " << name << " MIT-MAGIC-COOKIE-1 "
                 << secret;
        std::string add = add_text.str();
        if (std::system(add.c_str()) != 0)
            return base::error_message("xauth could not write the display's cookie");
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return base::error_message("no pipe");
        std::vector<std::string> command
            = { "Xvfb", name, "-displayfd", std::to_string(pipe_fds[1]), "-nolisten", "tcp", "-auth",
                  authority.string(), "-screen", "0", "1920x1080x24", "+extension", "SHAPE" };
        command.insert(command.end(), server_arguments.begin(), server_arguments.end());
        int pid = spawn(command, pipe_fds[1]);
        close(pipe_fds[1]);
        std::string line = read_line(pipe_fds[0]);
        close(pipe_fds[0]);
        if (line == std::to_string(number)) {
            self->m_xvfb_pid = pid;
            self->m_display = name;
            break;
        }
        stop(pid);
    }
    if (self->m_display.empty())
        return base::error_message("no X server could be started");
    setenv("DISPLAY", self->m_display.c_str(), 1);

    if (session_bus) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return base::error_message("no pipe");
        // A bus without service folders: nothing can be started on it by activation.
        auto config = self->m_home / "bus.conf";
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:path="
            << (self->m_home / "runtime" / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        self->m_bus_pid = spawn({ "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nosyslog",
                                    "--print-address=" + std::to_string(pipe_fds[1]) },
            pipe_fds[1]);
        close(pipe_fds[1]);
        self->m_bus_address = read_line(pipe_fds[0]);
        close(pipe_fds[0]);
        if (self->m_bus_address.empty())
            return base::error_message("no session bus could be started");
    } else {
        self->m_bus_address = "unix:path=" + (self->m_home / "runtime" / "no-bus").string();
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", self->m_bus_address.c_str(), 1);
    return self;
}

void VirtualDisplay::stop_x_server()
{
    stop(m_xvfb_pid);
    m_xvfb_pid = -1;
}

VirtualDisplay::~VirtualDisplay()
{
    stop(m_bus_pid);
    stop(m_xvfb_pid);
    std::error_code ignored;
    std::filesystem::remove_all(m_home, ignored);
}

}
