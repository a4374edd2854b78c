#include "platform/image_file.h"
#include "raid_reader/screen_reader.h"
#include "screens.h"
#include "support/requirements.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

namespace {

using raid_reader::ReaderState;
using raid_test::ScriptedOcr;

// A PNG whose header claims `width` x `height`: the size checks come before any pixel is decoded.
std::string png_header(std::uint32_t width, std::uint32_t height)
{
    auto be32 = [](std::uint32_t v) {
        return std::string { static_cast<char>(v >> 24), static_cast<char>(v >> 16),
            static_cast<char>(v >> 8), static_cast<char>(v) };
    };
    auto chunk = [&](std::string type, std::string data) {
        std::string body = type + data;
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
    };
    std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "xx")
        + chunk("IEND", "");
}

class ScreenReader : public ::testing::Test {
protected:
    ReaderState scripted_state()
    {
        ReaderState state;
        state.make_session = raid_test::scripted(script);
        state.now = [this] { return now; };
        return state;
    }
    test_support::TempFolder temp;
    std::shared_ptr<ScriptedOcr> script = std::make_shared<ScriptedOcr>();
    raid_reader::Clock::time_point now = raid_reader::Clock::time_point() + std::chrono::hours(1);
};

TEST_F(ScreenReader, ImagesOutsideTheSizeLimitsAreRefused)
{
    struct Case {
        std::uint32_t width, height;
        bool accepted;
    };
    const Case cases[] = { { 299, 200, false }, { 300, 199, false }, { 300, 16385, false },
        { 16385, 300, false }, { 7000, 6000, false }, { 300, 200, true } };
    for (const auto& row : cases) {
        auto path = temp / ("shot-" + std::to_string(row.width) + "x" + std::to_string(row.height) + ".png");
        if (row.accepted) {
            raid_test::render_shot(path, row.width, row.height, "customs", 0, {}, std::nullopt);
        } else {
            test_support::write_file(path, png_header(row.width, row.height));
        }
        ReaderState state = scripted_state();
        auto read = raid_reader::read_screenshot(state, path.string(), {}, "pmc");
        if (row.accepted)
            EXPECT_TRUE(read) << row.width << "x" << row.height << ": " << (read ? "" : read.error());
        else
            EXPECT_EQ(raid_test::error_of(read), platform::kInvalidArgumentMessage)
                << row.width << "x" << row.height;
    }
}

TEST_F(ScreenReader, UnreadableFilesFailWithTheDecodersText)
{
    ReaderState state = scripted_state();
    auto missing = raid_reader::read_screenshot(state, (temp / "missing.png").string(), {}, "pmc");
    EXPECT_EQ(raid_test::error_of(missing), "No such file or directory");
    test_support::write_file(temp / "text.png", "not an image at all");
    auto text = raid_reader::read_screenshot(state, (temp / "text.png").string(), {}, "pmc");
    EXPECT_EQ(raid_test::error_of(text), "The image format is not recognised");
    std::string cut = png_header(640, 480);
    test_support::write_file(temp / "cut.png", cut);
    auto truncated = raid_reader::read_screenshot(state, (temp / "cut.png").string(), {}, "pmc");
    EXPECT_FALSE(truncated) << "a file whose pixels are missing";
}

TEST_F(ScreenReader, APipeNamedLikeAScreenshotFailsAtOnce)
{
    auto pipe = temp / "shot.png";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&] {
        ReaderState state = scripted_state();
        return raid_test::error_of(raid_reader::read_screenshot(state, pipe.string(), {}, "pmc"));
    });
    bool done = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!done) {
        // Lets a reader held at the open see the end of the pipe, so the test can end.
        int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    }
    EXPECT_TRUE(done) << "the read waited for a writer of the pipe";
    EXPECT_EQ(reading.get(), platform::kNotAFileMessage);
}

