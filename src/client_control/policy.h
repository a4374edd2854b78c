#pragma once

// Client control: the maker's service switches features and pages off and shows one announcement.
// One process-wide current `Policy`; every subsystem asks `enabled` before a feature works.

#include "base/kept_files.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace client_control {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept
    {
        return std::hash<std::string_view> {}(text);
    }
};

// Name to on/off; an absent name counts as on. Looked up by text without allocating.
using SwitchMap = std::unordered_map<std::string, bool, TextHash, std::equal_to<>>;

struct Announcement {
    std::string id;
    bool enabled = false;
    std::string title;
    std::string message;
    std::string tone;
    bool dismissible = false;
    std::string url;
    std::string link_text;
    std::optional<std::uint64_t> starts_at;
    std::optional<std::uint64_t> ends_at;

    bool operator==(const Announcement&) const = default;
    static constexpr auto json_record(); // the JSON form, known where documents are read and written
};

struct Policy {
    std::uint64_t revision = 0;
    SwitchMap pages;
    SwitchMap features;
    std::optional<Announcement> announcement;

    bool operator==(const Policy&) const = default;
    static constexpr auto json_record();
};

inline constexpr std::size_t kMaxDocumentBytes = base::kept::client_control.cap;
inline constexpr std::string_view kUnavailable = "This feature is temporarily unavailable.";
inline constexpr std::string_view kEvent = "client-control";
inline constexpr std::string_view kCacheFileName = base::kept::client_control.name();

// What an installation reaches outside this module; the setup hook fills it from the application
// handle, so this module needs neither the shell nor the phone companion.
struct Host {
    // Sends an event with a JSON payload to every window. Its failures are its own.
    std::function<void(std::string_view event, std::string_view payload)> emit;
    // Starts a task on the asynchronous runtime and returns at once; empty means a detached thread.
    std::function<void(std::function<void()>)> spawn;
    // Stops the phone companion service and waits for it (the service's set_enabled with false),
    // dropping its answer. It looks the service and the Engine up itself and does nothing when
    // either is not registered. Empty when there is no phone companion at all.
    std::function<void()> stop_mobile_service;
};

// The document in the given bytes, or nothing when they are not an acceptable document.
std::optional<Policy> parse(std::string_view bytes);

// The compact JSON of a document: the event payload, the cache file and the snapshot answer.
std::string serialize(const Policy& policy);

// Installs `policy` when its revision is greater, or equal with other content; then emits the
// event, rewrites the cache (when a path is given) and stops the phone companion when
// "mobileSharing" is off. Reports nothing.
void apply(const Host& host, const std::optional<std::filesystem::path>& cache, Policy policy);

// The start-up read of the cache: installs a valid cached document as it is, silently.
void load_cache(const std::optional<std::filesystem::path>& cache);

// The cache path in an application-data folder.
std::filesystem::path cache_path(const std::filesystem::path& app_data_folder);

// Whether a feature is on: its feature entry and, for the names that belong to a page, the page's.
// Cheap: one shared lock, at most two lookups, no allocation.
bool enabled(std::string_view feature);

// Succeeds when `enabled(feature)`, else fails with kUnavailable.
std::expected<void, std::string> require(std::string_view feature);

// The "maps" page entry (features are not consulted).
bool maps_enabled();

// A copy of the current document.
Policy current();

// The body of the "client_control_snapshot" command: the current document as JSON, for the windows
// "main", "tactical" and "scanner"; "error.mainWindow" for any other caller.
std::expected<std::string, std::string> snapshot(std::string_view calling_window);

// The task that `apply` starts when "mobileSharing" is off.
void stop_mobile_sharing(const Host& host);

}
