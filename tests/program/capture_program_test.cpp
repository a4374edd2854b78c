// Raid tracking on a private X server: the real program with its X11 desktop and the headless
// shell, and the fake game, which writes a screenshot whenever its capture key reaches it.

#include "program_fixture.h"
#include "x_windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class CaptureProgram : public main_test::ProgramOnDisplay {
protected:
    void SetUp() override
    {
        ProgramOnDisplay::SetUp();
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(shots);
        start_game({ "--screenshots", shots.string() });
        start_program();
    }

    // The next "compass-state" to "main" that satisfies `wanted`, within `limit`.
    Json wait_for_state(const std::function<bool(const Json&)>& wanted, std::chrono::seconds limit = 60s)
    {
        return program->wait_for_event("main", "compass-state", wanted, limit);
    }

    // The console's view of a window once `wanted` holds for it (at most a minute). The view is
    // the shell's own, which tells nobody when it changes, so it is asked for every few
    // milliseconds.
    Json wait_for_window(const std::string& label, const std::function<bool(const Json&)>& wanted)
    {
        Json window;
        auto deadline = std::chrono::steady_clock::now() + main_test::kProgramWait;
        while (std::chrono::steady_clock::now() < deadline) {
            program->send("window " + label);
            window = Json::parse(program->read_line(), nullptr, false);
            if (wanted(window))
                return window;
            std::this_thread::sleep_for(10ms);
        }
        return window;
    }

    Json save(Json settings, const Json& changes)
    {
        Json fields = Json::array();
        for (const auto& [field, value] : changes.items()) {
            settings[field] = value;
            fields.push_back(field);
        }
        auto answer = program->invoke(
            "main", "save_settings", Json { { "settings", settings }, { "fields", fields } }.dump());
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        return answer["ok"]["settings"];
    }

    std::filesystem::path shots = installation.temp / "shots";
};

TEST_F(CaptureProgram, TheCaptureKeyIsPressedOnScheduleAndThePauseAndMKeysAndTheOverlayFollowTheGame)
{
    auto snapshot = program->invoke("main", "get_snapshot", "{}");
    ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump() << program->errors();
    save(snapshot["ok"]["settings"],
        { { "folder", shots.string() }, { "intervalSeconds", 0.5 }, { "overlayDisplay", "game" },
            { "overlayX", 10 }, { "overlayY", 20 }, { "showTeam", false } });
    auto started = program->invoke("main", "set_running", R"({"running":true})");
    ASSERT_TRUE(started.contains("ok")) << started.dump() << program->errors();

    // Presses every half second, and each screenshot the game writes becomes the position.
    auto tracking = wait_for_state([](const Json& s) { return s["captureCount"].get<int>() >= 3; });
    ASSERT_TRUE(tracking.is_object()) << program->errors();
    EXPECT_EQ(tracking["position"]["x"], 120.5);
    EXPECT_EQ(tracking["status"], "status.tracking");

    // The overlay sits at its offsets over the game's client area and follows the game.
    auto placed
        = wait_for_window("overlay", [](const Json& w) { return w.is_object() && w["visible"] == true; });
    EXPECT_EQ(placed["x"], 110) << placed.dump();
    EXPECT_EQ(placed["y"], 70);
    EXPECT_EQ(placed["ignoresCursor"], true);
    game_command("move 300 200");
    auto moved = wait_for_window("overlay", [](const Json& w) { return w.is_object() && w["x"] == 310; });
    EXPECT_EQ(moved["y"], 220) << moved.dump();

    // The pause key, read by state on every pass, pauses and resumes capture; it is held until
    // the program has seen it.
    ASSERT_TRUE(main_test::send_key("F9", true));
    auto paused = wait_for_state([](const Json& s) { return s["capturePaused"] == true; });
    ASSERT_TRUE(main_test::send_key("F9", false));
    ASSERT_TRUE(paused.is_object());
    EXPECT_EQ(paused["status"], "status.capturePaused");
    // A screenshot already on its way when the key went down may still arrive. A press that does
    // not happen reports nothing, so the check looks at more than two capture intervals.
    std::this_thread::sleep_for(300ms);
    auto count = program->invoke("main", "get_snapshot", "{}")["ok"]["captureCount"];
    std::this_thread::sleep_for(1200ms);
    auto still = program->invoke("main", "get_snapshot", "{}");
    EXPECT_EQ(still["ok"]["captureCount"], count) << "no presses while paused";
    ASSERT_TRUE(main_test::send_key("F9", true));
    auto resumed = wait_for_state([](const Json& s) { return s["capturePaused"] == false; });
    ASSERT_TRUE(main_test::send_key("F9", false));
    ASSERT_TRUE(resumed.is_object());
    EXPECT_EQ(resumed["status"], "status.resumingCapture");
    EXPECT_TRUE(wait_for_state([&](const Json& s) { return s["captureCount"] > count; }).is_object());

    // M opens the map over the game's client area with its margin; the window is not the one in
    // front of the X server, so the map closes again once its grace is over.
    ASSERT_TRUE(main_test::send_key("m", true));
    auto opened = wait_for_state([](const Json& s) { return s["tacticalOpen"] == true; });
    ASSERT_TRUE(main_test::send_key("m", false));
    ASSERT_TRUE(opened.is_object());
    auto map = wait_for_window("tactical", [](const Json& w) { return w.is_object() && w["width"] == 752; });
    EXPECT_EQ(map["height"], 552) << map.dump();
    EXPECT_EQ(map["x"], 324);
    EXPECT_EQ(map["y"], 224);
    auto closed = wait_for_state([](const Json& s) { return s["tacticalOpen"] == false; });
    ASSERT_TRUE(closed.is_object());

    // Once the game writes no more screenshots, tracking stops after max(3 × 0.5 s, 5 s).
    game_command("mute");
    auto muted_at = std::chrono::steady_clock::now();
    auto stopped = wait_for_state([](const Json& s) { return s["status"] == "error.captureTimeout"; });
    ASSERT_TRUE(stopped.is_object()) << program->errors();
    EXPECT_EQ(stopped["running"], false);
    // The last screenshot the game wrote before it fell silent may be taken a little later.
    EXPECT_GE(std::chrono::steady_clock::now() - muted_at, 4s);

    program->send("tray quit");
    EXPECT_EQ(program->wait(), 0) << program->errors();
}

}
