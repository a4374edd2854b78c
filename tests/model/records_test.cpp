#include "model/position.h"
#include "model/quests.h"
#include "model/styles.h"

#include <gtest/gtest.h>

#include <string>

namespace json = base::json;
using namespace model;

namespace {

// What reading gives, written out again as text; or the error text.
template <class T> std::string through_text(std::string_view input)
{
    auto result = json::from_text<T>(input);
    return result ? json::to_text(*result) : "error: " + result.error();
}

template <class T> std::string through_value(std::string_view input)
{
    auto value = json::parse(input);
    if (!value)
        return "no value: " + value.error();
    auto result = json::from_value<T>(*value);
    return result ? json::to_text(*result) : "error: " + result.error();
}

struct RecordCase {
    const char* why;
    const char* input;
    const char* text; // from JSON text
    const char* value; // from the parsed value; nullptr: the same as text without a position
};

template <class T> void check(const RecordCase& c)
{
    EXPECT_EQ(through_text<T>(c.input), c.text) << c.why;
    std::string expected = c.value ? c.value : c.text;
    if (!c.value) {
        if (auto at = expected.find(" at line "); at != std::string::npos)
            expected.erase(at);
    }
    EXPECT_EQ(through_value<T>(c.input), expected) << c.why;
}

constexpr const char* kDefaultRoute
    = R"({"color":"#d9bf7f","width":2.0,"dash":6.0,"speed":24.0,"animated":true})";

}

