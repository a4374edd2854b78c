// The road from a released shortcut to a priced card, on the headless shell with a fake desktop,
// a scripted engine and scripted quotes.

#include "scanner/catalog.h"
#include "scanner/scanner.h"

#include "platform/fake_desktop.h"
#include "shell/fixture.h"
#include "window_lifecycle/window_lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using Json = base::json::Value;
using shell_test::RunningApp;
using shell_test::TempHome;

constexpr platform::WindowHandle kGame { 7 };
constexpr platform::GameRect kClient { 100, 50, 1600, 900 };
constexpr std::uint16_t kShift = 16;
constexpr std::uint16_t kControl = 17;
constexpr std::uint16_t kLeft = 1;
const std::string kItem = "5447a9cd4bdc2dbd208b4567";

struct Scripted {
    std::mutex mutex;
    std::vector<scanner_input::Event> queue;
    Result<scanner_worker::Reply> reply = scanner_worker::Reply {};
    int scans = 0;
    std::string kind;
    int captures = 0;
    std::optional<double> price = 1000;
    std::chrono::milliseconds scan_delay { 0 };
};

scanner_worker::Reply matched(std::string id, std::array<std::int32_t, 4> bounds)
{
    scanner_worker::Reply reply;
    reply.ok = true;
    reply.matched = true;
    reply.id = std::move(id);
    reply.confidence = 0.95;
    reply.stage = "icon_match";
    reply.bounds = bounds;
    return reply;
}

struct Flow : ::testing::Test {
    TempHome home;
    RunningApp running { {},
        [](const shell::AppHandle& app) { (void)app.create_window(*app.context().window_config("main")); } };
    platform::FakeDesktop desktop;
    std::shared_ptr<Scripted> script = std::make_shared<Scripted>();
    std::shared_ptr<scanner::Scanner> scanner;
    std::chrono::milliseconds analyzing_life = 90s;

    void SetUp() override
    {
        desktop.add(
            { kGame, true, false, "EscapeFromTarkov.exe", kClient, platform::Rect { 100, 20, 1700, 950 } });
        desktop.foreground = kGame;
        desktop.cursor = platform::Point { 400, 300 };
        engine::Engine engine;
        engine.settings.gameMode = "regular";
        engine.settings.language = "en";
        app().manage(engine::share(std::move(engine)));

        scanner::Services services;
        services.desktop = &desktop;
        services.keys = &desktop.keys;
        services.feature_enabled = [](std::string_view) { return true; };
        services.start_input = [] { return Result<void> {}; };
        services.capture_delay = 0ms;
        services.analyzing_life = analyzing_life;
        auto script = this->script;
        services.events = [script] {
            std::lock_guard lock(script->mutex);
            return std::exchange(script->queue, {});
        };
        services.capture
            = [script](const shell::AppHandle&, std::string method, std::optional<platform::Point>) {
                  std::lock_guard lock(script->mutex);
                  ++script->captures;
                  scanner::Frame frame;
                  frame.width = kClient.width;
                  frame.height = kClient.height;
                  frame.pixels.assign(frame.width * frame.height * 4, 40);
                  frame.rect = kClient;
                  frame.window = kGame;
                  frame.mode = "regular";
                  frame.method = std::move(method);
                  return Result<scanner::Frame>(std::move(frame));
              };
        services.scan
            = [script](std::span<const std::uint8_t>, std::size_t, std::size_t, std::array<std::size_t, 2>,
                  std::string_view kind, std::uint32_t, bool, bool, const scanner_worker::Wanted&) {
                  std::this_thread::sleep_for(script->scan_delay);
                  std::lock_guard lock(script->mutex);
                  ++script->scans;
                  script->kind = kind;
                  return script->reply;
              };
        services.quotes
            = [script](const shell::AppHandle&, std::string_view, const std::vector<std::string>& ids) {
                  std::lock_guard lock(script->mutex);
                  market::QuoteSet set;
                  set.fetched_at = 1234;
                  set.stale = false;
                  for (const auto& id : ids) {
                      market::Quote quote;
                      quote.id = id;
                      quote.price = script->price;
                      set.quotes.push_back(quote);
                  }
                  return set;
              };
        scanner::Config config;
        config.enabled = true;
        scanner = std::make_shared<scanner::Scanner>(
            home.root() / "item-scanner-v1.json", config, std::nullopt, services, "regular", "en");
        app().manage(scanner);
        script->reply = matched(kItem, { 380, 230, 440, 290 });
        listen();
    }

