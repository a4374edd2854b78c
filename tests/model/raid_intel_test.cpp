#include "model/raid_intel.h"

#include <gtest/gtest.h>

namespace {

using model::RaidIntel;

Result<RaidIntel> read_intel(std::string_view text) { return base::json::from_text<RaidIntel>(text); }

std::string written(const RaidIntel& intel)
{
    std::string out;
    base::json::Writer w(out);
    w.begin_object();
    RaidIntel::serialize(w, intel);
    w.end_object();
    return out;
}

TEST(RaidIntel, TheEmptyValueIsWrittenWithEveryKeyAndReadsBack)
{
    EXPECT_EQ(written(RaidIntel {}),
        R"({"raid":{"mapId":"","character":"","listSeenAt":0,"listVisible":false,)"
        R"("remainingSeconds":null,"timerSeenAt":0,"entries":[]}})");
    auto back = read_intel(
        R"({"mapId":"","character":"","listSeenAt":0,"listVisible":false,"timerSeenAt":0,"entries":[]})");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, RaidIntel {});
}

TEST(RaidIntel, ReadingRules)
{
    const std::string tail = R"(,"timerSeenAt":2,"entries":[{"id":"e1","status":"listed","x":[{}]}]})";
    const std::string head = R"({"mapId":"customs","character":"pmc","listSeenAt":1,"listVisible":true)";
    struct Row {
        const char* why;
        std::string text;
        const char* error; // empty: reads
    };
    const Row rows[] = {
        { "remainingSeconds absent", head + tail, "" },
        { "remainingSeconds null", head + R"(,"remainingSeconds":null)" + tail, "" },
        { "the largest 32-bit remaining time", head + R"(,"remainingSeconds":4294967295)" + tail, "" },
        { "a remaining time beyond 32 bits", head + R"(,"remainingSeconds":4294967296)" + tail,
            "invalid value: integer `4294967296`, expected u32" },
        { "unknown keys of any shape", R"({"z":{"a":[1,null]},)" + head.substr(1) + tail, "" },
        { "a negative listSeenAt", R"({"mapId":"a","character":"b","listSeenAt":-1})",
            "invalid value: integer `-1`" },
        { "a fractional listSeenAt", R"({"mapId":"a","character":"b","listSeenAt":1.5})",
            "invalid type: floating point `1.5`" },
        { "timerSeenAt missing", head + R"(,"entries":[]})", "missing field `timerSeenAt`" },
        { "mapId given twice", R"({"mapId":"a","mapId":"b"})", "duplicate field `mapId`" },
        { "the array form", R"(["customs","pmc",1,true,null,2,[["e1","listed"]]])", "" },
        { "a short array", R"(["customs","pmc",1])",
            "invalid length 3, expected struct RaidIntel with 7 elements" },
        { "a short exit array", R"(["customs","pmc",1,true,null,2,[["e1"]]])",
            "invalid length 1, expected struct RaidExit with 2 elements" },
        { "an exit without status", head + R"(,"timerSeenAt":2,"entries":[{"id":"e1"}]})",
            "missing field `status`" },
        { "a text for the record", R"("raid")", "invalid type: string \"raid\", expected struct RaidIntel" },
        { "a number for an exit", head + R"(,"timerSeenAt":2,"entries":[3]})",
            "invalid type: integer `3`, expected struct RaidExit" },
    };
    for (const auto& row : rows) {
        auto intel = read_intel(row.text);
        if (*row.error == '\0') {
            EXPECT_TRUE(intel) << row.why << ": " << intel.error();
        } else {
            ASSERT_FALSE(intel) << row.why;
            EXPECT_EQ(intel.error().rfind(row.error, 0), 0u) << row.why << ": " << intel.error();
        }
    }
}

TEST(RaidIntel, AFullValueRoundTripsThroughTheWriterAndTheValueReader)
{
    RaidIntel intel { "customs", "scav", 1700000000000, true, 1234, 1700000000500,
        { { "customs-1", "listed" }, { "customs-2", "closed" } } };
    std::string text = base::json::to_text(intel);
    EXPECT_EQ(text,
        R"({"mapId":"customs","character":"scav","listSeenAt":1700000000000,"listVisible":true,)"
        R"("remainingSeconds":1234,"timerSeenAt":1700000000500,"entries":[{"id":"customs-1",)"
        R"("status":"listed"},{"id":"customs-2","status":"closed"}]})");
    auto value = base::json::parse(text);
    ASSERT_TRUE(value);
    base::json::ValueInput in(*value);
    auto back = RaidIntel::deserialize(in);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, intel);
}

}
