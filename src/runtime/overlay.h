#pragma once

// The minimap overlay window "overlay": whether it is shown, over which rectangle of the screen,
// how large, where inside that rectangle, and whether it lets the mouse through or can be dragged
// while the user places it.

#include "base/json_value.h"
#include "engine/engine.h"
#include "model/settings.h"
#include "platform/desktop.h"
#include "shell/app.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace runtime {

struct LoopState;
struct GameWindowTrack;

// A rectangle in physical screen pixels.
struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// "x:y:width:height" of the monitor in physical pixels, in decimal: the text `list_displays`
// offers and the setting overlayMonitor stores.
std::string display_id(const shell::Monitor& monitor);

// The game's client area for overlayDisplay "game" with a game rectangle; otherwise the monitor
// named by overlayMonitor, else the one at (0, 0), else the first, else 0, 0, 1920, 1080. The
// window only serves to list the monitors.
ScreenRect overlay_target(
    const shell::Window& window, const model::Settings& settings, const std::optional<ScreenRect>& game_rect);

struct OverlayFlags {
    bool minimap_enabled = true;
    bool tactical_open = false;
    bool editing = false;
    bool preview_active = false;
    bool running = false;
    bool game_focused = false;
};

// Editing shows the overlay even over an open tactical map and with overlayDisplay "hidden".
bool overlay_wanted(const OverlayFlags& flags, const std::string& overlay_display);

struct OverlayPlacement {
    // This step has shown the window and not hidden it since.
    bool shown = false;
    // The editing state the size, position and hardening were last applied for.
    std::optional<bool> applied_editing;
    ScreenRect target;
    std::uint32_t size = 0;
    unsigned team_rows = 0;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    double scale = 0;
};

struct OverlayHost {
    const shell::AppHandle& app;
    const platform::Desktop& desktop;
    bool minimap_enabled = true;
    // The squad rows the group session shows; empty without a group session.
    std::function<unsigned()> team_rows;
};

// The overlay step of a pass; sets `state.changed` when it shows or hides the window.
void update_overlay(const OverlayHost& host, const engine::Shared& engine, LoopState& state,
    const GameWindowTrack& game, OverlayPlacement& placement);

}