    const shell::AppHandle& app() { return running.app(); }

    // The pages hear the scanner's events as the front-end's would.
    void listen()
    {
        ASSERT_TRUE(window_lifecycle::ensure(app(), "scanner").has_value());
        for (const char* label : { "main", "scanner" }) {
            for (const char* event : { "scanner-state", "scanner-tags", "scanner-prices" })
                ASSERT_TRUE(running.backend().page(label)->listen(event, [](const Json&) {}).has_value());
        }
    }

    scanner_input::Event release(std::uint16_t key, std::vector<std::uint16_t> held,
        platform::Point point = { 400, 300 }, std::chrono::milliseconds age = 0ms)
    {
        scanner_input::Event event;
        event.key = key;
        event.held = std::move(held);
        event.point = point;
        event.window = kGame;
        event.at = scanner::MonoClock::now() - age;
        return event;
    }

    void queue(scanner_input::Event event)
    {
        std::lock_guard lock(script->mutex);
        script->queue.push_back(std::move(event));
    }

    // Ticks until the card reaches `status`, within one deadline generous enough for a loaded
    // machine running the sanitizers.
    scanner::View wait_for(std::string_view status, bool tick = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (tick)
                scanner->tick(app());
            auto view = scanner->snapshot();
            // A result is whole once the recognition thread has told the windows.
            if (view.status == status && !scanner->probe_busy() && (status != "result" || told(view.id)))
                return view;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "the card never reached " << status << ": "
                      << base::json::to_text(scanner->snapshot());
        return scanner->snapshot();
    }

    bool told(std::uint64_t id)
    {
        for (const auto& event : running.backend().page("main")->received()) {
            if (event.name == "scanner-state" && event.payload()["id"] == id
                && event.payload()["status"] == "result")
                return true;
        }
        return false;
    }

    std::vector<Json> events(const std::string& label, const std::string& name)
    {
        running.drain();
        std::vector<Json> found;
        for (const auto& event : running.backend().page(label)->received()) {
            if (event.name == name)
                found.push_back(event.payload());
        }
        return found;
    }
};

// A card that gives up on the engine's answer after a tenth of a second.
struct FlowThatWaitsBriefly : Flow {
    FlowThatWaitsBriefly() { analyzing_life = 100ms; }
};

TEST_F(FlowThatWaitsBriefly, AnOverdueAnswerIsSaidOnTheCardAndOneThatComesAfterAllReplacesIt)
{
    script->scan_delay = 1500ms;
    queue(release(kLeft, { kLeft, kShift }));
    auto overdue = wait_for("result");
    EXPECT_EQ(overdue.error, scanner::kCouldNotStart);
    EXPECT_TRUE(overdue.candidates.empty());
    // The engine answers after all: the same card shows the item, and its word is gone.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto view = scanner->snapshot();
    while (view.candidates.empty() && std::chrono::steady_clock::now() < deadline) {
        scanner->tick(app());
        std::this_thread::sleep_for(5ms);
        view = scanner->snapshot();
    }
    EXPECT_EQ(view.id, overdue.id);
    ASSERT_EQ(view.candidates.size(), 1u);
    EXPECT_EQ(view.candidates[0].id, kItem);
    EXPECT_EQ(view.error, std::nullopt);
}

