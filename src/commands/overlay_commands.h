#pragma once

// The overlay's placement by hand (editing on, then the dragged position stored as offsets), the
// tactical map opened and closed from the front-end, and the monitors for the overlay's display
// choice.

#include "base/json.h"
#include "base/result.h"
#include "engine/engine.h"
#include "shell/app.h"

#include <cstdint>
#include <string>
#include <vector>

namespace commands {

// The largest offset stored for the overlay, in physical pixels.
inline constexpr std::int32_t kMaxOverlayOffset = 20000;

// One monitor as `list_displays` answers it.
struct DisplayEntry {
    std::string id;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;

    static constexpr auto json_record()
    {
        using base::json::field;
        using D = DisplayEntry;
        return base::json::record<D>("struct DisplayEntry", field("id", &D::id), field("name", &D::name),
            field("width", &D::width), field("height", &D::height), field("primary", &D::primary));
    }
};

// Runs on the blocking pool: the overlay window may have to be made first.
Result<shell::RawJson> set_overlay_editing(const shell::Window& caller, const engine::Shared& engine);
Result<shell::RawJson> finish_overlay_edit(const shell::Window& caller, const engine::Shared& engine);
Result<shell::RawJson> set_tactical_open(
    const shell::Window& caller, const engine::Shared& engine, bool opened);
Result<std::vector<DisplayEntry>> list_displays(const shell::Window& caller);

}
