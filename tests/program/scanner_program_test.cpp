// The item scanner end to end on a private X server: the real program (headless shell, X11
// desktop and input hooks), the fake game showing a fixture item, the stand-in scan engine and the
// fake price services. The pointer and keys come through XTest, as the user's would.

#include "market_services.h"
#include "program_fixture.h"
#include "scanner/catalog.h"
#include "shell_gtk/testing/virtual_display.h"
#include "x_windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using main_test::Child;
using main_test::Installation;
using main_test::MarketServices;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The game window's client area and the painted item (the stand-in engine knows its colour).
constexpr int kGameX = 100;
constexpr int kGameY = 50;
constexpr int kItemX = 350;
constexpr int kItemY = 250;
constexpr int kItemSide = 60;
const std::string kItem = "5447a9cd4bdc2dbd208b4567";

std::optional<pid_t> engine_child(pid_t program)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        std::string name;
        pid_t parent = 0;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:"))
                name = line.substr(5);
            if (line.starts_with("PPid:"))
                parent = std::stoi(line.substr(5));
        }
        if (parent == program && name.find("Tollenbrook.Sca") != std::string::npos)
            return std::stoi(entry.path().filename().string());
    }
    return std::nullopt;
}

class ScannerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = shell_gtk::testing::VirtualDisplay::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        display = std::move(*started);
        installation.display = true;
        installation.extra = market.environment();
        installation.write_packs();
        // The stand-in engine where an installation keeps "scanner-engine".
        auto engine_folder = installation.temp / "app" / "scanner-engine";
        std::filesystem::create_directories(engine_folder);
        for (const auto& entry : std::filesystem::directory_iterator(TB_SCAN_ENGINE_DIR))
            std::filesystem::copy(entry.path(), engine_folder / entry.path().filename());
        std::filesystem::create_directories(installation.roaming());
        std::ofstream(installation.roaming() / "item-scanner-v1.json")
            << R"({"enabled":true,"inputVersion":1,"recognitionVersion":8,"duration":0})";

        std::vector<std::string> environment = { "DISPLAY=" + display->display() };
        for (const char* inherited :
            { "PATH", "XAUTHORITY", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" }) {
            if (const char* value = std::getenv(inherited))
                environment.push_back(std::string(inherited) + "=" + value);
        }
        auto paint = std::to_string(kItemX) + "," + std::to_string(kItemY) + "," + std::to_string(kItemSide)
            + "," + std::to_string(kItemSide) + ",d03030";
        game = std::make_unique<Child>(std::filesystem::path(TB_FAKE_GAME),
            std::vector<std::string> { "--geometry", "800x600+100+50", "--paint", paint }, environment,
            installation.temp / "game-stderr.txt");
        ASSERT_TRUE(game->read_line().starts_with("ready ")) << game->errors();
        game_command("focus");
        program = std::make_unique<Child>(installation, std::vector<std::string> {});
        auto snapshot = program->invoke("main", "get_snapshot", "{}");
        ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump() << program->errors();
        mode = snapshot["ok"]["settings"]["gameMode"];
    }

    void game_command(const std::string& line)
    {
        game->send(line);
        for (int i = 0; i < 1000; ++i) {
            auto answer = game->read_line();
            if (answer == "ok " + line)
                return;
            ASSERT_FALSE(answer.empty() || answer.starts_with("error")) << answer;
        }
    }

    // Every event a window has had since the last call, kept in `seen`.
    std::vector<Json> poll(const std::string& label)
    {
        program->send("events " + label);
        auto events = Json::parse(program->read_line(), nullptr, false);
        std::vector<Json> fresh;
        for (auto& event : events)
            fresh.push_back(event);
        auto& kept = seen[label];
        kept.insert(kept.end(), fresh.begin(), fresh.end());
        return fresh;
    }

    // Polls until an event of `name` to `label` satisfies `wanted`.
    Json wait_for(const std::string& label, const std::string& name,
        const std::function<bool(const Json&)>& wanted, std::chrono::seconds limit = 20s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& event : poll(label)) {
                if (event["event"] == name && wanted(event["payload"]))
                    return event["payload"];
            }
            std::this_thread::sleep_for(20ms);
        }
        return Json();
    }

    Json wait_for_card(std::function<bool(const Json&)> wanted = {})
    {
        return wait_for("scanner", "scanner-state",
            [&](const Json& view) { return view["status"] == "result" && (!wanted || wanted(view)); });
    }

    // A release of the left button with `modifiers` held over the screen point.
    void click(int x, int y, std::vector<const char*> modifiers = { "Shift_L" }, int drag = 0)
    {
        ASSERT_TRUE(main_test::move_pointer(x, y));
        std::this_thread::sleep_for(30ms);
        for (const char* key : modifiers)
            ASSERT_TRUE(main_test::device_key(key, true));
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(main_test::device_button(1, true));
        std::this_thread::sleep_for(30ms);
        if (drag) {
            ASSERT_TRUE(main_test::move_pointer(x + drag, y + drag));
        }
        ASSERT_TRUE(main_test::device_button(1, false));
        std::this_thread::sleep_for(30ms);
        for (const char* key : modifiers)
            ASSERT_TRUE(main_test::device_key(key, false));
    }

    void click_item(std::vector<const char*> modifiers = { "Shift_L" }, int drag = 0)
    {
        click(kGameX + kItemX + kItemSide / 2, kGameY + kItemY + kItemSide / 2, std::move(modifiers), drag);
    }

    std::filesystem::path engine_cache()
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(installation.temp.path())) {
            if (entry.is_directory() && entry.path().filename() == "scanner-engine-98f562f")
                return entry.path();
        }
        return {};
    }

    // The engine's requests of one kind ("icon" for scans, "name" for inspection probes).
    std::size_t engine_requests(const std::string& kind = "icon")
    {
        std::ifstream log(engine_cache() / "requests.log");
        std::size_t count = 0;
        // Each line: the header, a space, the SHA-256 of the pixels.
        for (std::string line; std::getline(log, line);) {
            auto header = Json::parse(line.substr(0, line.rfind(' ')), nullptr, false);
            count += header.is_object() && header.value("kind", "") == kind;
        }
        return count;
    }

    void engine_control(const Json& control)
    {
        std::ofstream(engine_cache() / "control.json") << control.dump();
    }

    // The market's table of the mode is loaded, so the first card has its quote.
    void warm_market()
    {
        auto answer = program->invoke("main", "market_refresh", Json { { "mode", mode } }.dump());
        ASSERT_TRUE(answer.contains("ok") || answer.contains("error")) << answer.dump();
        ASSERT_FALSE(
            wait_for("main", "market-prices", [&](const Json& p) { return p["mode"] == mode; }).is_null())
            << program->errors();
    }

    MarketServices market;
    std::unique_ptr<shell_gtk::testing::VirtualDisplay> display;
    Installation installation;
    std::unique_ptr<Child> game;
    std::unique_ptr<Child> program;
    std::string mode;
    std::map<std::string, std::vector<Json>> seen;
};

