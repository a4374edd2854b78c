#include "state_fixture.h"

#include "base/encoding.h"
#include "base/uuid.h"
#include "platform/hotkey.h"

#include <fcntl.h>
#include <future>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

using namespace loot_test;

// Sets a file's last-write time `seconds` away from now.
void age(const std::filesystem::path& path, int seconds)
{
    struct timespec times[2] {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Candidates : public LootFixture { };

TEST_F(Candidates, OnlyNewScreenshotsOfTheGamesNamingAndASensibleSizeAreTaken)
{
    write_screenshot("0001-before.png");
    write_screenshot("0002-rewritten.png", 2000);
    auto before = loot::list_folder(shots);
    ASSERT_TRUE(before);
    auto picture = loot::folder_picture(*before);
    auto start = loot::file_time_now();

    struct Case {
        const char* why;
        std::string name;
        std::size_t size;
        bool taken;
    };
    const Case cases[] = {
        { "the smallest size", "1234-a.png", 1'025, true },
        { "too small", "1235-a.png", 1'024, false },
        { "the largest size", "1236-a.png", 23'999'999, true },
        { "too large", "1237-a.png", 24'000'000, false },
        { "upper-case extension", "1238-b.PNG", 4096, true },
        { "three digits", "123-c.png", 4096, false },
        { "no dash", "12345.png", 4096, false },
        { "another extension", "1239-d.jpg", 4096, false },
    };
    for (const auto& c : cases)
        write_screenshot(c.name, c.size);
    write_screenshot("0002-rewritten.png", 3000);
    std::filesystem::create_directories(shots / "1240-folder.png");
    std::filesystem::create_symlink(shots / "1234-a.png", shots / "1241-link.png");
    write_screenshot("1242-old.png");
    age(shots / "1242-old.png", -3);

    auto listing = loot::list_folder(shots);
    ASSERT_TRUE(listing);
    std::set<std::string> taken;
    std::size_t position = 0;
    while (auto candidate = loot::next_screenshot(*listing, picture, start, position))
        taken.insert(candidate->path.filename().string());
    for (const auto& c : cases)
        EXPECT_EQ(taken.contains(c.name), c.taken) << c.why;
    EXPECT_TRUE(taken.contains("0002-rewritten.png")) << "rewritten with another size";
    EXPECT_FALSE(taken.contains("0001-before.png")) << "unchanged since the picture";
    EXPECT_FALSE(taken.contains("1240-folder.png"));
    EXPECT_FALSE(taken.contains("1241-link.png"));
    EXPECT_FALSE(taken.contains("1242-old.png")) << "written more than a second before the start";

    position = 0;
    EXPECT_FALSE(loot::next_screenshot(*listing, {}, 5, position)) << "a start time below one second";
}

TEST(Quotes, PricesComeFromTheQuoteOfTheSameIdAndABannedItemHasNone)
{
    auto quote = [](std::string id, std::optional<double> price, std::optional<double> average, bool banned) {
        market::Quote made;
        made.id = std::move(id);
        made.price = price;
        made.average = average;
        made.banned = banned;
        made.updated = "at-" + made.id;
        return made;
    };
    std::vector<market::Quote> quotes
        = { quote("priced", 10, 20, false), quote("average", std::nullopt, 20, false),
              quote("banned", 10, 20, true), quote("nothing", std::nullopt, std::nullopt, false) };
    struct Case {
        std::string id;
        std::optional<double> price;
        std::string priceAt;
    };
    const Case cases[] = {
        { "priced", 10, "at-priced" },
        { "average", 20, "at-average" },
        { "banned", std::nullopt, "at-banned" },
        { "nothing", std::nullopt, "at-nothing" },
        { "unquoted", 7, "kept" },
    };
    for (const auto& c : cases) {
        std::vector<loot_recognition::LootItem> items = { item(c.id) };
        items[0].price = 7;
        items[0].priceAt = "kept";
        loot::apply_quotes(items, quotes);
        EXPECT_EQ(items[0].price, c.price) << c.id;
        EXPECT_EQ(items[0].priceAt, c.priceAt) << c.id;
    }
}

class Watcher : public LootFixture { };

TEST_F(Watcher, TheLootKeyPressesTheScreenshotKeyAndKeepsThePricedDraftForReview)
{
    write_pending(record("old-draft"));
    write_screenshot("0001-earlier.png");
    load();
    hold_next_analysis();
    screenshot_on_next_poll("2024-06-01[20-15]_inventory.png");
    loot::request_capture(*loot);
    EXPECT_EQ(loot->snapshot().status == "waiting" || loot->snapshot().status == "analyzing", true);
    EXPECT_FALSE(std::filesystem::exists(pending_file())) << "a new request drops the old draft";
    ASSERT_TRUE(wait_for_analyses(1));
    EXPECT_EQ(wait_for_status("analyzing").status, "analyzing");
    release_analysis();

    auto snapshot = wait_for_status("review");
    ASSERT_EQ(snapshot.status, "review");
    ASSERT_TRUE(snapshot.draft);
    const auto& draft = *snapshot.draft;
    EXPECT_EQ(draft.analysisVersion, 10u);
    EXPECT_TRUE(base::is_uuid(draft.id));
    EXPECT_EQ(draft.filename, "2024-06-01[20-15]_inventory.png");
    EXPECT_EQ(draft.mode, "regular");
    EXPECT_EQ(draft.expenses, 0);
    EXPECT_EQ(draft.cropRight, 0.62);
    ASSERT_EQ(draft.items.size(), 1u);
    EXPECT_EQ(draft.items[0].price, 120);
    EXPECT_EQ(draft.items[0].priceAt, "2024-01-01T12:00:00Z");
    EXPECT_TRUE(snapshot.image == "data:image/png;base64," + base::encode_base64(screenshot_bytes(4096)));
    EXPECT_EQ(analysed, std::vector { shots / "2024-06-01[20-15]_inventory.png" });

    auto on_disk
        = base::json::from_text<loot_recognition::RaidLoot>(*test_support::read_file(pending_file()));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, draft);
    EXPECT_FALSE(std::filesystem::exists(folder() / "pending-review.next"));

    ASSERT_EQ(desktop.insertions.size(), 1u);
    EXPECT_EQ(desktop.insertions[0].size(), 2u) << "F12 down and up";
    // waiting, analyzing, review
    EXPECT_EQ(wait_for_events("loot-state", 3), 3u);
    EXPECT_EQ(events_named("loot-error"), 0u);
}

TEST_F(Watcher, TheAnalysisIsReadiedOnlyWhenAskedOnceOffTheAskingThreadAtALowerPriority)
{
    struct Prepared {
        std::thread::id thread;
        int nice = 0;
    };
    std::atomic<int> prepares = 0;
    std::promise<Prepared> prepared;
    auto made_host = host();
    made_host.prepare = [&prepares, &prepared] {
        if (prepares++ == 0)
            prepared.set_value(
                { std::this_thread::get_id(), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) });
    };
    auto made = loot::Loot::load(std::move(made_host));
    ASSERT_TRUE(made.has_value());
    loot = std::move(*made);

    // Before the main page is ready: the request is analysed, and tracking's start readied nothing.
    screenshot_on_next_poll();
    loot::request_capture(*loot);
    EXPECT_EQ(wait_for_status("review").status, "review");
    EXPECT_EQ(analysed.size(), 1u);
    EXPECT_EQ(prepares, 0) << "readied before anything asked for it";

    EXPECT_TRUE(loot::start_preparation(*loot));
    EXPECT_FALSE(loot::start_preparation(*loot)) << "a second page report starts nothing";
    auto ran = prepared.get_future();
    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready) << "nothing readied the analysis";
    auto got = ran.get();
    EXPECT_NE(got.thread, std::this_thread::get_id());
    // The pages still loading come first.
    EXPECT_GT(got.nice, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    // Waits for the preparation's thread too, which holds the state.
    stop();
    EXPECT_EQ(prepares, 1);
}

TEST_F(Watcher, ARequestEndsWithTheErrorOfTheStepThatFailed)
{
    struct Case {
        const char* why;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        { "no screenshot within 12 s", [] {}, "loot.noNewScreenshot" },
        { "the game minimized", [this] { desktop.find(kGame)->minimized = true; }, "loot.focusGame" },
        { "another window in front", [this] { desktop.foreground = {}; }, "loot.focusGame" },
        { "a modifier held for 3 s", [this] { desktop.keys.down.insert(platform::kVkShift); },
            "status.keyHeld" },
        { "no screenshot key", [this] { settings.captureKey = ""; }, "error.key" },
        { "no screenshot folder", [this] { settings.folder = (temp / "gone").string(); }, "error.folder" },
        { "the analysis refused it",
            [this] {
                screenshot_on_next_poll();
                analysis_error = "loot.noInventoryScreenshot";
            },
            "loot.noInventoryScreenshot" },
        { "the analysis threw",
            [this] {
                screenshot_on_next_poll();
                throw_in_analysis = true;
            },
            "loot.failed" },
    };
    for (const auto& c : cases) {
        load();
        c.arrange();
        loot::request_capture(*loot);
        auto snapshot = wait_for_status("error");
        EXPECT_EQ(snapshot.error, c.error) << c.why;
        EXPECT_FALSE(snapshot.draft) << c.why;

        // Put right for the next case; the watcher serves the next request.
        desktop = platform::FakeDesktop {};
        desktop.add({ .handle = kGame,
            .image_name = "EscapeFromTarkov.exe",
            .client = platform::GameRect { 0, 0, 800, 600 } });
        desktop.foreground = kGame;
        settings.captureKey = "F12";
        settings.folder = shots.string();
        analysis_error.clear();
        throw_in_analysis = false;
        std::lock_guard lock(hook_mutex);
        on_sleep = nullptr;
    }
    // After a thrown analysis the same watcher still serves.
    screenshot_on_next_poll("1111-after.png");
    loot::request_capture(*loot);
    EXPECT_EQ(wait_for_status("review").status, "review");
}

TEST_F(Watcher, AKeyHeldBrieflyIsWaitedFor)
{
    load();
    desktop.keys.down.insert(platform::kVkControl);
    {
        std::lock_guard lock(hook_mutex);
        on_sleep = [this, sleeps = 0](std::chrono::milliseconds duration) mutable {
            if (duration == 40ms && ++sleeps == 5)
                desktop.keys.down.clear();
            if (duration == 120ms && sleeps >= 5 && !std::filesystem::exists(shots / "1000-shot.png"))
                write_screenshot("1000-shot.png");
        };
    }
    loot::request_capture(*loot);
    auto snapshot = wait_for_status("review");
    EXPECT_EQ(snapshot.status, "review") << snapshot.error.value_or("");
}

TEST_F(Watcher, AScreenshotStillBeingWrittenIsTakenAtALaterPoll)
{
    load();
    {
        std::lock_guard lock(hook_mutex);
        on_sleep = [this, step = 0](std::chrono::milliseconds duration) mutable {
            if (duration == 120ms && step == 0) {
                write_screenshot("1000-growing.png", 2000);
                step = 1;
            } else if (duration == 180ms && step == 1) {
                write_screenshot("1000-growing.png", 5000);
                step = 2;
            }
        };
    }
    loot::request_capture(*loot);
    auto snapshot = wait_for_status("review");
    ASSERT_EQ(snapshot.status, "review");
    ASSERT_TRUE(snapshot.image);
    EXPECT_EQ(snapshot.image->size(), std::string("data:image/png;base64,").size() + 5000 / 3 * 4 + 4);
}

TEST_F(Watcher, OfTwoNewScreenshotsTheLaterOneIsTaken)
{
    load();
    on_first_poll([this] {
        write_screenshot("1000-later.png");
        write_screenshot("1000-earlier.png");
        age(shots / "1000-earlier.png", -1);
    });
    loot::request_capture(*loot);
    auto snapshot = wait_for_status("review");
    ASSERT_TRUE(snapshot.draft);
    EXPECT_EQ(snapshot.draft->filename, "1000-later.png");
}

TEST_F(Watcher, ANewRequestOvertakesARunningAnalysisWithoutAnError)
{
    load();
    hold_next_analysis();
    screenshot_on_next_poll("1000-first.png");
    loot::request_capture(*loot);
    ASSERT_TRUE(wait_for_analyses(1));

    // Three presses while the first is analysed: one wake-up, the newest request.
    for (int i = 0; i < 3; ++i)
        loot::request_capture(*loot);
    EXPECT_EQ(loot->snapshot().status, "waiting");
    screenshot_on_next_poll("1000-second.png");
    release_analysis();

    auto snapshot = wait_for_status("review");
    ASSERT_TRUE(snapshot.draft);
    EXPECT_EQ(snapshot.draft->filename, "1000-second.png") << "a screenshot newer than the new request";
    EXPECT_EQ(analysed.size(), 2u) << "only the newest of the three was served";
    EXPECT_FALSE(snapshot.error);
    EXPECT_EQ(events_named("loot-error"), 0u);
}

TEST_F(Watcher, ACancelWhileWaitingDropsTheScreenshotFoundAfterwards)
{
    load();
    on_first_poll([this] {
        ASSERT_TRUE(loot::cancel_pending(*loot));
        write_screenshot("1000-late.png");
    });
    loot::request_capture(*loot);
    // The watcher goes back to waiting for wake-ups; a closed channel then ends it.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(shots / "1000-late.png") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    loot->wake_up()->close();
    while (loot->shared().use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(loot->shared().use_count(), 1) << "the watcher did not end";
    auto snapshot = loot->snapshot();
    EXPECT_EQ(snapshot.status, "idle");
    EXPECT_FALSE(snapshot.error);
    EXPECT_TRUE(analysed.empty());
    EXPECT_FALSE(std::filesystem::exists(pending_file()));
}

TEST_F(Watcher, ARequestStartReportsASwitchedOffFeatureOrAnUnusableStateOnlyByAnEvent)
{
    load();
    feature_on = false;
    loot::request_capture(*loot);
    EXPECT_EQ(sink.events().back().payload, R"("This feature is temporarily unavailable.")");
    EXPECT_EQ(loot->snapshot().status, "idle");

    feature_on = true;
    {
        std::lock_guard lock(mutex);
        settings_poisoned = true;
    }
    loot::request_capture(*loot);
    EXPECT_EQ(sink.events().back().name, "loot-error");
    EXPECT_EQ(sink.events().back().payload, R"("loot.failed")");
    EXPECT_EQ(loot->snapshot().status, "idle");
    EXPECT_EQ(events_named("loot-state"), 0u);
}

TEST_F(Watcher, AClosedChannelEndsTheRequestAtOnce)
{
    load();
    loot->wake_up()->close();
    loot::request_capture(*loot);
    EXPECT_EQ(loot->snapshot().status, "error");
    EXPECT_EQ(sink.events().back().payload, R"("loot.failed")");
}

}
