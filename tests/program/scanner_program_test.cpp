// The item scanner end to end on a private X server: the real program (headless shell, X11
// desktop and input hooks), the fake game showing a fixture item, the stand-in scan engine and the
// fake price services. The pointer and keys come through XTest, as the user's would.

#include "market_services.h"
#include "program_fixture.h"
#include "scanner/catalog.h"
#include "x_windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>
#include <utility>

namespace {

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

class ScannerProgram : public main_test::ProgramOnDisplay {
protected:
    void SetUp() override
    {
        ProgramOnDisplay::SetUp();
        if (HasFatalFailure())
            return;
        installation.extra = market.environment();
        installation.extra.insert(installation.extra.end(), environment.begin(), environment.end());
        // The stand-in engine where an installation keeps "scanner-engine".
        auto engine_folder = installation.temp / "app" / "scanner-engine";
        std::filesystem::create_directories(engine_folder);
        for (const auto& entry : std::filesystem::directory_iterator(TB_SCAN_ENGINE_DIR))
            std::filesystem::copy(entry.path(), engine_folder / entry.path().filename());
        std::filesystem::create_directories(installation.roaming());
        std::ofstream(installation.roaming() / "item-scanner-v1.json")
            << R"({"enabled":true,"inputVersion":1,"recognitionVersion":8,"duration":0})";

        auto paint = std::to_string(item_x) + "," + std::to_string(item_y) + "," + std::to_string(kItemSide)
            + "," + std::to_string(kItemSide) + ",d03030";
        std::vector<std::string> arguments = { "--paint", paint };
        if (!background.empty())
            arguments.insert(arguments.begin(), { "--paint", "0,0,800,600," + background });
        start_game(std::move(arguments));
        start_program();
        auto snapshot = program->invoke("main", "get_snapshot", "{}");
        ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump() << program->errors();
        mode = snapshot["ok"]["settings"]["gameMode"];
    }