TEST_F(Flow, AShiftClickGivesAPricedCardAndALabelAtTheItem)
{
    queue(release(kLeft, { kLeft, kShift }));
    auto view = wait_for("result");
    ASSERT_EQ(view.candidates.size(), 1u);
    EXPECT_EQ(view.candidates[0].name, *scanner::catalog_name(kItem));
    ASSERT_TRUE(view.candidates[0].quote);
    EXPECT_EQ(view.candidates[0].quote->price, 1000);
    EXPECT_EQ(view.fetchedAt, 1234u);
    EXPECT_EQ(view.history.size(), 1u);
    EXPECT_EQ(script->scans, 1);

    auto tags = scanner->tag_snapshot();
    ASSERT_EQ(tags.tags.size(), 1u);
    EXPECT_EQ(tags.tags[0].bounds, (std::array<std::uint32_t, 4> { 380, 230, 440, 290 }));
    EXPECT_EQ(tags.tags[0].scanId, view.id);

    std::vector<std::string> statuses;
    for (const auto& state : events("main", "scanner-state"))
        statuses.push_back(state["status"]);
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 3),
        (std::vector<std::string> { "idle", "analyzing", "result" }));
    EXPECT_FALSE(events("scanner", "scanner-state").empty());

    // The card window stands beside the item, not over it.
    running.drain();
    auto card = running.backend().window_state("scanner");
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->visible);
    platform::Rect item { kClient.x + 380, kClient.y + 230, kClient.x + 440, kClient.y + 290 };
    bool covers = card->position.x < item.right
        && item.left < card->position.x + static_cast<int>(card->size.width) && card->position.y < item.bottom
        && item.top < card->position.y + static_cast<int>(card->size.height);
    EXPECT_FALSE(covers);

    // The tick then shows the label window over the game's client area.
    scanner->tick(app());
    running.drain();
    auto layer = running.backend().window_state("scanner-tags");
    ASSERT_TRUE(layer);
    EXPECT_TRUE(layer->visible);
    EXPECT_EQ(layer->position, (shell::PhysicalPosition { kClient.x, kClient.y }));
}

TEST_F(Flow, FailedOrUnreliableRecognitionShowsItsTextOnTheCard)
{
    struct Row {
        Result<scanner_worker::Reply> reply;
        std::string error;
    };
    scanner_worker::Reply ok_false;
    ok_false.ok = false;
    scanner_worker::Reply not_found;
    not_found.ok = true;
    std::vector<Row> rows = {
        { ok_false, std::string(scanner::kCouldNotStart) },
        { not_found, std::string(scanner::kNoReliableMatch) },
        { matched("ffffffffffffffffffffffff", { 0, 0, 8, 8 }), std::string(scanner::kNoReliableMatch) },
        { std::unexpected(std::string("Scanner engine stopped before returning a result.")),
            std::string(scanner::kCouldNotStart) },
    };
    for (auto& row : rows) {
        script->reply = row.reply;
        queue(release(kLeft, { kLeft, kShift }));
        auto view = wait_for("result");
        EXPECT_EQ(view.error, row.error);
        EXPECT_TRUE(view.candidates.empty());
        EXPECT_TRUE(scanner->tag_snapshot().tags.empty());
        scanner->close_card(app());
    }
}

