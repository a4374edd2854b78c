// Loot tracking on a private X server: the real program with its X11 desktop, and the fake game,
// whose screenshots are a rendered end-of-raid inventory. The loot key starts a review, the
// program presses the game's screenshot key and reads the new screenshot.

#include "loot_screen/loot_screen.h"
#include "overlay_service.h"
#include "program_fixture.h"
#include "x_windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class LootProgram : public main_test::ProgramOnDisplay {
protected:
    void SetUp() override
    {
        ProgramOnDisplay::SetUp();
        if (HasFatalFailure())
            return;
        installation.extra = overlay.environment();
        std::filesystem::create_directories(shots);
        // The analysis is only the road to the draft here (its own tests read every resolution),
        // and under the sanitizers its time grows with the pixels: the smallest screen it reads.
        auto fixtures = loot_screen::fixtures(1280, 720);
        ASSERT_FALSE(fixtures.empty());
        inventory = fixtures.front();
        ASSERT_TRUE(inventory.error.empty()) << "the first fixture is a screen with items";
        ASSERT_TRUE(raid_screen::write_png(image, loot_screen::render(inventory.screen)));

        start_game({ "--screenshots", shots.string(), "--image", image.string() });
        // In the settings before the program starts: a key that is down when the program takes up
        // a changed loot key never counts, so a press right after a save could be dropped.
        std::filesystem::create_directories(installation.roaming());
        test_support::write_file(installation.roaming() / "settings.json",
            Json { { "folder", shots.string() }, { "lootKey", "F8" } }.dump());
        start_program_with_loot_key();
    }

    // Starts the program and waits for a pass of its runtime thread, which reads the loot key.
    void start_program_with_loot_key()
    {
        start_program();
        auto settings = program->invoke("main", "get_snapshot", "{}")["ok"]["settings"];
        ASSERT_EQ(settings["lootKey"], "F8") << settings.dump() << program->errors();
        ASSERT_EQ(settings["folder"], shots.string());
        ASSERT_TRUE(program->wait_until_followed()) << program->errors();
    }

    void restart_program()
    {
        program->send("tray quit");
        EXPECT_EQ(program->wait_at_most(20s), 0) << program->errors();
        start_program_with_loot_key();
    }

    Json snapshot()
    {
        auto answer = program->invoke("main", "loot_snapshot", "{}");
        EXPECT_TRUE(answer.contains("ok")) << answer.dump() << program->errors();
        return answer["ok"];
    }

    // The loot state once `wanted` holds for it (at most `limit`). "loot-state" tells the pages
    // only that it changed, so it is read again on each; every status read is kept in `seen`.
    Json wait_for_loot(const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds limit = 120s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        Json state = snapshot();
        seen.insert(state["status"].get<std::string>());
        while (!wanted(state)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || program->wait_for_event("main", "loot-state", {}, left).is_null())
                break;
            state = snapshot();
            seen.insert(state["status"].get<std::string>());
        }
        return state;
    }

    Json wait_for_status(const std::string& wanted)
    {
        return wait_for_loot([&](const Json& state) { return state["status"] == wanted; });
    }

    // Presses and releases the loot key over the game and answers the loot state once it shows the
    // request the release started. The program reads keys by state and a held key reports
    // nothing, so the key is held for a few of its passes.
    Json press_loot_key()
    {
        auto before = snapshot()["phaseStartedAt"];
        EXPECT_TRUE(main_test::send_key("F8", true));
        std::this_thread::sleep_for(150ms);
        EXPECT_TRUE(main_test::send_key("F8", false));
        return wait_for_loot([&](const Json& state) { return state["phaseStartedAt"] != before; });
    }

    Json file_json(const std::filesystem::path& path)
    {
        return Json::parse(test_support::read_file(path).value_or(""), nullptr, false);
    }

    std::filesystem::path loot_folder() const { return installation.roaming() / "raid-loot-v1"; }

    main_test::OverlayService overlay;
    std::filesystem::path shots = installation.temp / "shots";
    std::filesystem::path image = installation.temp / "inventory.png";
    loot_screen::Fixture inventory;
    std::set<std::string> seen;
};