    // The next event `name` to `label` that satisfies `wanted`.
    Json wait_for(const std::string& label, const std::string& name,
        const std::function<bool(const Json&)>& wanted,
        std::chrono::milliseconds limit = main_test::kProgramWait)
    {
        return program->wait_for_event(label, name, wanted, limit);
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

    // The newest tag view with tags. They may have come in the same poll as the card, so what was
    // seen counts too.
    Json tags_shown()
    {
        auto has_tags = [](const Json& view) { return !view["tags"].empty(); };
        Json tags;
        for (const auto& event : program->events_seen(tags_listener)) {
            if (event["event"] == "scanner-tags" && has_tags(event["payload"]))
                tags = event["payload"];
        }
        return tags.is_null() ? wait_for(tags_listener, "scanner-tags", has_tags) : tags;
    }

    // Where the program keeps the engine's cache, which the stand-in engine writes its log into.
    std::filesystem::path engine_cache() const { return installation.local() / "scanner-engine-98f562f"; }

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

    // Waits until the engine has logged more than `count` requests of `kind`.
    bool wait_for_requests(std::size_t count, const std::string& kind = "icon")
    {
        return main_test::wait_for_files({ engine_cache() }, [&] { return engine_requests(kind) > count; });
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
    std::string mode;
    // Where the item lies in the game's client area.
    int item_x = kItemX;
    int item_y = kItemY;
    // The colour of the whole game view below the item, RRGGBB; black when empty.
    std::string background;
    // The window whose page hears the tags: every headless page hears every event, a page of the
    // desktop shell only those it listens to.
    std::string tags_listener = "scanner";
    // More of the program's environment, set by a fixture before the program starts.
    std::vector<std::string> environment;
};

// Ended and reaped, or at least a zombie that can do nothing more.
bool gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// The program with a card that gives up on an "analyzing" scan after two seconds, not ninety.
class ScannerProgramThatWaitsBriefly : public ScannerProgram {
protected:
    ScannerProgramThatWaitsBriefly() { environment = { "TOLLENBROOK_TEST_SCAN_ANALYZING_MS=2000" }; }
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
    (void)program->take_events("main");
    std::vector<std::string> statuses;
    for (const auto& event : program->events_seen("main")) {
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
    auto tags = tags_shown();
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
    (void)program->take_events("scanner");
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
    EXPECT_TRUE(wait_for_requests(0, "name"));
    EXPECT_EQ(engine_requests("name"), 1u);
    // What must not happen reports nothing: a while without a scan shows it.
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
    ASSERT_TRUE(wait_for_requests(count));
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

TEST_F(ScannerProgramThatWaitsBriefly, NoEngineHoldsTheScannerOrLeavesTheCardWithoutAWord)
{
    const std::string could_not_start = "Item scanning could not start. Restart the app.";
    // The card of the next scan (after the card of id `before`) once it leaves "analyzing"; an
    // "idle" view means that it vanished.
    auto next_card = [&](const Json& before) {
        click_item();
        auto analyzing = wait_for("main", "scanner-state",
            [&](const Json& view) { return view["status"] == "analyzing" && view["id"] != before; });
        if (analyzing.is_null())
            return analyzing;
        return wait_for("main", "scanner-state",
            [&](const Json& view) { return view["id"] != analyzing["id"] || view["status"] != "analyzing"; });
    };
    // The next scan's card, which must show the item; another word than the one a slow machine
    // may show meanwhile ends the wait too. Null when it never came.
    auto item_card = [&](const Json& before) {
        click_item();
        auto card = wait_for("main", "scanner-state", [&](const Json& view) {
            return view["id"] != before && view["status"] == "result"
                && (!view["candidates"].empty() || view["error"] != could_not_start);
        });
        EXPECT_TRUE(card.is_object()) << program->errors();
        if (!card.is_object())
            return card;
        EXPECT_EQ(card["candidates"].size(), 1u) << card.dump();
        EXPECT_EQ(card.value("/candidates/0/id"_json_pointer, ""), kItem) << card.dump();
        EXPECT_EQ(card["error"], nullptr);
        return card;
    };

    // An engine that never says it is ready: the card says that scanning could not start.
    engine_control({ { "ready", "missing" } });
    auto card = next_card(Json());
    ASSERT_TRUE(card.is_object()) << program->errors();
    EXPECT_EQ(card["status"], "result") << card.dump();
    EXPECT_EQ(card["error"], could_not_start) << card.dump();
    // Its engine ends only with its own limit; ended now, the next scan starts another.
    auto silent = engine_child(program->pid());
    ASSERT_TRUE(silent);
    ASSERT_EQ(::kill(*silent, SIGKILL), 0);
    engine_control(Json::object());
    card = item_card(card["id"]);
    ASSERT_TRUE(card.is_object());

    // An engine that closes its output and stops reading a request larger than the pipe: it is
    // ended, and the next scan gets through with a fresh child.
    auto child = engine_child(program->pid());
    ASSERT_TRUE(child);
    engine_control({ { "reply", "closeOutput" } });
    card = next_card(card["id"]);
    ASSERT_TRUE(card.is_object()) << program->errors();
    EXPECT_EQ(card["error"], could_not_start) << card.dump();
    EXPECT_TRUE(main_test::wait_for_files(
        {}, [&] { return gone(*child); }, 20s, *child))
        << "the engine that stopped reading is still running";
    engine_control(Json::object());
    card = item_card(card["id"]);
    ASSERT_TRUE(card.is_object());
    EXPECT_NE(engine_child(program->pid()), child);

    // A line out of turn after a reply never answers the next scan.
    engine_control({ { "reply", "extraLineLater" } });
    card = item_card(card["id"]);
    ASSERT_TRUE(card.is_object());
    ASSERT_TRUE(main_test::wait_for_files(
        { engine_cache() }, [&] { return std::filesystem::exists(engine_cache() / "stray-written"); }));
    engine_control(Json::object());
    card = item_card(card["id"]);
    ASSERT_TRUE(card.is_object());
}

}

namespace {

// The same on the desktop shell: the main window starts over the game, and the card and the label
// layer are real windows, which nothing keeps above a game that raises itself.
class ScannerOnDesktop : public ScannerProgram {
protected:
    void SetUp() override
    {
        installation.desktop = true;
        ScannerProgram::SetUp();
    }

    // The scanner's view once `wanted` holds for it (at most `limit`). The pages of this shell hear
    // no scanner events, so the view is asked for every few milliseconds.
    Json wait_for_view(const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds limit)
    {
        Json view;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            view = program->invoke("main", "scanner_snapshot", "{}")["ok"];
            if (wanted(view))
                return view;
            std::this_thread::sleep_for(20ms);
        }
        return view;
    }
};

TEST_F(ScannerOnDesktop, AScanAfterTheGameWasRaisedReachesTheEngineAndShowsItsAnswer)
{
    auto answered = [](const Json& after) {
        return [after](const Json& view) {
            return view["id"] != after && view["status"] == "result" && !view["candidates"].empty();
        };
    };
    // The main window lies over the game, so this shift-click lands on its page, which holds the
    // pointer until the button is up; the scan is of the game all the same.
    click_item();
    auto card = wait_for_view(answered(nullptr), 20s);
    ASSERT_TRUE(answered(nullptr)(card)) << card.dump() << program->errors();
    EXPECT_EQ(card["candidates"][0]["id"], kItem);
    EXPECT_EQ(engine_requests(), 1u);

    // The user brings the game to the front, over the card too, which has no room beside the item
    // and covers it. A tap of the modifier alone starts nothing; the next shift-click on the item
    // is a scan of its own.
    game_command("focus");
    ASSERT_TRUE(main_test::move_pointer(kGameX + 20, kGameY + 20));
    ASSERT_TRUE(main_test::device_key("Shift_L", true));
    ASSERT_TRUE(main_test::device_key("Shift_L", false));
    click_item();
    auto next = wait_for_view(answered(card["id"]), 20s);
    ASSERT_TRUE(answered(card["id"])(next)) << "no scan of its own: " << engine_requests() << " requests\n"
                                            << next.dump() << program->errors();
    EXPECT_EQ(next["candidates"][0]["id"], kItem);
    EXPECT_EQ(next["error"], nullptr);
    EXPECT_EQ(engine_requests(), 2u) << "the tap of the modifier alone scanned";
}

// The desktop shell on a server without Composite, where the capture reads the screen and
// nothing composites it: the game stays in front and focused, and is seen and read wherever it is.
class ScannerOnPlainScreen : public ScannerProgram {
protected:
    ScannerOnPlainScreen()
    {
        server_arguments = { "-extension", "Composite" };
        installation.desktop = true;
        background = "4080c0";
        tags_listener = "scanner-tags";
        // Left of the card, which takes the game's top right corner: a card under the pointer
        // would take the focus as the pointer enters it.
        item_x = 100;
        item_y = 400;
    }

    static constexpr unsigned kBackgroundColour = 0x4080c0;

    // The game and the program's windows on the screen, the bottom first: the main window is the
    // large one, the card the small one.
    static std::string order()
    {
        std::string text;
        for (const auto& window : main_test::stacking()) {
            if (window.name == "EscapeFromTarkov")
                text += "game ";
            else if (window.name == "Tollenbrook" && window.width >= 980)
                text += "main ";
            // The tags come and go by the scanner's own rules.
            else if (window.name == "Tollenbrook" && window.width < 700)
                text += "card ";
        }
        return text;
    }

    // The top-left corner of the game's client area on the screen.
    static std::pair<int, int> game_origin()
    {
        for (const auto& window : main_test::viewable_windows()) {
            if (window.name == "EscapeFromTarkov")
                return { window.x, window.y };
        }
        return { kGameX, kGameY };
    }

    // A scan at a screen point; `card` becomes its card, or the view that carries its error.
    void scan_at(int x, int y, Json& card)
    {
        auto before = card.is_object() ? card["id"] : Json();
        (void)program->take_events("scanner");
        click(x, y);
        card = wait_for("scanner", "scanner-state", [&](const Json& view) {
            return (view["id"] != before && view["status"] == "result") || !view["error"].is_null();
        });
        ASSERT_TRUE(card.is_object()) << program->invoke("main", "scanner_snapshot", "{}").dump()
                                      << "\nfocus " << main_test::focused_window() << "\n"
                                      << program->errors();
    }

    void scans_leave_the_windows_alone()
    {
        // The main window opened over the game; the game is brought back to the front.
        game_command("focus");
        ASSERT_EQ(order(), "main game ");
        auto [game_x, game_y] = game_origin();

        Json card;
        scan_at(game_x + item_x + kItemSide / 2, game_y + item_y + kItemSide / 2, card);
        ASSERT_FALSE(tags_shown().is_null());
        // The card and the tags have been over the game since the scan; a second scan hides them
        // for its capture and puts them back where they were, and leaves the main window below.
        auto before = order();
        ASSERT_TRUE(before.starts_with("main game ")) << before;
        scan_at(game_x + item_x + kItemSide / 2, game_y + item_y + kItemSide / 2, card);
        EXPECT_EQ(card["candidates"][0]["id"], kItem) << card.dump();
        EXPECT_EQ(order(), before);
        EXPECT_EQ(main_test::focused_window(), "EscapeFromTarkov");

        // Outside the tags and the card the screen shows the game: a point of the game's top row
        // that the card does not cover.
        auto stack = main_test::stacking();
        auto card_window = std::ranges::find_if(
            stack, [](const main_test::XWindow& w) { return w.name == "Tollenbrook" && w.width < 700; });
        ASSERT_NE(card_window, stack.end());
        const int y = game_y + 10;
        int x = game_x + 10;
        while (x < game_x + 800 && card_window->x <= x && x < card_window->x + card_window->width
            && card_window->y <= y && y < card_window->y + card_window->height)
            x += 50;
        ASSERT_LT(x, game_x + 800);
        // Once the layer is shown again, the game paints what the layer does not cover when the
        // server asks it to.
        auto tags_window = [] {
            return std::ranges::any_of(main_test::stacking(),
                [](const main_test::XWindow& w) { return w.name == "Tollenbrook" && w.width == 800; });
        };
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!tags_window() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(tags_window());
        while (main_test::screen_colour(x, y) != kBackgroundColour
            && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(main_test::screen_colour(x, y), kBackgroundColour);
    }

    void scans_reach_past_the_screen()
    {
        Json card;
        // A game reaching past the left or the bottom right edge of the screen is read where the
        // screen shows it.
        struct Place {
            int x, y;
        };
        for (auto place : { Place { -50, 50 }, Place { 1250, 600 } }) {
            game_command("move " + std::to_string(place.x) + " " + std::to_string(place.y));
            auto [game_x, game_y] = game_origin();
            scan_at(game_x + item_x + kItemSide / 2, game_y + item_y + kItemSide / 2, card);
            EXPECT_EQ(card["error"], nullptr) << place.x << " " << card.dump();
            EXPECT_EQ(card["candidates"][0]["id"], kItem) << place.x << " " << card.dump();
            EXPECT_EQ(main_test::focused_window(), "EscapeFromTarkov") << place.x;
        }
    }
};

TEST_F(ScannerOnPlainScreen, ScansLeaveTheStackingAndFocusAloneShowTheGameBetweenTagsAndReachPastTheScreen)
{
    scans_leave_the_windows_alone();
    if (!HasFatalFailure())
        scans_reach_past_the_screen();
}

}
