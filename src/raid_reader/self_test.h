#pragma once

// The raid reader's round trip of the self-test run: a reader of its own reads a known
// screenshot (10 exits and 1,154 s left on "customs" for a "pmc"), and the result must arrive in
// the Engine within 5 s. The Engine's settings, intel, running flag and revision are put back
// afterwards.

#include "engine/engine.h"
#include "engine/event_sink.h"
#include "runtime/raid_reader_slot.h"
#include "settings_store/steps.h"
#include "shell/app.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace raid_reader {

inline constexpr std::string_view kRoundTripFailed = "Screenshot worker roundtrip failed";

struct SelfTestHost {
    // Starts a reader of the test's own and answers its slot.
    std::function<std::shared_ptr<runtime::RaidReaderSlot>()> start_reader;
    settings_store::Place settings_place;
    std::chrono::milliseconds poll = std::chrono::milliseconds(20);
    std::chrono::milliseconds limit = std::chrono::seconds(5);
};

Result<void> self_test(const SelfTestHost& host, const engine::Shared& engine, std::string_view image_path);

// The same with a new reader thread of the application, whose readings reach `sink` as the
// application's own reader's do.
Result<void> self_test(const shell::AppHandle& app, const engine::Shared& engine,
    std::shared_ptr<engine::EventSink> sink, std::string_view image_path);

}
