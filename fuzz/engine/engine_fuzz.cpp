// Arbitrary bytes as the two outside documents the Engine takes in: the update resume record
// (whatever reads writes out and reads back equal) and a group state from the group server (the
// check answers without crashing and leaves the Engine's settings alone).

#include "engine/group_state.h"
#include "engine/map_catalog.h"
#include "engine/resume.h"
#include "engine/start.h"
#include "platform/fake_desktop.h"

#include <cstdint>
#include <cstdlib>

namespace json = base::json;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

const engine::Shared& shared_engine()
{
    static const engine::Shared shared = [] {
        platform::FakeDesktop desktop;
        auto maps = engine::load_map_catalog();
        check(maps.has_value());
        return engine::share(engine::make_engine(model::Settings::make_default(), *maps, desktop));
    }();
    return shared;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto record = engine::Resume::from_text(text)) {
        std::string written = engine::Resume::to_text(*record);
        auto back = engine::Resume::from_text(written);
        check(back && *back == *record && engine::Resume::to_text(*back) == written);
    }
    if (auto value = json::parse(text)) {
        const auto& shared = shared_engine();
        const model::Settings before = (*shared->lock())->settings;
        auto verdict = engine::pins_and_position(*value, shared);
        check(verdict || verdict.error() == "group.unavailable");
        check((*shared->lock())->settings == before);
    }
    return 0;
}
