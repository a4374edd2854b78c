#pragma once

// Plain value types shared by the shell's interface and its back ends.

#include "base/error.h"
#include "base/json_value.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Screen geometry in physical pixels, the unit the platform functions exchange.
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// Logical pixels: physical pixels divided by the monitor's scale factor.
struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    // The part of the monitor not taken by panels and docks.
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
    bool operator==(const Color&) const = default;
};

// Straight RGBA rows, top row first.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// JSON text passed through unchanged, so that keys keep the order their writer gave them
// (records whose key order is fixed). It must hold one JSON value; the shell does not check it.
struct RawJson {
    std::string text;
    bool operator==(const RawJson&) const = default;
};

// Where an event came from. Pages are outside the trust boundary: what a page emits reaches other
// pages only, never the back end's own listeners.
enum class EventSource { backend, page };

// An event as in-process listeners and pages see it: the payload's JSON text as emitted.
struct Event {
    std::string name;
    std::string payload_json;
    EventSource source = EventSource::backend;
    // The emitting window's label for an event from a page; empty for the back end's.
    std::string window;
    // The payload read into a value (keys then sit in byte order); null for text that is not JSON.
    base::json::Value payload() const
    {
        auto value = base::json::Value::parse(payload_json, nullptr, false);
        return value.is_discarded() ? base::json::Value() : value;
    }
};

// The native window behind a shell window. Which kinds exist depends on the back end; code that
// needs one kind (an X11 window id for the overlay styles, a Win32 handle) checks `kind` first.
struct NativeHandle {
    enum class Kind { headless, x11, win32 };
    Kind kind = Kind::headless;
    std::uint64_t value = 0;
};

}
