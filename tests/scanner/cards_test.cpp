// The card state, its tick rules, placement and traces, driven with fixtures of their own.

#include "scanner/placement.h"
#include "scanner/scanner.h"
#include "scanner/state.h"
#include "scanner/trace.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using scanner::FocusContinuity;
using scanner::FocusDecision;
using scanner::FocusKind;
using scanner::Inner;
using scanner::MonoClock;

TEST(CardDeadline, PinnedOrUnlimitedNeverExpireOthersNeverFallBeforeNow)
{
    struct Row {
        std::uint64_t now, elapsed, lifetime;
        bool pinned;
        std::uint64_t expected;
    };
    for (auto row : { Row { 10000, 2000, 5000, false, 13000 }, Row { 30000, 2000, 5000, false, 33000 },
             Row { 34000, 5000, 5000, false, 34000 }, Row { 34000, 9000, 5000, false, 34000 },
             Row { 10000, 90000, 5000, true, 0 }, Row { 10000, 90000, 0, false, 0 } })
        EXPECT_EQ(scanner::card_deadline(row.now, row.elapsed, row.lifetime, row.pinned), row.expected)
            << row.now << " " << row.elapsed << " " << row.lifetime << " " << row.pinned;
}

// Samples of the foreground (kind, offset from the start) and the decision each must give.
struct Sample {
    FocusKind kind;
    MonoClock::duration at;
    FocusDecision expected;
};

TEST(FocusContinuity, OnlyUninterruptedTimeWithAnotherApplicationInFrontIsLeaving)
{
    const auto R = FocusKind::Related;
    const auto U = FocusKind::Unknown;
    const auto E = FocusKind::External;
    const FocusDecision shown { true, false };
    const FocusDecision hidden { false, false };
    const FocusDecision left { false, true };
    std::vector<std::vector<Sample>> sequences = {
        { { R, 0ms, shown }, { E, 10s, hidden }, { E, 10699ms, hidden }, { E, 10700ms, left },
            { R, 11s, shown }, { U, 20s, shown }, { U, 20400ms, hidden } },
        { { R, 0ms, shown }, { E, 10ms, hidden }, { U, 20ms, hidden } },
        { { R, 0ms, shown }, { U, 100ms, shown }, { U, 2s, hidden }, { R, 3s, shown } },
    };
    // Activation moving between the game and a card: a gap without any foreground window each time.
    std::vector<Sample> flicker;
    for (int i = 0; i < 6; ++i) {
        flicker.push_back({ R, std::chrono::milliseconds(50 * i), shown });
        flicker.push_back({ U, std::chrono::milliseconds(50 * i + 25), shown });
    }
    sequences.push_back(flicker);
    const auto start = MonoClock::now();
    for (std::size_t s = 0; s < sequences.size(); ++s) {
        FocusContinuity focus;
        for (std::size_t i = 0; i < sequences[s].size(); ++i) {
            const auto& sample = sequences[s][i];
            auto decision = focus.observe(sample.kind, start + sample.at);
            EXPECT_EQ(decision.visible, sample.expected.visible) << "sequence " << s << " sample " << i;
            EXPECT_EQ(decision.abandoned, sample.expected.abandoned) << "sequence " << s << " sample " << i;
        }
    }
}

TEST(CardVisible, FollowsTheSwitchesAndTheStatus)
{
    scanner::Config config;
    config.enabled = true;
    config.showCard = false;
    config.showPriceTags = false;
    EXPECT_FALSE(scanner::card_visible(config, "result", true));
    EXPECT_FALSE(scanner::card_visible(config, "search", true));
    EXPECT_TRUE(scanner::card_visible(config, "selecting", true));
    config.showCard = true;
    EXPECT_TRUE(scanner::card_visible(config, "result", true));
    EXPECT_FALSE(scanner::card_visible(config, "result", false));
    EXPECT_FALSE(scanner::card_visible(config, "idle", true));
    config.enabled = false;
    EXPECT_FALSE(scanner::card_visible(config, "selecting", true));
}