TEST_F(ScannerProgram, AShiftClickOverAnItemGivesItsPricedCardItsLabelAndItsTraces)
{
    warm_market();
    click_item();
    auto card = wait_for_card();
    ASSERT_TRUE(card.is_object()) << program->invoke("main", "scanner_snapshot", "{}").dump()
                                  << program->errors();

    // "idle" (the way cleared), "analyzing" (the area accepted), then the result; the main window
    // has them all (the card window is made during the first scan).
    poll("main");
    std::vector<std::string> statuses;
    for (const auto& event : seen["main"]) {
        if (event["event"] == "scanner-state")
            statuses.push_back(event["payload"]["status"]);
    }
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 3),
        (std::vector<std::string> { "idle", "analyzing", "result" }));
    EXPECT_EQ(engine_requests(), 1u);

    ASSERT_EQ(card["candidates"].size(), 1u) << card.dump();
    EXPECT_EQ(card["candidates"][0]["id"], kItem);
    EXPECT_EQ(card["candidates"][0]["name"], *scanner::catalog_name(kItem));
    EXPECT_TRUE(card["candidates"][0]["quote"].is_object()) << card.dump();
    EXPECT_EQ(card["error"], nullptr);

    // The label sits where the engine found the item, in the game's client pixels.
    // The tags may have come in the same poll as the card, so what was seen counts too.
    auto has_tags = [](const Json& view) { return !view["tags"].empty(); };
    Json tags;
    for (const auto& event : seen["scanner"]) {
        if (event["event"] == "scanner-tags" && has_tags(event["payload"]))
            tags = event["payload"];
    }
    if (tags.is_null())
        tags = wait_for("scanner", "scanner-tags", has_tags);
    ASSERT_FALSE(tags.is_null());
    EXPECT_EQ(
        tags["tags"][0]["bounds"], Json::array({ kItemX, kItemY, kItemX + kItemSide, kItemY + kItemSide }));
    EXPECT_EQ(tags["width"], 800);

    for (const char* name : { "scanner-last.json", "scanner-last-icon.json" }) {
        auto trace = Json::parse(std::ifstream(installation.roaming() / name), nullptr, false);
        ASSERT_TRUE(trace.is_object()) << name;
        EXPECT_EQ(trace["response"]["id"], kItem) << name;
        EXPECT_EQ(trace["pipeline"], 6) << name;
    }

    // A second scan reuses the engine child.
    auto child = engine_child(program->pid());
    ASSERT_TRUE(child);
    click_item();
    auto second = wait_for_card([&](const Json& view) { return view["id"] != card["id"]; });
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(engine_requests(), 2u);
    EXPECT_EQ(engine_child(program->pid()), child);

    // New prices reach the open card through "scanner-prices" (past the manual refresh's
    // five-minute hold).
    poll("scanner");
    program->send("clock 400");
    (void)program->read_line();
    (void)program->invoke("main", "market_refresh", Json { { "mode", mode } }.dump());
    auto prices = wait_for(
        "scanner", "scanner-prices", [&](const Json& update) { return update["id"] == second["id"]; });
    ASSERT_FALSE(prices.is_null()) << program->errors();
    EXPECT_EQ(prices["candidates"][0]["id"], kItem);
    EXPECT_TRUE(prices["candidates"][0]["quote"].is_object());
}

