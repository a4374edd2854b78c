#include "raid_reader/raid_reader.h"

#include "base/clock.h"
#include "base/encoding.h"
#include "base/thread_name.h"
#include "engine/settings_commit.h"
#include "platform/image_file.h"
#include "raid_reader/diagnostics_log.h"
#include "runtime/screenshot_name.h"

#include <filesystem>
#include <thread>

namespace raid_reader {

namespace {

    using Value = base::json::Value;

    constexpr int kAttempts = 5;
    constexpr auto kRetryStep = std::chrono::milliseconds(30);
    constexpr auto kStartBlock = std::chrono::seconds(60);
    // A timer this much above the expected value belongs to a new raid.
    constexpr std::uint64_t kNewRaidJump = 120;

    // The file name of the request's path, or nothing when the path has none.
    std::optional<std::string> file_name(std::string_view path)
    {
        std::string name = std::filesystem::path(std::string(path)).filename().string();
        if (name.empty())
            return std::nullopt;
        return name;
    }

    Value file_value(std::string_view path)
    {
        auto name = file_name(path);
        return name ? Value(*name) : Value();
    }

}

struct Reader::Checked {
    std::vector<MapExits> candidates;
    std::vector<model::Poi> exits;
};

void apply_reading(model::RaidIntel& intel, const ReaderStatus& reading, std::string_view map_id,
    std::string_view character, std::uint64_t at)
{
    if (intel.mapId != map_id || intel.character != character) {
        intel = model::RaidIntel {};
        intel.mapId = std::string(map_id);
        intel.character = std::string(character);
    }
    if (reading.remainingSeconds) {
        std::uint64_t read = *reading.remainingSeconds;
        if (intel.remainingSeconds) {
            std::uint64_t elapsed = at > intel.timerSeenAt ? (at - intel.timerSeenAt) / 1000 : 0;
            std::uint64_t previous = *intel.remainingSeconds;
            std::uint64_t expected = previous > elapsed ? previous - elapsed : 0;
            if (read > expected + kNewRaidJump) {
                intel.entries.clear();
                intel.listSeenAt = 0;
            }
        }
        intel.remainingSeconds = reading.remainingSeconds;
        intel.timerSeenAt = at;
    }
    intel.listVisible = reading.panel;
    if (reading.panel && !reading.entries.empty()) {
        intel.entries = reading.entries;
        intel.listSeenAt = at;
    }
}

Reader::Reader(ReaderHost host, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot)
    : m_host(std::move(host))
    , m_engine(std::move(engine))
    , m_slot(std::move(slot))
{
    if (!m_host.initialize)
        m_host.initialize = platform::initialize_imaging_thread;
    if (!m_host.sleep)
        m_host.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    if (!m_host.log)
        m_host.log = [](const Value&) {};
}

void Reader::handle_next()
{
    while (true) {
        if (auto request = m_slot->take_for(m_host.idle_release)) {
            handle(std::move(*request));
            return;
        }
        // Idle: the OCR session and the reuse cache go until the next request.
        m_state.reset();
    }
}

std::optional<Reader::Checked> Reader::check(const RaidReadRequest& request)
{
    auto engine = m_engine->lock_taking_over();
    if (engine->test_mode || engine->revision != request.revision || engine->settings.mapId != request.mapId
        || engine->settings.character != request.character)
        return std::nullopt;
    Checked checked;
    checked.candidates = candidate_maps(engine->maps);
    for (const auto& candidate : checked.candidates)
        if (candidate.id == request.mapId) {
            checked.exits = candidate.exits;
            break;
        }
    return checked;
}

bool Reader::ensure_state(const RaidReadRequest& request)
{
    if (m_state)
        return true;
    if (m_failed_start) {
        auto now = m_host.now();
        // A clock that went back cannot tell how long ago the failure was.
        if (now < *m_failed_start || now - *m_failed_start < kStartBlock)
            return false;
    }
    if (!m_initialized)
        m_initialized = m_host.initialize();
    if (!*m_initialized) {
        m_host.log(
            Value { { "at", request.at }, { "error", kReaderStartFailed }, { "stage", "initialize" } });
        m_failed_start = m_host.now();
        return false;
    }
    m_state = std::make_unique<ReaderState>();
    if (m_host.prepare_state)
        m_host.prepare_state(*m_state);
    return true;
}

void Reader::handle(RaidReadRequest request)
{
    auto checked = check(request);
    if (!checked || !ensure_state(request))
        return;

    std::optional<ReaderStatus> reading;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // A newer screenshot makes this one stale; the next wait takes it.
        if (m_slot->look())
            return;
        auto read = read_screenshot(*m_state, request.path, checked->exits, request.character);
        if (read) {
            reading = std::move(*read);
            break;
        }
        if (attempt == kAttempts)
            m_host.log(Value { { "at", request.at }, { "character", request.character },
                { "error", read.error() }, { "file", file_value(request.path) }, { "map", request.mapId } });
        m_host.sleep(kRetryStep * attempt);
    }
    if (!reading)
        return;
    if (auto waiting = m_slot->look(); waiting && *waiting > request.at)
        return;