TEST(OverlayPosition, NeverCoversTheItemWhenAnySideFits)
{
    using scanner::Box;
    struct Row {
        Box clip;
        platform::Point anchor;
        std::optional<Box> item;
        std::array<std::int64_t, 2> size;
        platform::Point expected;
    };
    const Box hd { 0, 0, 1920, 1080 };
    const Row rows[] = {
        { hd, { 64, 1035 }, Box { 10, 990, 94, 1074 }, { 440, 650 }, { 108, 426 } },
        { hd, { 42, 42 }, Box { 0, 0, 84, 84 }, { 440, 650 }, { 98, 14 } },
        { hd, { 1878, 42 }, Box { 1836, 0, 1920, 84 }, { 440, 650 }, { 1476, 98 } },
        { hd, { 42, 1038 }, Box { 0, 996, 84, 1080 }, { 440, 650 }, { 98, 426 } },
        { hd, { 1878, 1038 }, Box { 1836, 996, 1920, 1080 }, { 440, 650 }, { 1382, 426 } },
        { hd, { 898, 448 }, Box { 730, 280, 1066, 616 }, { 440, 650 }, { 1080, 426 } },
        { hd, { 168, 650 }, Box { 0, 400, 336, 900 }, { 440, 650 }, { 350, 426 } },
        { { 800, 50, 2720, 1130 }, { 2660, 1060 }, Box { 2600, 1000, 2710, 1110 }, { 550, 812 },
            { 2036, 314 } },
        { { 0, 0, 1000, 1200 }, { 500, 600 }, Box { 100, 550, 900, 650 }, { 440, 450 }, { 514, 664 } },
        { { 0, 0, 800, 600 }, { 400, 300 }, Box { 0, 0, 800, 600 }, { 440, 580 }, { 356, 16 } },
        { hd, { 960, 540 }, std::nullopt, { 440, 650 }, { 506, 426 } },
        // An item without area counts as the anchor's pixel.
        { hd, { 960, 540 }, Box { 900, 500, 900, 600 }, { 440, 650 }, { 506, 426 } },
    };
    for (const auto& row : rows) {
        auto position = scanner::overlay_position(row.clip, row.anchor, row.item, row.size, 14);
        EXPECT_EQ(position, row.expected) << row.anchor.x << "," << row.anchor.y;
        EXPECT_EQ(scanner::overlay_position(row.clip, row.anchor, row.item, row.size, 14), position);
    }
}

TEST(VisibleClient, TheWorkAreaCutsTheClientAreaUnlessNothingIsLeft)
{
    platform::GameRect client { 100, 50, 1920, 1080 };
    EXPECT_EQ(scanner::visible_client(client, scanner::WorkArea { { 0, 0 }, 1920, 1040 }),
        (scanner::Box { 0, 0, 1820, 990 }));
    EXPECT_EQ(scanner::visible_client(client, scanner::WorkArea { { 5000, 0 }, 800, 600 }),
        (scanner::Box { 0, 0, 1920, 1080 }));
    EXPECT_EQ(scanner::visible_client(client, std::nullopt), (scanner::Box { 0, 0, 1920, 1080 }));
}

scanner::Frame frame_of(std::size_t width, std::size_t height, std::uint8_t value)
{
    scanner::Frame frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.assign(width * height * 4, value);
    return frame;
}

TEST(FrameStats, SamplesAboutSixtyFiveThousandPixelsWhateverTheSize)
{
    auto hd = scanner::frame_stats(frame_of(1920, 1080, 0));
    EXPECT_EQ(hd["samples"], 66891);
    EXPECT_EQ(hd["nonzero"], 0);
    EXPECT_EQ(hd["peak"], 0);
    EXPECT_EQ(hd["mean"], 0.0);

    auto small = frame_of(300, 400, 0);
    small.pixels[4 * 7 + 2] = 90; // red of pixel 7
    small.pixels[4 * 7 + 3] = 255; // alpha is not counted
    auto stats = scanner::frame_stats(small);
    EXPECT_EQ(stats["samples"], 120000);
    EXPECT_EQ(stats["nonzero"], 1);
    EXPECT_EQ(stats["peak"], 90);
    EXPECT_DOUBLE_EQ(stats["mean"].get<double>(), 90.0 / 120000 / 3);
}

TEST(PointerArea, ASquareOfAHeightSeventeenthAroundThePointer)
{
    struct Row {
        std::size_t width, height;
        std::array<std::size_t, 2> cursor;
        std::array<std::size_t, 4> pixels; // x, y, w, h
    };
    for (auto row : { Row { 1920, 1080, { 960, 540 }, { 929, 509, 63, 63 } },
             Row { 640, 480, { 320, 240 }, { 304, 224, 32, 32 } },
             Row { 5120, 2880, { 2000, 2000 }, { 1930, 1930, 140, 140 } },
             Row { 1920, 1080, { 10, 10 }, { 0, 0, 63, 63 } },
             Row { 1920, 1080, { 1915, 1075 }, { 1884, 1044, 36, 36 } } }) {
        auto area = scanner::pointer_area(row.width, row.height, row.cursor);
        double w = static_cast<double>(row.width);
        double h = static_cast<double>(row.height);
        EXPECT_DOUBLE_EQ(area[0], row.pixels[0] / w) << row.height;
        EXPECT_DOUBLE_EQ(area[1], row.pixels[1] / h) << row.height;
        EXPECT_DOUBLE_EQ(area[2], row.pixels[2] / w) << row.height;
        EXPECT_DOUBLE_EQ(area[3], row.pixels[3] / h) << row.height;
    }
}

