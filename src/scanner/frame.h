#pragma once

// The captured game frame of one scan, with what the rest of the scan needs to know about it.

#include "base/guarded.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "engine/engine.h"
#include "platform/desktop.h"
#include "scanner_capture/scanner_capture.h"
#include "scanner_worker/scanner_worker.h"
#include "shell/app.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scanner {

inline constexpr std::string_view kOpenTarkov = "Open Tarkov before scanning an item.";
inline constexpr std::string_view kSelectInsideGame = "Select an area inside the game.";
inline constexpr std::string_view kSettingsUnavailable = "Settings unavailable";
inline constexpr std::string_view kTraceFileName = base::kept::scan_traces.name();

struct Frame {
    // The scan's final result once known; shared by every copy of the frame.
    std::shared_ptr<base::Guarded<base::json::Value>> diagnostics
        = std::make_shared<base::Guarded<base::json::Value>>(base::json::Value());
    std::optional<std::string> review_id;
    std::optional<std::filesystem::path> trace_path;
    // The client area: width × height × 4 bytes, rows top to bottom, blue, green, red, alpha.
    std::vector<std::uint8_t> pixels;
    std::size_t width = 0;
    std::size_t height = 0;
    platform::GameRect rect; // client origin on the screen, then its size
    platform::WindowHandle window;
    std::array<std::size_t, 2> cursor {}; // the scan point in client pixels
    std::string mode; // the settings' game mode when the frame was taken
    std::string method;
    bool pointer = false;
    std::optional<scanner_worker::Reply> inspection_result;
};

// What a capture reads besides the game window: where the settings and the trace folder come from.
struct CaptureSources {
    engine::Shared engine;
    platform::Desktop* desktop = nullptr;
    scanner_capture::Worker* worker = nullptr;
    std::optional<std::filesystem::path> trace_path;
    // Takes the program's own windows off the game where the capture can only read the screen.
    scanner_capture::HideOwnWindows hide_own_windows;
};

// One frame of the foreground game window for a scan at `point` (screen pixels; the cursor when
// none is given), or the text to show.
Result<Frame> capture(
    const CaptureSources& sources, std::string method, std::optional<platform::Point> point);
Result<Frame> capture(const shell::AppHandle& app, std::string method, std::optional<platform::Point> point);

}