TEST_F(ScreenReader, WithoutTheBlockOnlyTheBandIsReadAndTheTimerStillCounts)
{
    struct Case {
        std::uint32_t width, height;
        std::array<std::uint32_t, 4> region;
    };
    // 2560 x 1440 is wider than 1.45: a crop of 936, a band of 121 rows from x = 1624.
    // 1280 x 1024 is not: the whole width, 166 rows.
    const Case cases[] = { { 2560, 1440, { 1624, 0, 936, 121 } }, { 1280, 1024, { 0, 0, 1280, 166 } } };
    for (const auto& row : cases) {
        raid_screen::Screen screen;
        screen.width = row.width;
        screen.height = row.height;
        screen.panel = false;
        auto path = temp / "plain.png";
        ASSERT_TRUE(raid_screen::write_png(path, raid_screen::render(screen)));
        ReaderState state = scripted_state();
        auto read = raid_reader::read_screenshot(state, path.string(), raid_test::exits_of("customs"), "pmc");
        ASSERT_TRUE(read) << read.error();
        EXPECT_FALSE(read->panel);
        EXPECT_FALSE(read->cached);
        EXPECT_TRUE(read->lines.empty() && read->entries.empty() && read->observedExits.empty());
        EXPECT_EQ(read->analysis.backend, "idle");
        EXPECT_EQ(read->analysis.ocrRows, 0U);
        EXPECT_EQ(read->analysis.region, row.region);
        EXPECT_EQ(script->sessions, 0);
    }
}

TEST_F(ScreenReader, RowsAreRecognisedOneByOneAndMatchedWithTheirStates)
{
    auto shot = raid_test::render_shot(temp / "shot.png", 2560, 1440, "customs", 4, { 1 });
    // What a recogniser returns for the four rows: one closed by colour, one by its text.
    script->answers
        = { std::string("EXFIL 01: Boiler Room Basement (Co-op)"), std::string("EXFIL 02: Crossroads"),
              std::string("EXFIL 03: Dorms V-Ex closed"), std::string("EXFIL 04: Crossroads") };
    ReaderState state = scripted_state();
    auto read
        = raid_reader::read_screenshot(state, shot.path.string(), raid_test::exits_of("customs"), "pmc");
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->panel);
    EXPECT_EQ(read->remainingSeconds, 1154U);
    EXPECT_EQ(read->analysis.ocrRows, 4U);
    ASSERT_EQ(read->lines.size(), 4U);
    ASSERT_EQ(script->crops.size(), 4U);
    auto layout = raid_screen::layout_for(2560, 1440);
    EXPECT_EQ(read->analysis.region[0], layout.panel_x);
    EXPECT_EQ(read->analysis.region[2], layout.panel_width);
    for (std::size_t i = 0; i < 4; ++i) {
        // Tight around the text, never wider than the row's part of the panel.
        EXPECT_LE(script->crops[i].x + script->crops[i].width, 76 * layout.panel_width / 100);
        EXPECT_LT(script->crops[i].width, 76 * layout.panel_width / 100) << "row " << i;
        EXPECT_GT(script->crops[i].y, layout.marker_bottom);
        // The line reports the row's part of the panel, not the narrower crop.
        EXPECT_EQ(read->lines[i].x, 0.0F) << "row " << i;
        EXPECT_EQ(read->lines[i].width, static_cast<float>(76 * layout.panel_width / 100)) << "row " << i;
        EXPECT_EQ(read->lines[i].y, static_cast<float>(script->crops[i].y)) << "row " << i;
        EXPECT_EQ(read->lines[i].height, static_cast<float>(script->crops[i].height)) << "row " << i;
    }
    std::vector<raid_reader::ObservedExit> observed
        = { { "Boiler Room Basement (Co-op)", false, "listed" }, { "Crossroads", false, "closed" },
              { "Dorms V-Ex closed", false, "closed" }, { "Crossroads", false, "listed" } };
    EXPECT_EQ(read->observedExits, observed);
    // The second Crossroads row adds no entry, the first one's state stays; a name that carries
    // the word matches no exit.
    std::vector<model::RaidExit> entries = { { shot.exits[0].id, "listed" }, { shot.exits[1].id, "closed" } };
    EXPECT_EQ(read->entries, entries);
}

TEST_F(ScreenReader, RowCropsKeepBackgroundAroundTheRowButNoneOfTheirNeighbours)
{
    auto shot = raid_test::render_shot(temp / "shot.png", 1920, 1080, "customs", 5, {});
    // The recogniser reads the crops' margins as spaces; they are not part of the row.
    script->answers = { std::string("  EXFIL 01: Boiler Room Basement (Co-op) "),
        std::string("EXFIL 02: Crossroads  "), std::string(" "), std::string("EXFIL 04: Old Gas Station"),
        std::string("EXFIL 05: Crossroads") };
    ReaderState state = scripted_state();
    auto read
        = raid_reader::read_screenshot(state, shot.path.string(), raid_test::exits_of("customs"), "pmc");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(script->crops.size(), 5U);
    auto layout = raid_screen::layout_for(1920, 1080);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& crop = script->crops[i];
        EXPECT_GE(crop.height, layout.row_pixels) << "row " << i << " has room above and below its ink";
        if (i + 1 < 5) {
            EXPECT_LE(crop.y + crop.height, script->crops[i + 1].y) << "row " << i << " reaches the next row";
        }
    }
    ASSERT_EQ(read->lines.size(), 5U);
    EXPECT_EQ(read->lines[0].text, "EXFIL 01: Boiler Room Basement (Co-op)");
    EXPECT_EQ(read->lines[1].text, "EXFIL 02: Crossroads");
    EXPECT_EQ(read->lines[2].text, "");
}

