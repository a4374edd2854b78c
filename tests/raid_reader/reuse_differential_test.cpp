// A reading served from the reader's reuse cache must be the reading a fresh reader gives of the
// same screenshot. Screens are read in turn by one reader that keeps its cache and by a new reader
// each time; the later screens are the first one with its exit rows and header repainted in small
// patches of colours on either side of the reader's brightness and red tests, where a change that
// the reuse test overlooks turns an exit's state.

#include "raid_reader/screen_reader.h"
#include "screens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

// Answers the rows of one reading in order from a list, whatever the pixels: both readers see
// the same answers for the same screen.
struct RowTexts {
    std::vector<std::string> texts;
    std::size_t next = 0;
};

class RowTextSession final : public raid_reader::RowSession {
public:
    explicit RowTextSession(std::shared_ptr<RowTexts> rows)
        : m_rows(std::move(rows))
    {
    }
    Result<std::string> recognize(
        std::span<const std::uint8_t>, std::uint32_t, const gpu_ocr::Crop&, float) override
    {
        const std::size_t at = m_rows->next++;
        return at < m_rows->texts.size() ? m_rows->texts[at] : std::string();
    }
    Result<std::string> end_profiling() override { return std::string("profile.json"); }

private:
    std::shared_ptr<RowTexts> m_rows;
};

struct PatchRandom {
    std::mt19937_64 engine;
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : std::uint32_t(engine() % n); }
};

// Colours a reader's tests sit on the edges of: greys whose brightest channel lies around 100 and
// 111, reds around the exit red's bounds, and dark ground.
raid_screen::Colour edge_colour(PatchRandom& random)
{
    auto near
        = [&](int value) { return std::uint8_t(std::clamp(value - 6 + int(random.below(13)), 0, 255)); };
    switch (random.below(8)) {
    case 0:
    case 1: {
        const std::uint8_t grey = std::uint8_t(96 + random.below(20));
        return { grey, std::uint8_t(grey - random.below(4)), grey };
    }
    case 2:
        return { near(106), near(random.below(2) ? 40 : 62), near(40) };
    case 3:
        return { near(200), near(40), near(40) };
    case 4: {
        // Bright to the status count and dark to a reuse test drawn at a higher threshold.
        const std::uint8_t grey = std::uint8_t(101 + random.below(10));
        return { grey, grey, grey };
    }
    case 5:
    case 6: {
        // Ground a little lighter or darker, which no test of the reader sees.
        const std::uint8_t grey = std::uint8_t(30 + random.below(70));
        return { grey, grey, std::uint8_t(grey + random.below(2)) };
    }
    default:
        return { near(20), near(20), near(22) };
    }
}

// Paints a rectangle, or only its dark ground, leaving the text drawn on it as it was.
void paint_patch(raid_screen::Canvas& canvas, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
    std::uint32_t y1, raid_screen::Colour colour, bool ground_only)
{
    for (std::uint32_t y = y0; y < std::min(y1, canvas.height); ++y)
        for (std::uint32_t x = x0; x < std::min(x1, canvas.width); ++x) {
            std::uint8_t* p = canvas.bgra.data() + (std::size_t(y) * canvas.width + x) * 4;
            if (ground_only && std::max({ p[0], p[1], p[2] }) >= 60)
                continue;
            p[0] = colour.blue;
            p[1] = colour.green;
            p[2] = colour.red;
        }
}

std::string describe_reading(const Result<raid_reader::ReaderStatus>& read)
{
    if (!read)
        return "error " + read.error();
    std::string out = "timer " + std::to_string(read->remainingSeconds.value_or(0));
    for (const auto& exit : read->observedExits)
        out += "\n    " + exit.name + ": " + exit.status;
    return out;
}

// What a reading tells its callers; how it was made (cache, time, rows recognised) aside.
bool same_reading(const Result<raid_reader::ReaderStatus>& a, const Result<raid_reader::ReaderStatus>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return a.error() == b.error();
    return a->panel == b->panel && a->remainingSeconds == b->remainingSeconds && a->lines == b->lines
        && a->observedExits == b->observedExits && a->entries == b->entries
        && a->analysis.region == b->analysis.region;
}

