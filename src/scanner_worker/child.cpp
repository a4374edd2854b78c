#include "base/kept_files.h"
#include "base/result.h"
#include "scanner_worker/scanner_worker.h"

#include "base/encoding.h"
#include "base/file.h"
#include "client_config/client_config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

extern char** environ;

namespace scanner_worker {

namespace {

    using namespace std::chrono;

    // A ready line holds three keys; a reply two boxes of four and a few details for the traces.
    // Any more array elements and object members are not an engine's answer, and are not built up
    // to find that out.
    constexpr std::size_t kMaxReadyValues = 16;
    constexpr std::size_t kMaxReplyValues = 4096;

    std::unexpected<std::string> child_fail(std::string_view text)
    {
        return std::unexpected(std::string(text));
    }

    double frame_scale(std::size_t width, std::size_t height)
    {
        return std::min(static_cast<double>(width) / 1920.0, static_cast<double>(height) / 1080.0);
    }

    int remaining_ms(Clock::time_point deadline)
    {
        auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
    }

    bool regular_file_at(const std::filesystem::path& path)
    {
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
    }

    // Box edges from the engine are moved into frame pixels without overflow and kept on the frame.
    std::int32_t translate(const base::json::Value& element, std::int64_t offset, std::size_t limit)
    {
        std::int64_t value = 0;
        if (element.is_number_unsigned())
            value = static_cast<std::int64_t>(std::min<std::uint64_t>(
                element.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
        else if (element.is_number_integer())
            value = element.get<std::int64_t>();
        std::int64_t moved;
        if (__builtin_add_overflow(value, offset, &moved))
            moved = value > 0 ? std::numeric_limits<std::int64_t>::max()
                              : std::numeric_limits<std::int64_t>::min();
        auto high = static_cast<std::int64_t>(
            std::min<std::size_t>(limit, std::numeric_limits<std::int32_t>::max()));
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(moved, 0, high));
    }

    void translate_boxes(
        base::json::Value& reply, std::size_t left, std::size_t top, std::size_t width, std::size_t height)
    {
        if (!reply.is_object())
            return;
        for (const char* key : { "bounds", "targetBounds" }) {
            auto found = reply.find(key);
            if (found == reply.end() || !found->is_array() || found->size() != 4)
                continue;
            for (std::size_t i = 0; i < 4; ++i) {
                bool horizontal = i % 2 == 0;
                (*found)[i] = translate((*found)[i], static_cast<std::int64_t>(horizontal ? left : top),
                    horizontal ? width : height);
            }
        }
    }

}

// A running engine: its process, the writing end of its input and the reading end of its output.
struct Host::Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string buffer; // output read past the last line handed out
    Clock::time_point last_used;

    ~Child()
    {
        if (pid > 0)
            ::kill(pid, SIGKILL); // one that has ended already is fine
        if (input >= 0)
            ::close(input);
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        }
        if (output >= 0)
            ::close(output);
    }

    // Ends the child so a pending read ends at the end of its stream; used when a limit passes.
    void stop()
    {
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }

    // The next line as one JSON value of at most `max_values` array elements and object members
    // together, within `limit`. A
    // last line that the end of the stream cuts off before its line feed is read as it stands.
    Result<base::json::Value> read(milliseconds limit, std::size_t max_values)
    {
        auto deadline = Clock::now() + limit;
        std::size_t scanned = 0;
        auto parse = [max_values](std::string_view line) -> Result<base::json::Value> {
            if (!base::check_utf8(line))
                return child_fail("stream did not contain valid UTF-8");
            return base::json::parse(line, max_values);
        };
        for (;;) {
            auto end = buffer.find('\n', scanned);
            if (end != std::string::npos) {
                if (end + 1 > kMaxLine)
                    return child_fail(kEngineStopped);
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return parse(line);
            }
            scanned = buffer.size();
            if (buffer.size() >= kMaxLine)
                return child_fail(kEngineStopped);
            pollfd ready { output, POLLIN, 0 };
            int polled = ::poll(&ready, 1, remaining_ms(deadline));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0)
                return std::unexpected(base::system_error_text(errno));
            if (polled == 0) {
                // Past the limit the child is ended, as a stalled engine must not hold the worker.
                stop();
                return child_fail(kEngineStopped);
            }
            char chunk[8192];
            auto got = ::read(output, chunk, sizeof chunk);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got < 0)
                return std::unexpected(base::system_error_text(errno));
            if (got == 0) {
                if (buffer.empty())
                    return child_fail(kEngineStopped);
                std::string line = std::move(buffer);
                buffer.clear();
                return parse(line);
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // True when the child has written nothing that no request asked for and its output is still
    // open: a line sent out of turn would otherwise answer the next request, and every later one
    // would get the answer of the one before it.
    bool quiet()
    {
        if (!buffer.empty())
            return false;
        pollfd pending { output, POLLIN, 0 };
        int polled = 0;
        do
            polled = ::poll(&pending, 1, 0);
        while (polled < 0 && errno == EINTR);
        return polled == 0;
    }

    // True when nothing arrives for `settle`: an engine that goes on writing after its ready line
    // would have that line taken for the first reply.
    bool silent_for(milliseconds settle)
    {
        if (!buffer.empty())
            return false;
        auto deadline = Clock::now() + settle;
        pollfd pending { output, POLLIN, 0 };
        int polled = 0;
        do
            polled = ::poll(&pending, 1, remaining_ms(deadline));
        while (polled < 0 && errno == EINTR);
        return polled == 0;
    }

    // Writes all of `bytes` before `deadline`; a child that stops reading is ended when it passes.
    Result<void> write(std::span<const std::uint8_t> bytes, Clock::time_point deadline)
    {
        while (!bytes.empty()) {
            auto put = ::write(input, bytes.data(), bytes.size());
            if (put > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(put));
                continue;
            }
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && errno != EAGAIN)
                return std::unexpected(base::system_error_text(errno));
            // The engine answers only once it has the whole request, so output that arrives while
            // the request is still going out is a line out of turn, which would answer this request.
            pollfd waits[2] = { { input, POLLOUT, 0 }, { output, POLLIN, 0 } };
            int polled = ::poll(waits, 2, remaining_ms(deadline));
            if (polled == 0 || (polled > 0 && (waits[1].revents & POLLIN))) {
                stop();
                return child_fail(kEngineStopped);
            }
            if (polled < 0 && errno != EINTR)
                return std::unexpected(base::system_error_text(errno));
        }
        return {};
    }
};

base::json::Value to_document(const Reply& reply)
{
    auto optional = [](const auto& value) -> base::json::Value {
        if (!value)
            return nullptr;
        return *value;
    };
    base::json::Value document = base::json::Value::object();
    document["ok"] = reply.ok;
    document["matched"] = reply.matched;
    document["id"] = optional(reply.id);
    document["confidence"] = reply.confidence;
    document["stage"] = optional(reply.stage);
    document["evidence"] = optional(reply.evidence);
    document["title"] = optional(reply.title);
    document["error"] = optional(reply.error);
    document["bounds"] = optional(reply.bounds);
    document["targetBounds"] = optional(reply.target_bounds);
    document["diagnostics"] = optional(reply.diagnostics);
    return document;
}

std::array<std::size_t, 4> crop_bounds(std::size_t width, std::size_t height,
    std::array<std::size_t, 2> cursor, std::string_view kind, std::uint32_t icon_extent)
{
    double scale = frame_scale(width, height);
    std::size_t radius, box_width, box_height;
    if (kind == "icon") {
        double reach = std::ceil((static_cast<double>(icon_extent) + 0.25) * 63.0 * scale);
        radius = reach > 0 ? static_cast<std::size_t>(reach) : 0;
        box_width = box_height = 2 * radius;
    } else {
        auto marker = static_cast<std::size_t>(std::floor(50.0 * scale));
        box_width = marker + static_cast<std::size_t>(std::floor(600.0 * scale));
        box_height = marker;
        radius = marker / 2;
    }
    std::size_t left = cursor[0] > radius ? cursor[0] - radius : 0;
    std::size_t top = cursor[1] > radius ? cursor[1] - radius : 0;
    return { left, top, std::min(left + box_width, width), std::min(top + box_height, height) };
}