scanner::Tag tag_of(std::uint64_t id, bool pinned = false)
{
    scanner::Tag tag;
    tag.scanId = id;
    tag.pinned = pinned;
    tag.bounds = { 1, 1, 20, 20 };
    return tag;
}

void show_result(Inner& inner, std::string name, bool pinned)
{
    scanner::stash_current(inner);
    inner.view.id = scanner::next_scan_id();
    inner.view.status = "result";
    inner.view.pinned = pinned;
    inner.view.candidates = { { "id-" + name, name, 0.9, "image", std::nullopt } };
    inner.tags.push_back(tag_of(inner.view.id, pinned));
}

TEST(CardState, ClosingRestoresTheNewestSavedCardThenGoesIdleWithAFreshId)
{
    Inner inner;
    show_result(inner, "A", true);
    auto a = inner.view.id;
    show_result(inner, "B", true);
    auto b = inner.view.id;
    show_result(inner, "C", false);
    auto c = inner.view.id;
    ASSERT_EQ(inner.cards.size(), 2u);
    EXPECT_TRUE(inner.cards.contains("saved-" + std::to_string(a)));

    auto snapshot = scanner::snapshot_of(inner);
    ASSERT_EQ(snapshot.pinnedCards.size(), 2u);
    EXPECT_EQ(snapshot.pinnedCards[0], (scanner::PinnedCard { a, "A" }));
    EXPECT_EQ(snapshot.pinnedCards[1], (scanner::PinnedCard { b, "B" }));

    auto released = scanner::release_current(inner);
    EXPECT_TRUE(released.restored);
    EXPECT_EQ(inner.view.id, b);
    EXPECT_TRUE(inner.view.pinned);
    EXPECT_TRUE(std::ranges::none_of(inner.tags, [c](const scanner::Tag& tag) { return tag.scanId == c; }));

    EXPECT_TRUE(scanner::release_current(inner).restored);
    EXPECT_EQ(inner.view.id, a);
    EXPECT_TRUE(inner.cards.empty());
    ASSERT_EQ(inner.tags.size(), 1u);
    EXPECT_EQ(inner.tags[0].scanId, a);

    EXPECT_FALSE(scanner::release_current(inner).restored);
    EXPECT_GT(inner.view.id, c);
    EXPECT_EQ(inner.view.status, "idle");
    EXPECT_FALSE(inner.view.pinned);
    EXPECT_TRUE(inner.tags.empty());
    EXPECT_EQ(inner.view.candidates.size(), 1u) << "the closed card's candidates stay";
}

TEST(CardState, InstallingAConfigurationClearsEverythingButTheHistory)
{
    Inner inner;
    show_result(inner, "A", true);
    inner.view.status = "analyzing";
    inner.view.history.push_back({ 1, {}, "pve", 5 });
    inner.suppressed_releases = { 16 };
    auto before = inner.view.id;
    scanner::Config config;
    config.enabled = false;
    config.width = 500;
    scanner::apply_config(inner, config);
    EXPECT_EQ(inner.config_revision, 1u);
    EXPECT_GT(inner.view.id, before);
    EXPECT_TRUE(inner.cards.empty());
    EXPECT_TRUE(inner.tags.empty());
    EXPECT_EQ(inner.view.status, "idle");
    EXPECT_FALSE(inner.view.pinned);
    EXPECT_EQ(inner.view.config.width, 500u);
    EXPECT_EQ(inner.view.history.size(), 1u);
    EXPECT_TRUE(inner.suppressed_releases.empty());
}

TEST(CardState, TheTagViewLeavesOutExpiredTagsAndEverythingWhenTagsAreOff)
{
    Inner inner;
    inner.view.config.enabled = true;
    auto forever = tag_of(1);
    auto later = tag_of(2);
    later.expiresAt = 2000;
    auto past = tag_of(3);
    past.expiresAt = 500;
    auto pinned = tag_of(4, true);
    pinned.expiresAt = 500;
    inner.tags = { forever, later, past, pinned };
    inner.rect = { 5, 6, 800, 600 };
    auto view = scanner::tag_view_of(inner, 1000);
    std::vector<std::uint64_t> ids;
    for (const auto& tag : view.tags)
        ids.push_back(tag.scanId);
    EXPECT_EQ(ids, (std::vector<std::uint64_t> { 1, 2, 4 }));
    EXPECT_EQ(view.width, 800);
    inner.view.config.showPriceTags = false;
    EXPECT_TRUE(scanner::tag_view_of(inner, 1000).tags.empty());
    EXPECT_EQ(inner.tags.size(), 4u);
}

