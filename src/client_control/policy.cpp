#include "client_control/policy.h"

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/file.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/thread_name.h"
#include "base/url.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace base::json {

// A switch map reads and writes as any map of booleans (a key given twice keeps the last value); it
// only keeps its own hash, so that lookups by text need no allocation.
template <> struct Codec<client_control::SwitchMap> {
    using Ordered = std::map<std::string, bool>;

    static Result<void> read(Input& in, client_control::SwitchMap& out)
    {
        Ordered map;
        if (auto ok = Codec<Ordered>::read(in, map); !ok)
            return ok;
        out = client_control::SwitchMap(map.begin(), map.end());
        return {};
    }
    static void write(Writer& w, const client_control::SwitchMap& map)
    {
        Codec<Ordered>::write(w, Ordered(map.begin(), map.end()));
    }
    static Value to_value(const client_control::SwitchMap& map)
    {
        return Codec<Ordered>::to_value(Ordered(map.begin(), map.end()));
    }
};

}

namespace client_control {

constexpr auto Announcement::json_record()
{
    using base::json::field;
    return base::json::record<Announcement>("struct Announcement",
        field("id", &Announcement::id).or_default(), field("enabled", &Announcement::enabled).or_default(),
        field("title", &Announcement::title).or_default(),
        field("message", &Announcement::message).or_default(),
        field("tone", &Announcement::tone).or_default(),
        field("dismissible", &Announcement::dismissible).or_default(),
        field("url", &Announcement::url).or_default(),
        field("linkText", &Announcement::link_text).or_default(),
        field("startsAt", &Announcement::starts_at).or_default(),
        field("endsAt", &Announcement::ends_at).or_default())
        .positional();
}

constexpr auto Policy::json_record()
{
    using base::json::field;
    return base::json::record<Policy>("struct Policy", field("revision", &Policy::revision).or_default(),
        field("pages", &Policy::pages).or_default(), field("features", &Policy::features).or_default(),
        field("announcement", &Policy::announcement).or_default())
        .positional();
}

namespace {

    constexpr std::size_t kMaxSwitches = 64;

    // The page each feature also depends on.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFeaturePages { {
        { "itemScanner", "overlay" },
        { "priceAlerts", "market" },
        { "weather", "dashboard" },
        { "minimap", "maps" },
        { "raidLoot", "loot" },
        { "questSync", "quests" },
        { "obsOverlay", "obs" },
        { "squad", "squad" },
        { "notifications", "notifications" },
    } };

    std::string_view page_of(std::string_view feature)
    {
        for (const auto& [name, page] : kFeaturePages) {
            if (name == feature)
                return page;
        }
        return {};
    }

    // The process-wide document and the lock that serialises installations. Writers that fail half-way
    // cannot leave a policy that is worse than one of the two documents, so every holder takes over a
    // poisoned lock.
    struct State {
        base::Guarded<Policy> current;
        std::mutex installing;
    };

    // Never destroyed: background threads that nobody joins still ask while the process exits.
    State& state()
    {
        static State& instance = *new State;
        return instance;
    }

    bool switch_on(const SwitchMap& map, std::string_view name)
    {
        auto found = map.find(name);
        return found == map.end() || found->second;
    }

    // An absolute https address with a host and without user information, read as browsers read it.
    bool is_https_link(const std::string& url)
    {
        auto parsed = base::parse_url(url);
        return parsed && parsed->scheme == "https" && parsed->host && !parsed->host->empty()
            && parsed->username.empty() && parsed->password.empty();
    }

    bool within_limits(const Announcement& announcement)
    {
        if (announcement.id.size() > 80 || announcement.title.size() > 640
            || announcement.message.size() > 16'000 || announcement.link_text.size() > 320
            || announcement.url.size() > 1'000)
            return false;
        if (announcement.starts_at && announcement.ends_at
            && *announcement.ends_at <= *announcement.starts_at)
            return false;
        return announcement.url.empty() || is_https_link(announcement.url);
    }

    void start_task(const Host& host, std::function<void()> task)
    {
        if (host.spawn)
            host.spawn(std::move(task));
        else
            std::thread([task = std::move(task)] {
                base::name_this_thread("control-task");
                task();
            }).detach();
    }

}

std::optional<Policy> parse(std::string_view bytes)
{
    if (bytes.size() > kMaxDocumentBytes)
        return std::nullopt;
    auto policy = base::json::from_text<Policy>(bytes);
    if (!policy || policy->pages.size() > kMaxSwitches || policy->features.size() > kMaxSwitches)
        return std::nullopt;
    if (policy->announcement && !within_limits(*policy->announcement))
        return std::nullopt;
    return std::move(*policy);
}

std::string serialize(const Policy& policy) { return base::json::to_text(policy); }

void apply(const Host& host, const std::optional<std::filesystem::path>& cache, Policy policy)
{
    try {
        std::lock_guard installing(state().installing);
        {
            auto current = state().current.lock_taking_over();
            if (policy.revision < current->revision)
                return;
            if (policy.revision == current->revision && policy == *current)
                return;
            *current = policy;
        }
        // Readers see the new document before the event reaches the windows.
        auto payload = serialize(policy);
        if (host.emit) {
            try {
                host.emit(kEvent, payload);
            } catch (...) {
            }
        }
        if (cache) {
            // Flushed before the rename: a cache lost in a crash would switch every feature back on.
            (void)base::write_file_atomically(
                *cache, payload, base::kept::client_control.temporary_extension());
        }
        if (!enabled("mobileSharing"))
            start_task(host, [host] { stop_mobile_sharing(host); });
    } catch (...) {
        // Installation reports nothing; what is in force stays in force.
    }
}

void load_cache(const std::optional<std::filesystem::path>& cache)
{
    if (!cache)
        return;
    try {
        auto bytes = base::read_file(*cache, base::kept::client_control.cap);
        if (!bytes)
            return;
        auto policy = parse(*bytes);
        if (!policy)
            return;
        *state().current.lock_taking_over() = std::move(*policy);
    } catch (...) {
    }
}

std::filesystem::path cache_path(const std::filesystem::path& app_data_folder)
{
    return base::kept::client_control.in(app_data_folder);
}

bool enabled(std::string_view feature)
{
    auto page = page_of(feature);
    auto policy = state().current.read_taking_over();
    if (!switch_on(policy->features, feature))
        return false;
    return page.empty() || switch_on(policy->pages, page);
}

std::expected<void, std::string> require(std::string_view feature)
{
    if (enabled(feature))
        return {};
    return base::error_message(kUnavailable);
}

bool maps_enabled() { return switch_on(state().current.read_taking_over()->pages, "maps"); }

Policy current() { return *state().current.read_taking_over(); }

std::expected<std::string, std::string> snapshot(std::string_view calling_window)
{
    if (calling_window != "main" && calling_window != "tactical" && calling_window != "scanner")
        return base::error_message("error.mainWindow");
    return serialize(current());
}

void stop_mobile_sharing(const Host& host)
{
    if (!host.stop_mobile_service)
        return;
    try {
        host.stop_mobile_service();
    } catch (...) {
    }
}

}
