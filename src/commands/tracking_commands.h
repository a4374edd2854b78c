#pragma once

// Starting and stopping tracking, the short overlay preview, the test mode, and the global stop
// shortcut. Each changes the Engine in one lock section, then broadcasts "compass-state".

#include "base/result.h"
#include "engine/engine.h"
#include "shell/app.h"

#include <chrono>
#include <string>

namespace commands {

// How long one overlay preview shows the minimap.
inline constexpr std::chrono::seconds kPreviewLength { 15 };

Result<shell::RawJson> set_running(const shell::Window& caller, const engine::Shared& engine, bool running);
Result<void> preview_overlay(const shell::Window& caller, const engine::Shared& engine);
Result<shell::RawJson> set_test_mode(const shell::Window& caller, const engine::Shared& engine, bool enabled);

// The handler of every registered global shortcut: a press stops tracking and closes the tactical
// map; a release does nothing.
void on_stop_shortcut(const shell::AppHandle& app, const std::string& shortcut, shell::ShortcutState state);

}