TEST(CardRecords, KeepTheirDeclaredKeyOrder)
{
    Inner inner;
    auto text = base::json::to_text(scanner::snapshot_of(inner));
    EXPECT_TRUE(text.starts_with(
        R"({"pinnedCards":[],"feedback":null,"pinned":false,"id":0,"status":"idle","config":{)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("width":0,"height":0,"stale":false,"fetchedAt":0,"history":[]})")) << text;
    scanner::Feedback offer;
    offer.id = "x";
    inner.view.feedback = offer;
    EXPECT_NE(base::json::to_text(inner.view).find(R"("feedback":{"id":"x","submitted":false})"),
        std::string::npos);
    auto tags = base::json::to_text(scanner::tag_view_of(inner, 0));
    EXPECT_TRUE(tags.ends_with(R"("tags":[],"width":0,"height":0,"language":"","pending":null})")) << tags;
}

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return { std::istreambuf_iterator<char>(in), {} };
}

TEST(ScanTrace, AProbeThatFoundNothingKeepsTheLastRealResult)
{
    test_support::TempFolder folder;
    auto frame = frame_of(64, 64, 0);
    frame.trace_path = folder.path() / "traces" / "scanner-last.json";
    frame.method = "icon";
    frame.cursor = { 3, 4 };
    scanner::scanner_trace(frame, { { "pipeline", 6 }, { "stage", "icon_match" } });
    frame.method = "inspection";
    scanner::scanner_trace(
        frame, { { "stage", "inspection_probe" }, { "response", { { "matched", false } } } });

    auto last = base::json::Value::parse(read_text(folder.path() / "traces" / "scanner-last.json"));
    EXPECT_EQ(last["stage"], "icon_match");
    EXPECT_EQ(last["method"], "icon");
    EXPECT_EQ(last["cursor"], base::json::Value::parse("[3,4]"));
    EXPECT_EQ(last["frame"], base::json::Value::parse("[64,64]"));
    EXPECT_EQ(last["captureBackend"], "windows-graphics-capture");
    auto probe
        = base::json::Value::parse(read_text(folder.path() / "traces" / "scanner-last-inspection.json"));
    EXPECT_EQ(probe["stage"], "inspection_probe");

    scanner::scanner_trace(
        frame, { { "stage", "inspection_probe" }, { "response", { { "matched", true } } } });
    last = base::json::Value::parse(read_text(folder.path() / "traces" / "scanner-last.json"));
    EXPECT_EQ(last["stage"], "inspection_probe");
    // Written indented, keys in byte order.
    auto text = read_text(folder.path() / "traces" / "scanner-last-icon.json");
    EXPECT_TRUE(text.starts_with("{\n  \"captureBackend\"")) << text;
}

TEST(ScanTrace, AWriterNeverTakesTheTemporaryOfAnother)
{
    // Another writer's temporaries stand at the shared sibling names ("….next"); this write must
    // still replace both targets whole.
    test_support::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "scanner-last.next");
    std::filesystem::create_directories(folder.path() / "scanner-last-icon.next");
    auto frame = frame_of(64, 64, 0);
    frame.trace_path = folder.path() / "scanner-last.json";
    frame.method = "icon";
    scanner::scanner_trace(frame, { { "stage", "icon_match" } });
    for (const char* name : { "scanner-last.json", "scanner-last-icon.json" }) {
        auto trace = base::json::Value::parse(read_text(folder.path() / name), nullptr, false);
        ASSERT_FALSE(trace.is_discarded()) << name;
        EXPECT_EQ(trace["stage"], "icon_match") << name;
    }
    std::size_t leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        leftovers += entry.is_regular_file() && entry.path().extension() == ".next";
    EXPECT_EQ(leftovers, 0u);
}

TEST(ReviewFinish, TheOutcomeBecomesTheFramesDiagnosticsWithoutARecord)
{
    scanner::Frame frame;
    scanner::review_finish(frame, { { "state", "cancelled" }, { "stage", "pointer_outside" } });
    EXPECT_EQ((*frame.diagnostics->read_taking_over())["stage"], "pointer_outside");
}

}