TEST_F(Flow, ReleasesThatMustNotScanStartNothing)
{
    auto stale = release(kLeft, { kLeft, kShift }, { 400, 300 }, 700ms);
    auto other_window = release(kLeft, { kLeft, kShift });
    other_window.window = platform::WindowHandle { 99 };
    auto dragged = release(kLeft, { kLeft, kShift });
    dragged.dragged = true;
    for (const auto& event : { stale, other_window, dragged }) {
        queue(event);
        scanner->tick(app());
        EXPECT_FALSE(scanner->probe_busy());
    }
    EXPECT_EQ(script->captures, 0);
    EXPECT_EQ(scanner->snapshot().status, "idle");

    // With another modifier held the click is no scan shortcut but an inspection click: the probe
    // asks for a name and, finding no inspection window, leaves the card alone.
    scanner_worker::Reply nothing;
    nothing.ok = true;
    nothing.stage = "no_title";
    script->reply = nothing;
    auto before = scanner->snapshot().id;
    queue(release(kLeft, { kLeft, kShift, kControl }));
    scanner->tick(app());
    for (int i = 0; i < 200 && scanner->probe_busy(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(script->captures, 1);
    EXPECT_EQ(script->kind, "name");
    EXPECT_EQ(scanner->snapshot().id, before);
    EXPECT_EQ(scanner->snapshot().status, "idle");
}

TEST_F(Flow, ASecondShortcutDuringACaptureIsDropped)
{
    script->scan_delay = 0ms;
    scanner->probe_busy() = true;
    queue(release(kLeft, { kLeft, kShift }));
    scanner->tick(app());
    scanner->probe_busy() = false;
    EXPECT_EQ(script->captures, 0);
    // The shortcut's other key is swallowed once on its release.
    queue(release(kShift, { kShift }));
    auto before = scanner->inner().lock_taking_over()->suppressed_releases;
    EXPECT_EQ(before, (std::vector<std::uint16_t> { kShift }));
    scanner->tick(app());
    EXPECT_TRUE(scanner->inner().lock_taking_over()->suppressed_releases.empty());
}

TEST_F(Flow, AScanDismissedWhileTheEngineWorksLeavesNoTrace)
{
    script->scan_delay = 200ms;
    queue(release(kLeft, { kLeft, kShift }));
    wait_for("analyzing");
    scanner->dismiss(app());
    auto idle = scanner->snapshot();
    std::this_thread::sleep_for(400ms);
    auto after = scanner->snapshot();
    EXPECT_EQ(after.id, idle.id);
    EXPECT_EQ(after.status, "idle");
    EXPECT_TRUE(after.history.empty());
    EXPECT_TRUE(scanner->tag_snapshot().tags.empty());
}

TEST_F(Flow, NewPricesRepriceTheCardAndItsLabel)
{
    queue(release(kLeft, { kLeft, kShift }));
    auto view = wait_for("result");
    ASSERT_EQ(view.candidates.size(), 1u) << base::json::to_text(view);
    script->price = 2500;
    scanner->refresh_prices(app(), R"({"mode":"pve"})");
    EXPECT_EQ(scanner->snapshot().candidates[0].quote->price, 1000) << "another mode changes nothing";
    for (const char* unusable : { "{}", "not json", R"({"mode":7})" })
        scanner->refresh_prices(app(), unusable);
    EXPECT_EQ(scanner->snapshot().candidates[0].quote->price, 1000);
    EXPECT_TRUE(events("scanner", "scanner-prices").empty());

    scanner->refresh_prices(app(), R"({"mode":"regular"})");
    EXPECT_EQ(scanner->snapshot().candidates[0].quote->price, 2500);
    ASSERT_EQ(scanner->tag_snapshot().tags.size(), 1u);
    EXPECT_EQ(scanner->tag_snapshot().tags[0].item.quote->price, 2500);
    auto prices = events("scanner", "scanner-prices");
    ASSERT_EQ(prices.size(), 1u);
    EXPECT_EQ(prices[0]["id"], view.id);
    EXPECT_EQ(prices[0]["candidates"][0]["quote"]["price"], 2500);
}

TEST_F(Flow, TheMarketPricesListenerRefreshesTheScanner)
{
    {
        auto inner = scanner->inner().lock_taking_over();
        inner->view.status = "result";
        inner->view.mode = "regular";
        inner->view.candidates = { { kItem, "M4A1", 0.9, "image", std::nullopt } };
    }
    auto listener = scanner::subscribe_prices(app());
    (void)app().emit("market-prices", Json { { "mode", "regular" } });
    app().unlisten(listener);
    ASSERT_TRUE(scanner->snapshot().candidates[0].quote);
    EXPECT_EQ(scanner->snapshot().candidates[0].quote->price, 1000);
}

TEST_F(Flow, SubmittedAreasAreCheckedBeforeTheFrameIsTaken)
{
    // A card in "selecting" with its frame, as the scan start leaves it.
    std::uint64_t id = 0;
    {
        auto inner = scanner->inner().lock_taking_over();
        id = inner->view.id = scanner::next_scan_id();
        inner->view.status = "selecting";
        scanner::Frame frame;
        frame.width = 1920;
        frame.height = 1080;
        frame.pixels.assign(1920 * 1080 * 4, 0);
        inner->frame = std::move(frame);
    }
    auto nan = std::numeric_limits<double>::quiet_NaN();
    for (auto area :
        { std::array<double, 4> { -0.1, 0, 0.1, 0.1 }, { 0, 1.1, 0.1, 0.1 }, { nan, 0, 0.1, 0.1 } })
        EXPECT_EQ(scanner->submit(app(), id, area).error(), "Select an area inside the game.");
    EXPECT_EQ(scanner->submit(app(), id - 1, { 0.5, 0.5, 0.1, 0.1 }).error(), "Start a new scan.");
    EXPECT_EQ(scanner->submit(app(), id, { 0.5, 0.5, 0.001, 0.001 }).error(), "Select a larger item area.");
    EXPECT_TRUE(scanner->submit(app(), id, { 0.5, 0.5, 0.05, 0.05 }).has_value());
    EXPECT_EQ(scanner->submit(app(), id, { 0.5, 0.5, 0.05, 0.05 }).error(), "Start a new scan.");
    wait_for("result", false);
}

TEST_F(Flow, PinningSavesTheCardForTheNextScanAndClosingBringsItBack)
{
    queue(release(kLeft, { kLeft, kShift }));
    auto first = wait_for("result");
    ASSERT_TRUE(scanner->pin(app(), first.id, true).has_value());
    queue(release(kLeft, { kLeft, kShift }));
    auto second = wait_for("result");
    EXPECT_NE(second.id, first.id);
    ASSERT_EQ(second.pinnedCards.size(), 1u);
    EXPECT_EQ(second.pinnedCards[0].id, first.id);
    // The pinned card's label stays beside the new one.
    EXPECT_EQ(scanner->tag_snapshot().tags.size(), 2u);
    EXPECT_EQ(scanner->window_view("saved-" + std::to_string(first.id))->id, first.id);
    EXPECT_EQ(scanner->window_view("scanner-pin-1").error(), "Start a new scan.");

    EXPECT_EQ(scanner->activate(app(), second.id).has_value(), true) << "the current card answers at once";
    ASSERT_TRUE(scanner->activate(app(), first.id).has_value());
    EXPECT_EQ(scanner->snapshot().id, first.id);
    EXPECT_EQ(scanner->activate(app(), second.id).error(), "Pinned result is no longer available.");
    scanner->close_card(app());
    EXPECT_EQ(scanner->snapshot().status, "idle");
}

TEST_F(Flow, PinningStopsAtTwelveSavedCards)
{
    {
        auto inner = scanner->inner().lock_taking_over();
        for (int i = 0; i < 12; ++i) {
            scanner::SavedCard card;
            card.view.id = scanner::next_scan_id();
            card.view.pinned = true;
            inner->cards.emplace(scanner::saved_key(card.view.id), card);
        }
        inner->view.id = scanner::next_scan_id();
        inner->view.status = "analyzing";
    }
    auto id = scanner->snapshot().id;
    EXPECT_EQ(scanner->pin(app(), id, true).error(), "Wait for the scan to finish.");
    scanner->inner().lock_taking_over()->view.status = "result";
    EXPECT_EQ(scanner->pin(app(), id, true).error(), "Close a pinned result before pinning another.");
    EXPECT_TRUE(scanner->pin(app(), id, false).has_value());
}

TEST_F(Flow, LookupAndChoiceTakeOnlyCatalogueItems)
{
    queue(release(kLeft, { kLeft, kShift }));
    auto view = wait_for("result");
    std::string upper = kItem;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    for (const std::string& item : { std::string("customdogtags12345678910"), upper, std::string("abc") })
        EXPECT_EQ(scanner->lookup(app(), view.id, item).error(), "Choose an item from the list.") << item;
    EXPECT_EQ(scanner->lookup(app(), view.id + 100, "5448ba0b4bdc2d02308b456c").error(), "Start a new scan.");
    auto found = scanner->lookup(app(), view.id, "5448ba0b4bdc2d02308b456c");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->evidence, "manual");
    auto after = scanner->snapshot();
    EXPECT_EQ(after.candidates[0].id, "5448ba0b4bdc2d02308b456c");
    EXPECT_TRUE(scanner->tag_snapshot().tags.empty())
        << "a searched item is not the one at the scanned place";
    EXPECT_EQ(
        scanner->choose(app(), view.id, after.candidates.size()).error(), "Choose an item from the list.");
    EXPECT_EQ(scanner->feedback_submit(app(), view.id, "wrong").error(),
        "Feedback is unavailable for this result.");
}

TEST_F(Flow, AnnotateReliabilityFollowsTheLeadOverTheSecondCandidate)
{
    struct Row {
        double score;
        std::optional<double> second;
        bool tagged;
    };
    for (auto row : { Row { 0.85, std::nullopt, true }, Row { 0.85, 0.82, false }, Row { 0.85, 0.81, true },
             Row { 0.79, std::nullopt, false },
             Row { std::numeric_limits<double>::quiet_NaN(), std::nullopt, false } }) {
        std::uint64_t id = 0;
        {
            auto inner = scanner->inner().lock_taking_over();
            id = inner->view.id = scanner::next_scan_id();
            inner->view.status = "result";
            inner->view.width = 800;
            inner->view.height = 600;
            inner->view.candidates = { { "a", "A", row.score, "image", std::nullopt } };
            if (row.second)
                inner->view.candidates.push_back({ "b", "B", *row.second, "image", std::nullopt });
            inner->located = true;
            inner->bounds = { 10, 10, 50, 50 };
        }
        scanner->annotate(app(), id, scanner->snapshot().candidates[0], false);
        EXPECT_EQ(scanner->tag_snapshot().tags.size(), row.tagged ? 1u : 0u) << row.score;
    }
}

}

