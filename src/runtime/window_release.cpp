#include "runtime/window_release.h"

#include "window_lifecycle/window_lifecycle.h"

#include <array>
#include <mutex>

namespace runtime {

namespace {

    constexpr auto kReleaseAfter = std::chrono::seconds(60);

}

void release_hidden_windows(const shell::AppHandle& app, const engine::Shared& engine,
    const std::function<bool()>& scanner_active, HiddenSince& hidden_since, Clock::time_point now)
{
    bool overlay_needed = false;
    bool tactical_needed = false;
    {
        auto state = engine->lock_taking_over();
        overlay_needed = state->running || state->test_mode || state->overlay_editing
            || (state->preview_until && *state->preview_until > now);
        tactical_needed = state->tactical_open;
    }
    bool scanner_needed = scanner_active && scanner_active();
    const std::array<std::pair<const char*, bool>, 4> windows { { { "overlay", overlay_needed },
        { "tactical", tactical_needed }, { "scanner", scanner_needed },
        { "scanner-tags", scanner_needed } } };

    std::lock_guard guard(window_lifecycle::window_lock());
    for (const auto& [label, needed] : windows) {
        auto window = app.get_window(label);
        if (!window || needed) {
            hidden_since.erase(label);
            continue;
        }
        auto visible = window->is_visible();
        if (!visible || *visible) {
            hidden_since.erase(label);
            continue;
        }
        auto [entry, inserted] = hidden_since.try_emplace(label, now);
        if (std::chrono::duration_cast<std::chrono::seconds>(now - entry->second) >= kReleaseAfter
            && window->destroy())
            hidden_since.erase(entry);
    }
}

}