TEST_F(ScannerProgram, ShortcutsThatMustNotScanAndEngineFailuresBehaveAsTheCardSays)
{
    // A release after a drag starts nothing; with another modifier held the click is no scan
    // shortcut but an inspection click, whose probe finds no inspection window and leaves the
    // card alone.
    click_item({ "Shift_L" }, 40);
    click_item({ "Shift_L", "Control_L" });
    for (int i = 0; i < 100 && engine_requests("name") == 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(engine_requests("name"), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(wait_for(
        "main", "scanner-state", [](const Json&) { return true; }, 1s)
                    .is_null());
    EXPECT_EQ(engine_requests(), 0u);

    // Two scans in a row while the first capture still runs: the second is dropped.
    ASSERT_TRUE(main_test::move_pointer(kGameX + kItemX + 30, kGameY + kItemY + 30));
    ASSERT_TRUE(main_test::device_key("Shift_L", true));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(main_test::device_button(1, true));
        ASSERT_TRUE(main_test::device_button(1, false));
    }
    ASSERT_TRUE(main_test::device_key("Shift_L", false));
    auto card = wait_for_card();
    ASSERT_TRUE(card.is_object()) << program->errors();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(engine_requests(), 1u);

    struct Variant {
        Json control;
        std::string error;
    };
    const Variant variants[] = {
        { { { "reply", "okFalse" } }, "Item scanning could not start. Restart the app." },
        { { { "reply", "unknownId" } },
            "No reliable match. Select the full item icon or its name and scan again." },
    };
    for (const auto& variant : variants) {
        engine_control(variant.control);
        auto before = card["id"];
        click_item();
        card = wait_for_card([&](const Json& view) { return view["id"] != before; });
        ASSERT_TRUE(card.is_object()) << variant.control.dump();
        EXPECT_EQ(card["error"], variant.error) << variant.control.dump();
        EXPECT_TRUE(card["candidates"].empty());
    }

    // The engine killed while it works on the reply: the card says so, and the next scan starts a
    // fresh child.
    engine_control({ { "reply", "late" }, { "replyDelayMs", 5000 } });
    auto before = card["id"];
    auto child = engine_child(program->pid());
    ASSERT_TRUE(child);
    auto count = engine_requests();
    click_item();
    for (int i = 0; i < 200 && engine_requests() == count; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::kill(*child, SIGKILL), 0);
    card = wait_for_card([&](const Json& view) { return view["id"] != before; });
    ASSERT_TRUE(card.is_object());
    EXPECT_EQ(card["error"], "Item scanning could not start. Restart the app.");

    engine_control(Json::object());
    before = card["id"];
    click_item();
    card = wait_for_card([&](const Json& view) { return view["id"] != before; });
    ASSERT_TRUE(card.is_object());
    EXPECT_EQ(card["candidates"][0]["id"], kItem);
    EXPECT_NE(engine_child(program->pid()), child);
}

}