TEST_F(LootProgram, TheLootKeyLeadsToAReviewedDraftThatIsCommittedAndSurvivesRestarts)
{
    press_loot_key();
    auto review = wait_for_status("review");
    ASSERT_EQ(review["status"], "review") << review.dump() << program->errors();
    EXPECT_TRUE(seen.contains("waiting"));
    EXPECT_TRUE(seen.contains("analyzing"));
    const auto& draft = review["draft"];
    EXPECT_EQ(draft["analysisVersion"], 10);
    EXPECT_EQ(draft, file_json(loot_folder() / "pending-review.json"))
        << "the draft on disk is the draft shown";
    // What is read is the analysis's to get right (its own tests hold it to every item); here
    // every item read must be one of the screen's.
    // An item the fixture owns up to missing at this size may be read fewer times than drawn.
    std::map<std::string, unsigned> expected;
    for (const auto& entry : inventory.items)
        expected[entry.id] += entry.count;
    ASSERT_FALSE(draft["items"].empty()) << draft.dump();
    for (const auto& entry : draft["items"]) {
        const auto id = entry["item"].get<std::string>();
        const auto count = entry["count"].get<unsigned>();
        const bool weak
            = std::find(inventory.misses.begin(), inventory.misses.end(), id) != inventory.misses.end();
        EXPECT_TRUE(expected.contains(id) && (count == expected[id] || (weak && count < expected[id])))
            << entry.dump();
    }
    EXPECT_EQ(draft["cropRight"], inventory.crop_right);
    EXPECT_TRUE(review["image"].get<std::string>().starts_with("data:image/png;base64,"));

    // A restart brings the draft back for review, with its screenshot.
    restart_program();
    auto restored = snapshot();
    EXPECT_EQ(restored["status"], "review");
    EXPECT_EQ(restored["draft"], draft);
    EXPECT_EQ(restored["image"], review["image"]);

    // The commit writes the history; a restart keeps it.
    Json items = Json::array();
    for (const auto& entry : draft["items"]) {
        if (entry["confirmed"] == true)
            items.push_back(entry);
    }
    ASSERT_FALSE(items.empty());
    auto committed
        = program->invoke("main", "loot_commit", Json { { "items", items }, { "expenses", 25000 } }.dump());
    ASSERT_EQ(committed, (Json { { "ok", nullptr } })) << program->errors();
    auto history = file_json(loot_folder() / "history.json");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], draft["id"]);
    EXPECT_EQ(history[0]["expenses"], 25000);
    EXPECT_FALSE(std::filesystem::exists(loot_folder() / "pending-review.json"));
    EXPECT_EQ(snapshot()["status"], "idle");

    // A draft of an older analysis is analysed again on request.
    auto stale = draft;
    stale["id"] = "4f7e2a10-9b3c-4d5e-8f60-718293a4b5c6";
    stale["analysisVersion"] = 3;
    stale["items"] = Json::array();
    test_support::write_file(loot_folder() / "pending-review.json", stale.dump());
    restart_program();
    auto before = snapshot();
    EXPECT_EQ(before["history"], history);
    EXPECT_EQ(before["draft"]["analysisVersion"], 3);
    auto refreshed = program->invoke("main", "loot_refresh_review", "{}");
    ASSERT_TRUE(refreshed.contains("ok")) << refreshed.dump();
    EXPECT_EQ(refreshed["ok"]["status"], "review");
    EXPECT_EQ(refreshed["ok"]["draft"]["analysisVersion"], 10);
    EXPECT_EQ(refreshed["ok"]["draft"]["id"], stale["id"]);
    EXPECT_EQ(refreshed["ok"]["draft"]["items"], draft["items"]) << "the same screenshot, read again";
    EXPECT_EQ(file_json(loot_folder() / "pending-review.json"), refreshed["ok"]["draft"]);

    program->send("tray quit");
    EXPECT_EQ(program->wait_at_most(20s), 0) << program->errors();
}

TEST_F(LootProgram, ANewPressOvertakesAWaitingRequestAndACancelEndsIt)
{
    // Without screenshots the request waits; a second press replaces it, a cancel ends it.
    game_command("mute");
    auto waiting = press_loot_key();
    ASSERT_EQ(waiting["status"], "waiting") << program->errors();
    auto first_start = waiting["phaseStartedAt"].get<std::uint64_t>();
    auto second = press_loot_key();
    EXPECT_EQ(second["status"], "waiting");
    EXPECT_GT(second["phaseStartedAt"].get<std::uint64_t>(), first_start);

    auto cancelled = program->invoke("main", "loot_cancel", "{}");
    ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
    EXPECT_EQ(cancelled["ok"]["status"], "idle");
    EXPECT_EQ(cancelled["ok"]["phaseStartedAt"], 0);

    // The watcher, still polling for the overtaken request, leaves the state alone (for a while
    // that shows it: what does not happen reports nothing).
    std::this_thread::sleep_for(500ms);
    auto after = snapshot();
    EXPECT_EQ(after["status"], "idle");
    EXPECT_EQ(after["error"], nullptr);

    program->send("tray quit");
    EXPECT_EQ(program->wait_at_most(20s), 0) << program->errors();
}

TEST_F(LootProgram, AFreshDraftGoesToTheStreamOverlayWithItsFoundInRaidItemsOnly)
{
    auto paired = program->invoke("main", "obs_pair", "{}");
    ASSERT_TRUE(paired.contains("ok")) << paired.dump() << program->errors();
    ASSERT_EQ(paired["ok"]["options"]["enabled"], true);
    press_loot_key();
    auto review = wait_for_status("review");
    ASSERT_EQ(review["status"], "review") << review.dump() << program->errors();
    ASSERT_TRUE(overlay->wait_for_requests(fake_obs::Route::publish, 1, 30s)) << program->errors();
    auto sent = overlay->requests(fake_obs::Route::publish).at(0);
    EXPECT_EQ(sent.json["kind"], "result");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + overlay->channels().at(0).write_token);
    const auto& result = sent.json["result"];
    const auto& draft = review["draft"];
    EXPECT_EQ(result["id"], draft["id"]);
    EXPECT_EQ(result["mode"], draft["mode"]);
    Json shown = Json::array();
    for (const auto& entry : draft["items"]) {
        if (entry["firVerified"] == true && !entry["item"].get<std::string>().empty())
            shown.push_back(
                { { "count", entry["count"] }, { "item", entry["item"] }, { "price", entry["price"] } });
    }
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(result["items"], shown);

    program->send("tray quit");
    EXPECT_EQ(program->wait_at_most(20s), 0) << program->errors();
}

}
