#pragma once

// The scan engine child process: started when a scan first needs it, kept between scans, sent
// one crop of the game frame per request (a compact JSON header line, then the raw BGRA rows on
// its standard input) and answered with one JSON line on its standard output. Any failure ends
// the child so the next request starts a fresh one; a child idle for more than 120 s is ended too.

#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "shell/app.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace scanner_worker {

inline constexpr std::string_view kExecutableName = "Tollenbrook.Scanner.exe";
inline constexpr std::string_view kInstalledFolderName = "scanner-engine";
inline constexpr std::string_view kCacheFolderName = base::kept::scan_engine_cache.name();
// Longest line the engine may write, its line feed included.
inline constexpr std::size_t kMaxLine = 65'536;

inline constexpr std::string_view kEngineMissing = "Scanner engine is missing from this installation.";
inline constexpr std::string_view kNotConfigured = "Scanner engine is not configured.";
inline constexpr std::string_view kEngineStopped = "Scanner engine stopped before returning a result.";
inline constexpr std::string_view kCouldNotInitialize = "Scanner engine could not initialize";
inline constexpr std::string_view kInvalidCrop = "Invalid game crop.";
// A request whose scan was replaced while it waited for the engine; nothing was sent.
inline constexpr std::string_view kSuperseded = "A newer scan replaced this one.";

// Asked once the engine is free: false drops the request unsent.
using Wanted = std::function<bool()>;

using Clock = std::chrono::steady_clock;

struct Paths {
    std::filesystem::path root; // the engine folder, which holds the executable
    std::filesystem::path cache;
};

// The engine's answer to one request.
struct Reply {
    bool ok = false;
    bool matched = false;
    std::optional<std::string> id;
    double confidence = 0;
    std::optional<std::string> stage;
    std::optional<std::string> evidence;
    std::optional<std::string> title;
    std::optional<std::string> error;
    std::optional<std::array<std::int32_t, 4>> bounds;
    std::optional<std::array<std::int32_t, 4>> target_bounds;
    std::optional<base::json::Value> diagnostics;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Reply>("struct Reply", field("ok", &Reply::ok).or_default(),
            field("matched", &Reply::matched).or_default(), field("id", &Reply::id),
            field("confidence", &Reply::confidence).or_default(), field("stage", &Reply::stage),
            field("evidence", &Reply::evidence), field("title", &Reply::title), field("error", &Reply::error),
            field("bounds", &Reply::bounds), field("targetBounds", &Reply::target_bounds),
            field("diagnostics", &Reply::diagnostics));
    }
};

// The reply as the program's own documents hold it: all eleven keys, absent values as null.
base::json::Value to_document(const Reply& reply);

// The crop box [left, top, right, bottom) in frame pixels for a frame of `width` × `height` and a
// cursor in frame pixels. Kind "icon" is a square reaching the largest item footprint around the
// cursor, `icon_extent` grid cells (the scanner's catalogue knows it); any other kind is the title
// strip right of the inspection marker.
std::array<std::size_t, 4> crop_bounds(std::size_t width, std::size_t height,
    std::array<std::size_t, 2> cursor, std::string_view kind, std::uint32_t icon_extent);

// What the engine paths are resolved from.
struct Folders {
    Result<std::filesystem::path> resources; // the program's resource folder
    Result<std::filesystem::path> local_data; // the local application data folder
    std::string channel; // of the built-in client configuration
    // The folder of a development build, when it may serve.
    bool development_build = false;
    std::filesystem::path development_engine;
};

// The engine folder (installed, else the development folder where allowed) and the cache folder,
// created; or the reason there is none.
Result<Paths> resolve(const Folders& folders);

struct Limits {
    std::chrono::milliseconds ready = std::chrono::seconds(90);
    std::chrono::milliseconds reply = std::chrono::seconds(30);
    std::chrono::milliseconds idle = std::chrono::seconds(120);
    // How long a new child must stay quiet after its ready line.
    std::chrono::milliseconds settle = std::chrono::milliseconds(200);
};

// The slot of at most one engine child and the engine paths. The program has one (process_host);
// tests make their own with short limits and their own clock.
class Host {
public:
    explicit Host(Limits limits = {}, std::function<Clock::time_point()> now = Clock::now);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Stores the paths unless a pair was stored before: the first success wins.
    Result<void> configure(const Folders& folders);
    void configure(Paths paths);

    // One crop of the frame to the engine; blocks up to the reply limit, plus the ready limit when
    // a child must be started first. `icon_extent` is as for crop_bounds.
    Result<Reply> scan(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
        std::array<std::size_t, 2> cursor, std::string_view kind, std::uint32_t icon_extent, bool rotate,
        bool cache, const Wanted& wanted = {});

    // Ends a child unused for longer than the idle limit; never waits for a running request.
    void release_idle();

    // Whether a child is running, and its process id (for tests).
    std::optional<int> child_pid();

    struct Child;

private:
    using RowWriter
        = std::function<Result<void>(const std::function<Result<void>(std::span<const std::uint8_t>)>&)>;
    Result<base::json::Value> request(
        const base::json::Value& header, const RowWriter& rows, const Wanted& wanted);
    Result<void> start_child();
    void end_child();

    Limits m_limits;
    std::function<Clock::time_point()> m_now;
    std::mutex m_paths_mutex;
    std::optional<Paths> m_paths;
    std::mutex m_worker;
    std::unique_ptr<Child> m_child;
};

Host& process_host();

// The engine paths of this installation, from the shell's folders and the client configuration.
Result<void> configure(const shell::AppHandle& app);

Result<Reply> scan(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
    std::array<std::size_t, 2> cursor, std::string_view kind, std::uint32_t icon_extent, bool rotate,
    bool cache, const Wanted& wanted = {});

void release_idle();

}