TEST_F(ScreenReader, AnUnchangedPanelIsServedFromTheCacheWithAFreshTimer)
{
    auto first = raid_test::render_shot(temp / "first.png", 1920, 1080, "customs", 3);
    auto later = raid_test::render_shot(temp / "later.png", 1920, 1080, "customs", 3, {}, 1100);
    auto closing = raid_test::render_shot(temp / "closing.png", 1920, 1080, "customs", 3, { 2 }, 1090);
    script->answers = { std::string("EXFIL 01: Boiler Room Basement (Co-op)"),
        std::string("EXFIL 02: Crossroads"), std::string("EXFIL 03: Dorms V-Ex") };
    ReaderState state = scripted_state();
    auto exits = raid_test::exits_of("customs");
    auto read = raid_reader::read_screenshot(state, first.path.string(), exits, "pmc");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->entries.size(), 3U);

    auto again = raid_reader::read_screenshot(state, later.path.string(), exits, "pmc");
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->cached);
    EXPECT_EQ(again->analysis.ocrRows, 0U);
    EXPECT_EQ(again->analysis.backend, read->analysis.backend);
    EXPECT_EQ(again->remainingSeconds, 1100U);
    EXPECT_EQ(again->entries, read->entries);
    EXPECT_EQ(script->crops.size(), 3U) << "nothing recognised again";

    script->answers = { std::string("EXFIL 01: Boiler Room Basement (Co-op)"),
        std::string("EXFIL 02: Crossroads"), std::string("EXFIL 03: Dorms V-Ex") };
    auto changed = raid_reader::read_screenshot(state, closing.path.string(), exits, "pmc");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_FALSE(changed->cached) << "an exit that turned red changes the fingerprint";
    EXPECT_EQ(changed->entries[2].status, "closed");

    auto other_side = raid_reader::read_screenshot(state, closing.path.string(), exits, "scav");
    ASSERT_TRUE(other_side);
    EXPECT_FALSE(other_side->cached) << "the side is part of the key";
}

TEST_F(ScreenReader, ARecognitionFailureCoolsTheReaderDownForAMinute)
{
    auto shot = raid_test::render_shot(temp / "shot.png", 1920, 1080, "customs", 2);
    script->answers = { std::unexpected(std::string("device lost")) };
    ReaderState state = scripted_state();
    auto exits = raid_test::exits_of("customs");
    EXPECT_EQ(raid_test::error_of(raid_reader::read_screenshot(state, shot.path.string(), exits, "pmc")),
        "device lost");
    EXPECT_FALSE(state.session) << "the failed session is dropped";
    now += std::chrono::seconds(59);
    EXPECT_EQ(raid_test::error_of(raid_reader::read_screenshot(state, shot.path.string(), exits, "pmc")),
        raid_reader::kCoolingDown);
    EXPECT_EQ(script->sessions, 1);

    // A panel without rows needs no recogniser, cool-down or not.
    raid_screen::Screen empty;
    empty.rows.clear();
    empty.remaining_seconds = 600;
    ASSERT_TRUE(raid_screen::write_png(temp / "empty.png", raid_screen::render(empty)));
    auto rowless = raid_reader::read_screenshot(state, (temp / "empty.png").string(), exits, "pmc");
    ASSERT_TRUE(rowless) << rowless.error();
    EXPECT_TRUE(rowless->panel);
    EXPECT_EQ(rowless->analysis.backend, "idle");
    EXPECT_EQ(rowless->remainingSeconds, 600U);

    now += std::chrono::seconds(2);
    auto recovered = raid_reader::read_screenshot(state, shot.path.string(), exits, "pmc");
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(script->sessions, 2) << "a new session after the cool-down";
}