namespace {

// A review store that records what the scanner asks of it; `on_begin` runs inside `begin`.
struct RecordingReview final : scanner::Review {
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, Json>> finished;
    std::function<void()> on_begin;

    bool enabled() override { return true; }
    std::optional<std::string> begin(
        const shell::AppHandle&, std::string_view, std::string_view, const Json&, const Json&) override
    {
        if (on_begin)
            on_begin();
        std::lock_guard lock(mutex);
        opened.push_back("record-" + std::to_string(opened.size()));
        return opened.back();
    }
    void finish(std::string_view id, const Json& outcome) override
    {
        std::lock_guard lock(mutex);
        finished.emplace_back(std::string(id), outcome);
    }
};

struct Reviewed : Flow {
    std::shared_ptr<RecordingReview> review = std::make_shared<RecordingReview>();
    void SetUp() override
    {
        Flow::SetUp();
        scanner::install_review(review);
    }
    void TearDown() override { scanner::install_review(nullptr); }
};

TEST_F(Reviewed, EveryOpenedRecordIsClosedWithAnOutcome)
{
    queue(release(kLeft, { kLeft, kShift }));
    wait_for("result");
    ASSERT_EQ(review->opened.size(), 1u);
    ASSERT_EQ(review->finished.size(), 1u);
    EXPECT_EQ(review->finished[0].second["state"], "matched");
    EXPECT_EQ(review->finished[0].second["superseded"], false);

    // A configuration installed while the scan starts: the scan gives up before its capture, and
    // its record still gets an outcome.
    review->on_begin = [this] {
        auto inner = scanner->inner().lock_taking_over();
        scanner::apply_config(*inner, inner->view.config);
    };
    auto captures = script->captures;
    queue(release(kLeft, { kLeft, kShift }));
    scanner->tick(app());
    for (int i = 0; i < 200 && scanner->probe_busy(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(script->captures, captures);
    ASSERT_EQ(review->opened.size(), 2u);
    ASSERT_EQ(review->finished.size(), 2u);
    EXPECT_EQ(review->finished[1].first, review->opened[1]);
    EXPECT_EQ(review->finished[1].second["state"], "cancelled");

    // A shortcut while a capture runs is noted as skipped.
    review->on_begin = {};
    scanner->probe_busy() = true;
    queue(release(kLeft, { kLeft, kShift }));
    scanner->tick(app());
    scanner->probe_busy() = false;
    ASSERT_EQ(review->finished.size(), 3u);
    EXPECT_EQ(review->finished[2].second["stage"], "capture_busy");
}

}