Result<Paths> resolve(const Folders& folders)
{
    if (!folders.resources)
        return std::unexpected(folders.resources.error());
    auto installed = *folders.resources / kInstalledFolderName;
    std::filesystem::path root;
    if (regular_file_at(installed / kExecutableName))
        root = installed;
    else if ((folders.channel == "dev" || folders.development_build) && !folders.development_engine.empty()
        && regular_file_at(folders.development_engine / kExecutableName))
        root = folders.development_engine;
    else
        return child_fail(kEngineMissing);
    if (!folders.local_data)
        return std::unexpected(folders.local_data.error());
    auto cache = base::kept::scan_engine_cache.in(*folders.local_data);
    std::error_code error;
    std::filesystem::create_directories(cache, error);
    if (error)
        return std::unexpected(error.message());
    return Paths { std::move(root), std::move(cache) };
}

Host::Host(Limits limits, std::function<Clock::time_point()> now)
    : m_limits(limits)
    , m_now(std::move(now))
{
}

Host::~Host() = default;

Result<void> Host::configure(const Folders& folders)
{
    auto paths = TRY(resolve(folders));
    configure(std::move(paths));
    return {};
}

void Host::configure(Paths paths)
{
    std::lock_guard lock(m_paths_mutex);
    if (!m_paths)
        m_paths = std::move(paths);
}

Result<void> Host::start_child()
{
    std::optional<Paths> paths;
    {
        std::lock_guard lock(m_paths_mutex);
        paths = m_paths;
    }
    if (!paths)
        return child_fail(kNotConfigured);
    // A child that ends while the program writes to it must give an error, not end the program.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return std::unexpected(base::system_error_text(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(base::system_error_text(error));
    }
    auto child = std::make_unique<Child>();
    child->input = in[1];
    child->output = out[0];

    std::string program = (paths->root / kExecutableName).string();
    std::string parent = std::to_string(::getpid());
    std::string cache = paths->cache.string();
    std::vector<char*> argv { program.data(), parent.data(), cache.data(), nullptr };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        if (!text.starts_with("TEMP=") && !text.starts_with("TMP="))
            environment.emplace_back(text);
    }
    environment.push_back("TEMP=" + cache);
    environment.push_back("TMP=" + cache);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, paths->root.c_str());
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0)
        return std::unexpected(base::system_error_text(spawned));
    child->pid = pid;
    ::fcntl(child->input, F_SETFL, ::fcntl(child->input, F_GETFL) | O_NONBLOCK);

    auto ready = TRY(child->read(m_limits.ready, kMaxReadyValues));
    const auto& line = ready;
    bool is_ready = line.is_object() && line.contains("ready") && line["ready"].is_boolean()
        && line["ready"].get<bool>() && line.contains("protocol") && line["protocol"].is_number_unsigned()
        && line["protocol"].get<std::uint64_t>() == 1;
    if (!is_ready) {
        if (line.is_object() && line.contains("error") && line["error"].is_string())
            return std::unexpected(line["error"].get<std::string>());
        return child_fail(kCouldNotInitialize);
    }
    // Anything after the ready line would be taken for the first reply, also when it comes a
    // moment later in a write of its own.
    if (!child->silent_for(m_limits.settle))
        return child_fail(kCouldNotInitialize);
    child->last_used = m_now();
    m_child = std::move(child);
    return {};
}

void Host::end_child() { m_child.reset(); }