TEST_F(ScreenReader, AFailedSessionCreationCoolsDownToo)
{
    auto shot = raid_test::render_shot(temp / "shot.png", 1920, 1080, "customs", 2);
    script->creation_failure = "no adapter";
    ReaderState state = scripted_state();
    auto exits = raid_test::exits_of("customs");
    EXPECT_EQ(raid_test::error_of(raid_reader::read_screenshot(state, shot.path.string(), exits, "pmc")),
        "no adapter");
    EXPECT_EQ(raid_test::error_of(raid_reader::read_screenshot(state, shot.path.string(), exits, "pmc")),
        raid_reader::kCoolingDown);
    EXPECT_EQ(script->sessions, 1);
    EXPECT_FALSE(state.cache);
}

TEST(ExitStatus, RedRowsAndRowsThatSayClosedAreClosed)
{
    const std::uint32_t width = 100, rows = 20;
    std::vector<std::uint8_t> column(std::size_t(width) * rows * 4, 0);
    raid_reader::OcrLine line { "EXFIL 01 Gate", 0, 4, 80, 8 };
    EXPECT_EQ(raid_reader::exit_status(column, width, rows, line), "listed");
    line.text = "EXFIL 01 Gate cLoSeD";
    EXPECT_EQ(raid_reader::exit_status(column, width, rows, line), "closed");
    line.text = "EXFIL 01 Gate";
    for (std::uint32_t x = 30; x < 42; ++x) {
        std::uint8_t* p = &column[(std::size_t(6) * width + x) * 4];
        p[2] = 200;
        p[1] = 40;
        p[0] = 40;
    }
    EXPECT_EQ(raid_reader::exit_status(column, width, rows, line), "closed")
        << "twelve red pixels, nothing else bright";
}

TEST(PanelFingerprint, FollowsTheHeaderAndTheRowsButNotTheRest)
{
    const std::uint32_t width = 120, rows = 60;
    std::vector<std::uint8_t> column(std::size_t(width) * rows * 4, 10);
    std::vector<raid_reader::OcrLine> lines
        = { { "EXFIL 01 Gate", 4, 10, 50, 8 }, { "EXFIL 02 Road", 4, 22, 50, 8 } };
    auto base = raid_reader::panel_fingerprint(column, width, rows, lines);
    auto set = [&](std::vector<std::uint8_t> pixels, std::uint32_t x, std::uint32_t y) {
        std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
        p[0] = p[1] = p[2] = 200;
        return raid_reader::panel_fingerprint(pixels, width, rows, lines);
    };
    EXPECT_NE(set(column, 20, 2), base) << "the header strip";
    EXPECT_NE(set(column, 100, 12), base) << "the status area of an exit row";
    EXPECT_NE(set(column, 30, 24), base) << "inside a row's box";
    EXPECT_EQ(set(column, 100, 55), base) << "below the list and right of the strip";
}

}

namespace {

TEST(ScreenReaderWithOcr, ABlurredNoisyScreenshotReadsEveryExitItsStateAndTheTimer)
{
    test_support::TempFolder temp;
    auto shot = raid_test::render_shot(temp / "shot.png", 2560, 1440, "customs", 10, { 0, 3 }, 1154, 1, 6);
    raid_reader::ReaderState state;
    auto read
        = raid_reader::read_screenshot(state, shot.path.string(), raid_test::exits_of("customs"), "pmc");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->remainingSeconds, 1154U);
    EXPECT_EQ(read->entries, raid_test::entries_of(shot.exits));
    EXPECT_EQ(read->analysis.ocrRows, 10U);
    EXPECT_EQ(read->analysis.backend, "CPU");
}

}

namespace {

// Other sans fonts draw zeros the recogniser may read as the letter O; every exit is still found.
TEST(ScreenReaderWithOcr, RowsInOtherSansFontsReadEveryExit)
{
    for (std::string_view font : { "LiberationSans-Bold.ttf", "DejaVuSans-Bold.ttf" }) {
        SCOPED_TRACE(font);
        auto file = raid_screen::font_file(font);
        TB_REQUIRE(std::filesystem::exists(file), "the font " << file << " is missing (scripts/deps.sh)");
        test_support::TempFolder temp;
        auto shot = raid_test::render_shot(
            temp / "shot.png", 1920, 1080, "lighthouse", 10, { 1 }, 1154, 0, 0, file);
        raid_reader::ReaderState state;
        auto read = raid_reader::read_screenshot(
            state, shot.path.string(), raid_test::exits_of("lighthouse"), "pmc");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->entries, raid_test::entries_of(shot.exits));
        EXPECT_EQ(read->remainingSeconds, 1154U);
    }
}

}