TEST(ReaderReuse, EveryCachedReadingIsTheFreshReading)
{
    test_support::TempFolder temp;
    const auto exits = raid_test::exits_of("customs");
    const auto expected = raid_screen::exits_for(raid_test::map("customs"), "pmc", 5, { 1, 3 });
    raid_screen::Screen screen;
    screen.width = 1280;
    screen.height = 720;
    screen.remaining_seconds = 1154;
    screen.rows = raid_screen::rows_for(expected);
    const raid_screen::Canvas base = raid_screen::render(screen);
    const auto layout = raid_screen::layout_for(screen.width, screen.height);

    auto rows = std::make_shared<RowTexts>();
    for (const auto& row : screen.rows)
        rows->texts.push_back(row.text);
    auto reader = [&] {
        raid_reader::ReaderState state;
        state.make_session = [rows]() -> Result<std::unique_ptr<raid_reader::RowSession>> {
            return std::make_unique<RowTextSession>(rows);
        };
        return state;
    };
    raid_reader::ReaderState kept = reader();
    auto read = [&](raid_reader::ReaderState& state, const std::filesystem::path& path) {
        rows->next = 0;
        return raid_reader::read_screenshot(state, path.string(), exits, "pmc");
    };

    const auto first = temp / "first.png";
    ASSERT_TRUE(raid_screen::write_png(first, base));
    const auto start = read(kept, first);
    ASSERT_TRUE(start) << start.error();
    ASSERT_EQ(start->observedExits.size(), expected.size());

    unsigned cached = 0, stale = 0;
    constexpr std::uint32_t kScreens = 48;
    for (std::uint32_t seed = 1; seed <= kScreens; ++seed) {
        PatchRandom random { std::mt19937_64(seed) };
        raid_screen::Canvas canvas = base;
        // A few patches inside the rows' lines, most right of where the reader looks for rows,
        // some small and some over most of a row's status area; now and then one anywhere in the
        // panel, its header strip included.
        for (std::uint32_t patch = 0, patches = 1 + random.below(3); patch < patches; ++patch) {
            const auto& line = start->lines[random.below(std::uint32_t(start->lines.size()))];
            const bool anywhere = random.below(8) == 0;
            const std::uint32_t x0 = layout.panel_x
                + (anywhere ? random.below(layout.panel_width)
                            : 7 * layout.panel_width / 25 + random.below(layout.panel_width * 7 / 10));
            const std::uint32_t y0 = anywhere
                ? random.below(std::uint32_t(line.y + line.height))
                : std::uint32_t(line.y) + random.below(std::uint32_t(line.height) / 2);
            const std::uint32_t width = random.below(2)
                ? 1 + random.below(24)
                : layout.panel_width / 4 + random.below(layout.panel_width);
            const std::uint32_t height = 1 + random.below(std::uint32_t(line.height) + 2);
            paint_patch(canvas, x0, y0, x0 + width, y0 + height, edge_colour(random), random.below(3) != 0);
        }
        if (random.below(2) == 0) {
            // The ground of a whole row, most often a closed one, turned a grey that the status
            // counts as bright: enough of it outweighs a closed row's red.
            const std::uint32_t row = random.below(3) ? (random.below(2) ? 1 : 3) : random.below(5);
            const auto& line = start->lines[row];
            const std::uint8_t grey = std::uint8_t(101 + random.below(10));
            paint_patch(canvas, layout.panel_x, std::uint32_t(line.y), layout.panel_x + layout.panel_width,
                std::uint32_t(line.y + line.height) + 2, { grey, grey, grey }, true);
        }
        const auto path = temp / ("screen-" + std::to_string(seed) + ".png");
        ASSERT_TRUE(raid_screen::write_png(path, canvas));
        raid_reader::ReaderState fresh_state = reader();
        const auto fresh = read(fresh_state, path);
        // Each changed screen follows the first one, whose reading the cache then holds.
        ASSERT_TRUE(read(kept, first));
        const auto reused = read(kept, path);
        ASSERT_TRUE(fresh) << fresh.error();
        cached += reused && reused->cached;
        stale += !same_reading(reused, fresh);
        EXPECT_TRUE(same_reading(reused, fresh))
            << "screen " << seed << (reused && reused->cached ? " (served from the cache)" : "")
            << "\n  kept:  " << describe_reading(reused) << "\n  fresh: " << describe_reading(fresh);
    }
    std::printf("%u of %u screens served from the cache, %u stale\n", cached, kScreens, stale);
    // Both outcomes of the reuse test are reached: screens it serves and screens it reads again.
    EXPECT_GT(cached, 0U);
    EXPECT_LT(cached, kScreens);
}

}