Result<base::json::Value> Host::request(
    const base::json::Value& header, const RowWriter& rows, const Wanted& wanted)
{
    std::lock_guard lock(m_worker);
    // Scans wait here behind a slow engine; one replaced meanwhile is not sent at all.
    if (wanted && !wanted())
        return child_fail(kSuperseded);
    if (m_child && !m_child->quiet())
        end_child();
    if (!m_child) {
        TRY(start_child());
    }
    auto deadline = Clock::now() + m_limits.reply;
    std::string line = base::json::to_text(header) + "\n";
    auto sent = m_child->write(
        std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), deadline);
    if (sent)
        sent = rows([&](std::span<const std::uint8_t> row) { return m_child->write(row, deadline); });
    if (!sent) {
        end_child();
        return std::unexpected(std::move(sent.error()));
    }
    auto reply = m_child->read(m_limits.reply, kMaxReplyValues);
    if (!reply) {
        end_child();
        return std::unexpected(std::move(reply.error()));
    }
    // More than one line for one request: which of them answers it cannot be told.
    if (!m_child->buffer.empty()) {
        end_child();
        return child_fail(kEngineStopped);
    }
    m_child->last_used = m_now();
    return reply;
}

Result<Reply> Host::scan(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
    std::array<std::size_t, 2> cursor, std::string_view kind, std::uint32_t icon_extent, bool rotate,
    bool cache, const Wanted& wanted)
{
    auto [l, t, r, b] = crop_bounds(width, height, cursor, kind, icon_extent);
    if (r <= l + 7 || b <= t + 7 || pixels.size() / 4 / std::max<std::size_t>(width, 1) < height)
        return child_fail(kInvalidCrop);
    base::json::Value header = base::json::Value::object();
    header["cache"] = cache;
    header["cursorX"] = cursor[0] - l;
    header["cursorY"] = cursor[1] - t;
    header["height"] = b - t;
    header["kind"] = std::string(kind);
    header["length"] = (r - l) * (b - t) * 4;
    header["rotate"] = rotate;
    header["scale"] = frame_scale(width, height);
    header["width"] = r - l;
    auto value = request(
        header,
        [&](const auto& write_row) -> Result<void> {
            for (std::size_t row = t; row < b; ++row) {
                if (auto written = write_row(pixels.subspan((row * width + l) * 4, (r - l) * 4)); !written)
                    return written;
            }
            return {};
        },
        wanted);
    if (!value)
        return std::unexpected(std::move(value.error()));
    translate_boxes(*value, l, t, width, height);
    // The diagnostics are kept whole: moved over, not copied.
    std::optional<base::json::Value> diagnostics;
    if (value->is_object()) {
        if (auto found = value->find("diagnostics"); found != value->end()) {
            if (!found->is_null())
                diagnostics = std::move(*found);
            value->erase(found);
        }
    }
    auto reply = base::json::from_value<Reply>(*value);
    if (reply)
        reply->diagnostics = std::move(diagnostics);
    return reply;
}

void Host::release_idle()
{
    std::unique_lock lock(m_worker, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (m_child && m_now() - m_child->last_used > m_limits.idle)
        end_child();
}

std::optional<int> Host::child_pid()
{
    std::lock_guard lock(m_worker);
    if (!m_child)
        return std::nullopt;
    return m_child->pid;
}

Host& process_host()
{
    // Never destroyed: a scan may still run on a detached thread while the program ends.
    static Host* host = new Host();
    return *host;
}

Result<void> configure(const shell::AppHandle& app)
{
    Folders folders;
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        folders.resources = std::unexpected(error.message());
    else
        folders.resources = executable.parent_path();
    folders.local_data = app.app_local_data_dir();
    folders.channel = client_config::load().channel;
#ifdef TB_DEVELOPMENT_BUILD
    folders.development_build = true;
#endif
    folders.development_engine = TB_SCANNER_DEVELOPMENT_ENGINE;
    return process_host().configure(folders);
}

Result<Reply> scan(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
    std::array<std::size_t, 2> cursor, std::string_view kind, std::uint32_t icon_extent, bool rotate,
    bool cache, const Wanted& wanted)
{
    return process_host().scan(pixels, width, height, cursor, kind, icon_extent, rotate, cache, wanted);
}

void release_idle() { process_host().release_idle(); }

}
