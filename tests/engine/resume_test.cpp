#include "engine/resume.h"
#include "support/json_text.h"
#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

using engine::Resume;

Resume sample()
{
    Resume r;
    r.version = "0.10.128";
    r.saved_at = 1'760'000'000'000;
    r.map_id = "customs";
    r.folder = "/home/player/Screenshots";
    r.character = "pmc";
    r.game_mode = "pve";
    r.running = true;
    r.paused = false;
    r.resume_pending = true;
    r.raid.mapId = "customs";
    r.raid.character = "pmc";
    r.raid.remainingSeconds = 1800;
    r.raid.entries = { { "customs-0c99b6e8e1c7", "closed" } };
    r.position = model::Position { 1.0, 2.0, 3.0, std::nullopt, 5,
        "2026-01-01[12-00]_1.0, 2.0, 3.0_0.0, 0.0, 0.0, 1.0_0.00 (0).png" };
    r.captures = 3;
    r.test_started_at = 9;
    r.tactical_open = true;
    r.group = { { "members", base::json::Value::array() }, { "pins", base::json::Value::array() } };
    return r;
}

TEST(ResumeRecord, WritesTheInstallersKeyOrderAndReadsItBack)
{
    const Resume r = sample();
    const std::string text = Resume::to_text(r);
    EXPECT_EQ(
        text.rfind(R"({"schema":1,"version":"0.10.128","saved_at":1760000000000,"map_id":"customs",)", 0),
        0u);
    EXPECT_NE(text.find(R"("resume_pending":true,"position":{"x":1.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"(,"raid":{"mapId":"customs",)"), std::string::npos);
    EXPECT_NE(text.find(R"("tactical_open":true,"group":{"members":[],"pins":[]}})"), std::string::npos);
    auto back = Resume::from_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
}

TEST(ResumeRecord, ReadingRules)
{
    auto value = base::json::parse(Resume::to_text(sample()));
    ASSERT_TRUE(value);
    auto with = [&](auto change) {
        base::json::Value v = *value;
        change(v);
        return base::json::to_text(v);
    };
    struct Row {
        const char* why;
        std::string text;
        bool reads;
        const char* error_start = "";
    };
    const Row rows[] = {
        { "members in byte order of their keys", base::json::to_text(*value), true },
        { "surrounding white space", "\n " + base::json::to_text(*value) + " \t\r\n", true },
        { "an unknown member", with([](auto& v) {
             v["channel"] = { 1, 2 };
         }),
            true },
        { "position absent", with([](auto& v) { v.erase("position"); }), true },
        { "position null", with([](auto& v) { v["position"] = nullptr; }), true },
        { "group null", with([](auto& v) { v["group"] = nullptr; }), true },
        { "group absent", with([](auto& v) { v.erase("group"); }), false, "missing field `group`" },
        { "raid absent", with([](auto& v) { v.erase("raid"); }), false, "missing field `raid`" },
        { "running of the wrong type", with([](auto& v) { v["running"] = 1; }), false,
            "invalid type: integer `1`" },
        { "raid null", with([](auto& v) { v["raid"] = nullptr; }), false, "invalid type: null" },
        { "a negative capture count", with([](auto& v) { v["captures"] = -1; }), false, "invalid value" },
        { "running given twice", R"({"running":true,"running":false})", false, "duplicate field `running`" },
        { "trailing characters", base::json::to_text(*value) + "{}", false, "trailing characters" },
        { "empty", "", false, "EOF while parsing" },
        { "a text instead of a record", R"("resume")", false,
            "invalid type: string \"resume\", expected struct Resume" },
    };
    for (const auto& row : rows) {
        auto read = Resume::from_text(row.text);
        EXPECT_EQ(read.has_value(), row.reads) << row.why;
        if (!read) {
            EXPECT_EQ(read.error().rfind(row.error_start, 0), 0u) << row.why << ": " << read.error();
        }
    }
    auto without_position = Resume::from_text(with([](auto& v) { v.erase("position"); }));
    ASSERT_TRUE(without_position);
    EXPECT_FALSE(without_position->position);
}

TEST(ResumeRecord, ArrayFormHoldsTheValuesInDeclaredOrder)
{
    const Resume r = sample();
    std::string raid = base::json::to_text(r.raid);
    std::string position = base::json::to_text(r.position);
    std::string text
        = R"([1,"0.10.128",1760000000000,"customs","/home/player/Screenshots","pmc","pve",true,false,true,)"
        + raid + "," + position + R"(,3,false,9,true,{"members":[],"pins":[]}])";
    auto read = Resume::from_text(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, r);

    auto short_array = Resume::from_text(R"([1,"0.10.128"])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().rfind("invalid length 2, expected struct Resume with 17 elements", 0), 0u)
        << short_array.error();
}

TEST(ResumeRecord, ARecordOfManyTinyValuesIsRefusedWithinABoundOfMemory)
{
    const Resume r = sample();
    std::string raid = base::json::to_text(r.raid);
    std::string head
        = R"([1,"0.10.128",1760000000000,"customs","/home/player/Screenshots","pmc","pve",true,false,true,)"
        + raid + ",null,3,false,9,true,";
    const std::pair<const char*, std::string> cases[] = {
        { "a group of empty arrays", head + "[" + test_support::repeated("[]", 1'000'000) + "]]" },
        { "a group of members",
            head + "{" +
                [] {
                    std::string members;
                    for (int i = 0; i < 300'000; ++i)
                        members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
                    return members;
                }()
                + "}]" },
    };
    for (const auto& [why, text] : cases) {
        test_support::PeakMemory window;
        auto read = Resume::from_text(text);
        auto peak = window.peak();
        EXPECT_LE(peak, 16 * test_support::MiB) << why;
        ASSERT_FALSE(read) << why;
        EXPECT_NE(read.error().find("too many elements"), std::string::npos) << why << ": " << read.error();
    }
}

TEST(ResumeRecord, PathLiesInTheRoamingDataFolder)
{
    test_support::TempFolder temp;
    test_support::ScopedEnvironment config("XDG_CONFIG_HOME", temp.path().string());
    EXPECT_EQ(engine::resume_path(), temp / "local.tollenbrook.desktop" / "update-resume.bin");
    test_support::ScopedEnvironment no_config("XDG_CONFIG_HOME", std::nullopt);
    test_support::ScopedEnvironment no_home("HOME", std::nullopt);
    EXPECT_EQ(engine::resume_path(), std::unexpected(std::string("update.failed")));
}

}
