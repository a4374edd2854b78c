#pragma once

// The raid reader thread: takes the newest screenshot from its request slot, reads its exit list
// and raid timer, switches the map when the exits show another one, stores what it saw in the
// Engine's RaidIntel, logs every handled request and broadcasts "compass-state".

#include "engine/engine.h"
#include "engine/event_sink.h"
#include "model/raid_intel.h"
#include "raid_reader/exit_rows.h"
#include "raid_reader/reader_status.h"
#include "raid_reader/screen_reader.h"
#include "runtime/raid_reader_slot.h"
#include "settings_store/steps.h"
#include "shell/app.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace raid_reader {

using runtime::RaidReaderSlot;
using runtime::RaidReadRequest;

// Creates an empty slot and starts one reader thread on it (never joined); the caller hands
// requests over through the slot. "compass-state" goes out through `sink`.
std::shared_ptr<RaidReaderSlot> start(
    shell::AppHandle app, engine::Shared engine, std::shared_ptr<engine::EventSink> sink);

// The thread body; never returns.
[[noreturn]] void run(shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot,
    std::shared_ptr<engine::EventSink> sink);

// Updates the Engine's intel from one reading: a new map or side starts afresh, a timer that
// jumped up by more than two minutes (a new raid) clears the exits, and a visible panel with
// matched exits replaces them.
void apply_reading(model::RaidIntel& intel, const ReaderStatus& reading, std::string_view map_id,
    std::string_view character, std::uint64_t at);

// What the reader reaches outside itself; tests put their own pieces in.
struct ReaderHost {
    engine::EventSink* sink = nullptr;
    std::function<void(const base::json::Value& event)> log;
    settings_store::Place settings_place;
    // The thread's image-decoding set-up, attempted once per reader.
    std::function<Result<void>()> initialize;
    // Called on every new working state (tests give it their own OCR sessions).
    std::function<void(ReaderState&)> prepare_state;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
    // A wait this long without a request releases the working state.
    std::chrono::milliseconds idle_release = std::chrono::minutes(2);
};

// One reader's loop, a request at a time, so that tests can drive it on their own thread.
class Reader {
public:
    Reader(ReaderHost host, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot);

    // Waits for a request (releasing the working state after an idle wait) and handles it.
    void handle_next();
    // Handles `request` as if just taken from the slot.
    void handle(RaidReadRequest request);

    bool has_state() const { return m_state != nullptr; }

private:
    struct Checked;
    std::optional<Checked> check(const RaidReadRequest& request);
    bool ensure_state(const RaidReadRequest& request);
    void apply(const RaidReadRequest& request, ReaderStatus reading,
        const std::optional<DetectedMap>& detected, const std::vector<MapExits>& candidates);

    ReaderHost m_host;
    engine::Shared m_engine;
    std::shared_ptr<RaidReaderSlot> m_slot;
    std::unique_ptr<ReaderState> m_state;
    std::optional<Result<void>> m_initialized;
    std::optional<Clock::time_point> m_failed_start;
};

inline constexpr std::string_view kReaderStartFailed = "Image reader could not start";

}