    std::optional<DetectedMap> detected;
    if (reading->panel && !reading->observedExits.empty())
        detected = vote_map(reading->observedExits, checked->candidates, request.mapId, request.character);

    m_host.log(Value { { "at", request.at }, { "character", request.character },
        { "detectedMap", detected ? DetectedMap::serialize(*detected) : Value() },
        { "file", file_value(request.path) }, { "map", request.mapId },
        { "reading", ReaderStatus::serialize(*reading) } });

    apply(request, std::move(*reading), detected, checked->candidates);
}

void Reader::apply(const RaidReadRequest& request, ReaderStatus reading,
    const std::optional<DetectedMap>& detected, const std::vector<MapExits>& candidates)
{
    std::optional<std::string> save_failure;
    {
        auto engine = m_engine->lock_taking_over();
        if (engine->test_mode || engine->revision != request.revision
            || engine->settings.mapId != request.mapId || engine->settings.character != request.character)
            return;
        // While tracking runs, a newer position means a newer screenshot is on its way.
        if (engine->running && engine->position && engine->position->observedAt > request.at)
            return;

        if (detected) {
            model::Settings switched = engine->settings;
            switched.mapId = detected->map_id;
            switched.selectedExit.reset();
            switched.floor.reset();
            if (auto saved = engine::commit_settings(*engine, std::move(switched), m_host.settings_place);
                saved) {
                engine->revision += 1;
                engine->position.reset();
                auto name = file_name(request.path);
                if (name && base::check_utf8(*name))
                    engine->position = runtime::parse_screenshot_name(*name, request.at);
                if (engine->running && engine->position)
                    engine::set_tracking_status(*engine);
            } else {
                save_failure = saved.error();
            }
        }

        const std::string map_id = engine->settings.mapId;
        for (const auto& candidate : candidates)
            if (candidate.id == map_id) {
                rematch_exits(reading, candidate.exits, request.character);
                break;
            }
        apply_reading(engine->raid, reading, map_id, request.character, request.at);
    }
    // Logged outside the Engine lock: the map stays as it was and the user keeps the old one.
    if (save_failure)
        m_host.log(Value { { "at", request.at }, { "detectedMap", DetectedMap::serialize(*detected) },
            { "error", *save_failure }, { "map", request.mapId }, { "stage", "save" } });
    if (m_host.sink)
        engine::emit_state(*m_host.sink, m_engine);
}

void run(shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot,
    std::shared_ptr<engine::EventSink> sink)
{
    ReaderHost host;
    host.sink = sink.get();
    host.log = [app](const Value& event) { log_event(app, event); };
    if (auto road = app.try_state<engine::SettingsRoad>())
        host.settings_place = road->place();
    Reader reader(std::move(host), std::move(engine), std::move(slot));
    while (true)
        reader.handle_next();
}

std::shared_ptr<RaidReaderSlot> start(
    shell::AppHandle app, engine::Shared engine, std::shared_ptr<engine::EventSink> sink)
{
    auto slot = std::make_shared<RaidReaderSlot>();
    std::thread thread([app = std::move(app), engine = std::move(engine), slot, sink = std::move(sink)] {
        base::name_this_thread("raid-reader");
        run(app, engine, slot, sink);
    });
    thread.detach();
    return slot;
}

}
