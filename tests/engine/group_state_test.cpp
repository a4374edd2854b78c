#include "engine/fixtures.h"
#include "engine/group_state.h"
#include "engine/start.h"
#include "platform/fake_desktop.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

namespace {

using base::json::Value;
using engine_test::small_map;

Value member(std::string name)
{
    return { { "name", std::move(name) },
        { "position", { { "x", 1.0 }, { "y", 2.0 }, { "z", 3.0 }, { "observedAt", 1700000000000ull } } } };
}

Value pin(std::string id, std::string map_id, double x, double z)
{
    return { { "id", std::move(id) }, { "mapId", std::move(map_id) }, { "name", "Stash" }, { "x", x },
        { "z", z } };
}

Value state(std::size_t members, std::size_t pins)
{
    Value v = { { "members", Value::array() }, { "pins", Value::array() }, { "status", "connected" } };
    for (std::size_t i = 0; i < members; ++i)
        v["members"].push_back(member("player-" + std::to_string(i)));
    for (std::size_t i = 0; i < pins; ++i)
        v["pins"].push_back(pin("pin-" + std::to_string(i), "woods", 0.0, 0.0));
    return v;
}

engine::Shared shared_engine()
{
    platform::FakeDesktop desktop;
    model::Settings settings = model::Settings::make_default();
    settings.pins = { model::UserPin { "own", "woods", "Own pin", 5.0, 5.0 } };
    return engine::share(
        engine::make_engine(settings, { small_map("woods"), small_map("customs") }, desktop));
}

TEST(PinsAndPosition, Table)
{
    struct Row {
        const char* why;
        std::function<Value()> group;
        bool sound;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        { "8 members and 100 pins", [] { return state(8, 100); }, true },
        { "an empty group", [] { return state(0, 0); }, true },
        { "9 members", [] { return state(9, 0); }, false },
        { "101 pins", [] { return state(0, 101); }, false },
        { "not an object", [] { return Value::array(); }, false },
        { "members missing",
            [] {
                Value v = state(1, 0);
                v.erase("members");
                return v;
            },
            false },
        { "pins not an array",
            [] {
                Value v = state(1, 0);
                v["pins"] = Value::object();
                return v;
            },
            false },
        { "a name of 24 characters",
            [] {
                Value v = state(0, 0);
                v["members"].push_back(member(std::string(24, 'a')));
                return v;
            },
            true },
        { "a name of 25 characters",
            [] {
                Value v = state(0, 0);
                v["members"].push_back(member(std::string(25, 'a')));
                return v;
            },
            false },
        { "24 characters of two bytes each",
            [] {
                Value v = state(0, 0);
                std::string name;
                for (int i = 0; i < 24; ++i)
                    name += "\xc3\xa9";
                v["members"].push_back(member(name));
                return v;
            },
            true },
        { "an empty name",
            [] {
                Value v = state(0, 0);
                v["members"].push_back(member(""));
                return v;
            },
            true },
        { "a member without a name",
            [] {
                Value v = state(0, 0);
                v["members"].push_back(Value { { "id", "x" } });
                return v;
            },
            false },
        { "a name that is no text",
            [] {
                Value v = state(0, 0);
                v["members"].push_back(Value { { "name", 7 } });
                return v;
            },
            false },
        { "a member that is no object",
            [] {
                Value v = state(0, 0);
                v["members"].push_back("player");
                return v;
            },
            false },
        { "a member without a position",
            [] {
                Value v = state(0, 0);
                v["members"].push_back(Value { { "name", "a" } });
                return v;
            },
            true },
        { "a null position",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"] = nullptr;
                return v;
            },
            true },
        { "x at 1e15",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"]["x"] = 1e15;
                return v;
            },
            true },
        { "x at -1e15",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"]["x"] = -1e15;
                return v;
            },
            true },
        { "x at 1.5e15",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"]["x"] = 1.5e15;
                return v;
            },
            false },
        { "an infinite z",
            [inf] {
                Value v = state(1, 0);
                v["members"][0]["position"]["z"] = inf;
                return v;
            },
            false },
        { "observedAt missing",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"].erase("observedAt");
                return v;
            },
            false },
        { "y as a text",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"]["y"] = "2";
                return v;
            },
            false },
        { "a position that is no object",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"] = Value::array({ 1, 2, 3 });
                return v;
            },
            false },
        { "a null heading",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"]["heading"] = nullptr;
                return v;
            },
            true },
        { "a heading beyond 1e15 is only checked for finiteness",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"]["heading"] = 1e20;
                return v;
            },
            true },
        { "a heading as a text",
            [] {
                Value v = state(1, 0);
                v["members"][0]["position"]["heading"] = "north";
                return v;
            },
            false },
        { "a pin on the bounds edge",
            [] {
                Value v = state(0, 0);
                v["pins"].push_back(pin("edge", "woods", 100.0, -50.0));
                return v;
            },
            true },
        { "a pin just outside",
            [] {
                Value v = state(0, 0);
                v["pins"].push_back(pin("out", "woods", 100.001, 0.0));
                return v;
            },
            false },
        { "a pin on no catalogue map",
            [] {
                Value v = state(0, 0);
                v["pins"].push_back(pin("far", "interchange", 0.0, 0.0));
                return v;
            },
            false },
        { "a pin whose map id differs in case",
            [] {
                Value v = state(0, 0);
                v["pins"].push_back(pin("case", "Woods", 0.0, 0.0));
                return v;
            },
            false },
        { "a pin that does not read",
            [] {
                Value v = state(0, 0);
                v["pins"].push_back(Value { { "id", "p" } });
                return v;
            },
            false },
        { "a pin the settings validation refuses",
            [] {
                Value v = state(0, 0);
                v["pins"].push_back(pin("", "woods", 0.0, 0.0));
                return v;
            },
            false },
    };
    auto engine = shared_engine();
    const model::Settings before = (*engine->lock())->settings;
    for (const auto& row : rows) {
        auto answer = engine::pins_and_position(row.group(), engine);
        if (row.sound)
            EXPECT_TRUE(answer) << row.why << ": " << answer.error();
        else
            EXPECT_EQ(answer, std::unexpected(std::string("group.unavailable"))) << row.why;
    }
    EXPECT_EQ((*engine->lock())->settings, before) << "the Engine's settings are never changed";
}

TEST(PinsAndPosition, APoisonedEngineLockRefuses)
{
    auto engine = shared_engine();
    EXPECT_TRUE(engine::pins_and_position(state(1, 1), engine));
    try {
        auto locked = engine->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(
        engine::pins_and_position(state(1, 1), engine), std::unexpected(std::string("group.unavailable")));
}

}
