#pragma once

// Windows made on first use ("overlay", "tactical", "scanner", "scanner-tags") are destroyed once
// they have stayed hidden and unneeded for a minute; the next use makes them again.

#include "engine/engine.h"
#include "runtime/screenshots.h"
#include "shell/app.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace runtime {

// Label to the instant the window was first seen hidden and unneeded.
using HiddenSince = std::unordered_map<std::string, Clock::time_point>;

// Holds the window lock throughout, so no window is made while one is examined or destroyed; the
// Engine lock and the scanner's are taken only to read what is needed, never with the window lock.
// Not on the main thread: the visibility queries wait for it. `scanner_active` tells whether the
// scanner shows results (its card or tags are needed); empty without a scanner.
void release_hidden_windows(const shell::AppHandle& app, const engine::Shared& engine,
    const std::function<bool()>& scanner_active, HiddenSince& hidden_since, Clock::time_point now);

}