TEST(Styles, RouteStyleAndNotificationSwitches)
{
    const RecordCase route[] = {
        { "empty object gives the preset", "{}", kDefaultRoute, nullptr },
        { "absent width gives 2", R"({"color":"#000000"})",
            R"({"color":"#000000","width":2.0,"dash":6.0,"speed":24.0,"animated":true})", nullptr },
        { "null width fails", R"({"width":null})",
            "error: invalid type: null, expected f64 at line 1 column 13", nullptr },
        { "a number given as a string", R"({"dash":"6"})",
            R"(error: invalid type: string "6", expected f64 at line 1 column 11)", nullptr },
        { "wrong type for the record", "5",
            "error: invalid type: integer `5`, expected struct RouteStyle at line 1 column 1", nullptr },
    };
    for (const auto& c : route)
        check<RouteStyle>(c);

    const RecordCase switches[] = {
        { "empty object: all on", "{}", R"({"joinRequests":true,"chatMessages":true,"sound":true})",
            nullptr },
        { "a switch given as 1", R"({"sound":1})",
            "error: invalid type: integer `1`, expected a boolean at line 1 column 10", nullptr },
        { "null fails", R"({"sound":null})",
            "error: invalid type: null, expected a boolean at line 1 column 13", nullptr },
    };
    for (const auto& c : switches)
        check<NotificationSettings>(c);
}

TEST(Styles, MarkerStylesAndPins)
{
    const RecordCase styles[] = {
        { "empty object names the first missing field", "{}",
            "error: missing field `color` at line 1 column 2", nullptr },
        { "without icon", R"({"color":"#000000","size":1,"shape":"s"})",
            "error: missing field `icon` at line 1 column 40", nullptr },
        { "without size and icon", R"({"color":"#000000","shape":"s"})",
            "error: missing field `size` at line 1 column 31", nullptr },
        { "showName false is written first",
            R"({"icon":"i","shape":"s","size":1,"color":"#000000","showName":false})",
            R"({"showName":false,"color":"#000000","size":1.0,"shape":"s","icon":"i"})", nullptr },
        { "showName null is unset and not written",
            R"({"showName":null,"color":"#000000","size":1,"shape":"s","icon":"i"})",
            R"({"color":"#000000","size":1.0,"shape":"s","icon":"i"})", nullptr },
        { "color twice fails even with equal values",
            R"({"color":"#000000","color":"#000000","size":1,"shape":"s","icon":"i"})",
            "error: duplicate field `color` at line 1 column 27",
            R"({"color":"#000000","size":1.0,"shape":"s","icon":"i"})" },
    };
    for (const auto& c : styles)
        check<MarkerStyle>(c);

    const RecordCase pins[] = {
        { "empty object", "{}", "error: missing field `id` at line 1 column 2", nullptr },
        { "bare pin: floor null, no optional numbers, no style",
            R"({"id":"p","mapId":"woods","name":"n","x":120,"z":-3.5})",
            R"({"id":"p","mapId":"woods","name":"n","x":120.0,"z":-3.5,"floor":null})", nullptr },
        { "full pin keeps z before y",
            R"({"style":{"color":"#000000","size":1,"shape":"s","icon":"i"},"floor":"f","maxY":3,"minY":1,"y":2,)"
            R"("z":0,"x":0,"name":"n","mapId":"m","id":"p"})",
            R"({"id":"p","mapId":"m","name":"n","x":0.0,"z":0.0,"y":2.0,"minY":1.0,"maxY":3.0,"floor":"f",)"
            R"("style":{"color":"#000000","size":1.0,"shape":"s","icon":"i"}})",
            nullptr },
        { "style null is no style", R"({"id":"p","mapId":"m","name":"n","x":0,"z":0,"style":null})",
            R"({"id":"p","mapId":"m","name":"n","x":0.0,"z":0.0,"floor":null})", nullptr },
        { "a bad style names its record", R"({"id":"p","mapId":"m","name":"n","x":0,"z":0,"style":5})",
            "error: invalid type: integer `5`, expected struct MarkerStyle at line 1 column 54", nullptr },
        { "keys differing in case are skipped",
            R"({"id":"p","mapId":"m","name":"n","x":0,"z":0,"Y":4,"ID":"q"})",
            R"({"id":"p","mapId":"m","name":"n","x":0.0,"z":0.0,"floor":null})", nullptr },
    };
    for (const auto& c : pins)
        check<UserPin>(c);

    const RecordCase lists[] = {
        { "one pin without a name fails the list",
            R"([{"id":"p","mapId":"m","name":"n","x":0,"z":0},{"id":"q","mapId":"m","x":0,"z":0}])",
            "error: missing field `name` at line 1 column 81", nullptr },
        { "null is no list", "null", "error: invalid type: null, expected a sequence at line 1 column 4",
            nullptr },
    };
    for (const auto& c : lists)
        check<std::vector<UserPin>>(c);

    const RecordCase maps[] = {
        { "names in byte order, a doubled name keeps the later style",
            R"({"b":{"color":"#000000","size":1,"shape":"s","icon":"i"},"B":{"color":"#000000","size":2,"shape":"s","icon":"i"},)"
            R"("a":{"color":"#000000","size":3,"shape":"s","icon":"i"},"b":{"color":"#000000","size":4,"shape":"s","icon":"i"}})",
            R"({"B":{"color":"#000000","size":2.0,"shape":"s","icon":"i"},"a":{"color":"#000000","size":3.0,"shape":"s",)"
            R"("icon":"i"},"b":{"color":"#000000","size":4.0,"shape":"s","icon":"i"}})",
            nullptr },
        { "null is no map", "null", "error: invalid type: null, expected a map at line 1 column 4", nullptr },
    };
    for (const auto& c : maps)
        check<MarkerStyles>(c);
}

TEST(Quests, ReadingAndWriting)
{
    constexpr const char* empty
        = R"({"amounts":{},"locations":{},"hiddenShared":[],"route":null,"logSync":false,)"
          R"("sources":{},"activeByMode":{},"active":[],"shared":[],"completed":[],)"
          R"("trackedObjective":null,"trackedLocation":null})";
    const RecordCase cases[] = {
        { "empty object", "{}", empty, nullptr },
        { "empty array", "[]", empty, nullptr },
        { "the built-in defaults' form",
            R"({"active":[],"shared":[],"completed":[],"trackedObjective":null,"trackedLocation":null})",
            empty, nullptr },
        { "route null", R"({"route":null})", empty, nullptr },
        { "route without pointIds", R"({"route":{"mapId":"m","mode":"pve"}})",
            "error: missing field `pointIds` at line 1 column 35", nullptr },
        { "route without mode and pointIds", R"({"route":{"mapId":"m"}})",
            "error: missing field `mode` at line 1 column 22", nullptr },
        { "route as two texts", R"({"route":["m","pve"]})",
            "error: invalid length 2, expected struct QuestRoute with 3 elements at line 1 column 20",
            nullptr },
        { "route as four elements", R"({"route":["m","pve",[],1]})",
            "error: trailing characters at line 1 column 24",
            "error: invalid length 4, expected fewer elements in array" },
        { "route as a string", R"({"route":"m"})",
            R"(error: invalid type: string "m", expected struct QuestRoute at line 1 column 12)", nullptr },
        { "amounts 3", R"({"amounts":{"k":3}})",
            R"({"amounts":{"k":3},"locations":{},"hiddenShared":[],"route":null,"logSync":false,"sources":{},)"
            R"("activeByMode":{},"active":[],"shared":[],"completed":[],"trackedObjective":null,"trackedLocation":null})",
            nullptr },
        { "amounts 3.0", R"({"amounts":{"k":3.0}})",
            "error: invalid type: floating point `3.0`, expected u32 at line 1 column 19", nullptr },
        { "amounts -1", R"({"amounts":{"k":-1}})",
            "error: invalid value: integer `-1`, expected u32 at line 1 column 18", nullptr },
        { "amounts beyond u32", R"({"amounts":{"k":4294967296}})",
            "error: invalid value: integer `4294967296`, expected u32 at line 1 column 26", nullptr },
        { "logSync null", R"({"logSync":null})",
            "error: invalid type: null, expected a boolean at line 1 column 15", nullptr },
        { "active null", R"({"active":null})",
            "error: invalid type: null, expected a sequence at line 1 column 14", nullptr },
        { "active holds a number", R"({"active":[1]})",
            "error: invalid type: integer `1`, expected a string at line 1 column 12", nullptr },
        { "activeByMode as an array", R"({"activeByMode":[]})",
            "error: invalid type: sequence, expected a map at line 1 column 17", nullptr },
        { "active twice", R"({"active":[],"active":[]})",
            "error: duplicate field `active` at line 1 column 22", empty },
        { "unknown and wrongly cased keys vanish", R"({"quests":{},"Active":["x"]})", empty, nullptr },
        { "thirteen elements", "[{},{},[],null,false,{},{},[],[],[],null,null,null]",
            "error: trailing characters at line 1 column 47",
            "error: invalid length 13, expected fewer elements in array" },
    };
    for (const auto& c : cases)
        check<QuestProgress>(c);

    const RecordCase sources[] = {
        { "empty object", "{}", R"({"kind":"","profile":null,"eventAt":null,"status":null,"resetAt":null})",
            nullptr },
        { "manualAdded false first, status 12", R"({"status":12,"kind":"manual","manualAdded":false})",
            R"({"manualAdded":false,"kind":"manual","profile":null,"eventAt":null,"status":12,"resetAt":null})",
            nullptr },
        { "status as a string", R"({"status":"12"})",
            R"(error: invalid type: string "12", expected u64 at line 1 column 14)", nullptr },
        { "kind null", R"({"kind":null})", "error: invalid type: null, expected a string at line 1 column 12",
            nullptr },
        { "short array", R"([true,"automatic"])",
            R"({"manualAdded":true,"kind":"automatic","profile":null,"eventAt":null,"status":null,"resetAt":null})",
            nullptr },
    };
    for (const auto& c : sources)
        check<QuestSource>(c);
}

TEST(Quests, SourcesInByteOrderAndTheLaterOfADoubledName)
{
    auto progress
        = QuestProgress::from_text(R"({"sources":{"b":{"kind":"x"},"B":{},"a":{},"b":{"kind":"y"}}})");
    ASSERT_TRUE(progress) << progress.error();
    std::string out;
    json::Writer w(out);
    w.begin_object();
    QuestProgress::serialize(w, *progress);
    w.end_object();
    EXPECT_NE(out.find(R"("sources":{"B":{"kind":"",)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(},"b":{"kind":"y",)"), std::string::npos) << out;
    EXPECT_EQ(out.rfind(R"({"quests":{"amounts")", 0), 0u) << out;
}

TEST(Quests, Equality)
{
    QuestProgress a;
    a.active = { "q1", "q2" };
    a.amounts = { { "x", 1 }, { "y", 2 } };
    a.sources["q1"] = { std::nullopt, "manual" };
    QuestProgress b = a;
    EXPECT_EQ(a, b);

    auto reordered = QuestProgress::from_text(
        R"({"amounts":{"y":2,"x":1},"active":["q1","q2"],"sources":{"q1":{"kind":"manual"}}})");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, a) << "the order members were given in does not matter";

    b.active = { "q2", "q1" };
    EXPECT_NE(a, b) << "list order matters";
    b = a;
    b.sources["q1"].manualAdded = false;
    EXPECT_NE(a, b) << "unset differs from false";

    QuestRoute route { "m", "pve", { "p1", "p2" } };
    QuestRoute swapped { "m", "pve", { "p2", "p1" } };
    EXPECT_TRUE(route.eq(route));
    EXPECT_FALSE(route.eq(swapped));
}

TEST(PositionRecord, ReadsAndWrites)
{
    const RecordCase cases[] = {
        { "full", R"({"x":1,"y":2.5,"z":-3,"heading":90,"observedAt":1700000000000,"filename":"f.png"})",
            R"({"x":1.0,"y":2.5,"z":-3.0,"heading":90.0,"observedAt":1700000000000,"filename":"f.png"})",
            nullptr },
        { "no heading", R"({"x":1,"y":2,"z":3,"observedAt":5,"filename":"f"})",
            R"({"x":1.0,"y":2.0,"z":3.0,"heading":null,"observedAt":5,"filename":"f"})", nullptr },
        { "heading null reads like an absent one",
            R"({"x":1,"y":2,"z":3,"heading":null,"observedAt":5,"filename":"f"})",
            R"({"x":1.0,"y":2.0,"z":3.0,"heading":null,"observedAt":5,"filename":"f"})", nullptr },
        { "without observedAt", R"({"x":1,"y":2,"z":3,"filename":"f"})",
            "error: missing field `observedAt` at line 1 column 34", nullptr },
        { "a short array", R"([1,2,3,null,5])",
            "error: invalid length 5, expected struct Position with 6 elements at line 1 column 14",
            nullptr },
        { "a long array", R"([1,2,3,null,5,"f",7])", "error: trailing characters at line 1 column 19",
            "error: invalid length 7, expected fewer elements in array" },
        { "a string", R"("here")",
            R"(error: invalid type: string "here", expected struct Position at line 1 column 6)", nullptr },
    };
    for (const auto& c : cases)
        check<Position>(c);

    std::string out;
    json::Writer w(out);
    w.begin_object();
    Position::serialize(w, std::nullopt);
    Position::serialize(w, Position { 1.0, std::nan(""), 3.0, std::nullopt, 5, "f" });
    w.end_object();
    EXPECT_EQ(out,
        R"({"position":null,"position":{"x":1.0,"y":null,"z":3.0,"heading":null,"observedAt":5,"filename":"f"}})");

    json::TextInput in("  null");
    auto none = Position::from_value(in);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}
