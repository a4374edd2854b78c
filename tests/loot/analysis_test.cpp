#include "loot_recognition/analysis.h"
#include "loot_recognition/grid.h"
#include "loot_recognition/pipeline.h"
#include "loot_screen/loot_screen.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

namespace {

// A PNG of a uniform colour and any size, written row by row so that no full canvas is held.
void write_plain_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height)
{
    auto be = [](std::uint32_t v) {
        return std::string { char(v >> 24), char(v >> 16), char(v >> 8), char(v) };
    };
    auto chunk = [&](std::string type, const std::string& data) {
        std::string body = type + data;
        return be(std::uint32_t(data.size())) + body
            + be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    };
    z_stream stream {};
    deflateInit(&stream, 1);
    std::string compressed;
    std::string row(1 + std::size_t { width } * 3, '\x10');
    row[0] = 0;
    std::vector<char> out(1 << 16);
    for (std::uint32_t y = 0; y < height; ++y) {
        stream.next_in = reinterpret_cast<Bytef*>(row.data());
        stream.avail_in = uInt(row.size());
        int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = uInt(out.size());
            deflate(&stream, flush);
            compressed.append(out.data(), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    std::string header = be(width) + be(height) + std::string { 8, 2, 0, 0, 0 };
    std::ofstream file(path, std::ios::binary);
    file << "\x89PNG\r\n\x1a\n" << chunk("IHDR", header) << chunk("IDAT", compressed) << chunk("IEND", "");
}

TEST(LootAnalysis, SizeGuardsAndUnreadableFiles)
{
    test_support::TempFolder folder;
    struct Case {
        const char* reason;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        { "narrower than 640", 639, 1080 },
        { "lower than 480", 1920, 479 },
        { "more than 40,000,000 pixels", 8000, 5001 },
    };
    int asked = 0;
    for (const auto& c : cases) {
        auto path = folder.path() / "shot.png";
        write_plain_png(path, c.width, c.height);
        auto result = loot_recognition::analyze_screenshot(path, [&] { return ++asked, true; });
        ASSERT_FALSE(result) << c.reason;
        EXPECT_EQ(result.error(), "loot.failed") << c.reason;
    }
    EXPECT_EQ(asked, 0) << "refused before any recognition";
    EXPECT_EQ(
        loot_recognition::analyze_screenshot(folder.path() / "missing.png", [] { return true; }).error(),
        "loot.failed");
    std::ofstream(folder.path() / "text.png") << "not an image";
    EXPECT_EQ(loot_recognition::analyze_screenshot(folder.path() / "text.png", [] { return true; }).error(),
        "loot.failed");
}

TEST(LootAnalysis, SupersededRequestsStopWithoutItems)
{
    test_support::TempFolder folder;
    auto fixture = loot_screen::fixtures(1920, 1080).front();
    auto path = folder.path() / "stash.png";
    ASSERT_TRUE(raid_screen::write_png(path, loot_screen::render(fixture.screen)));
    // Current through the screen classification, overtaken once the item search runs.
    for (int allowed : { 0, 20, 400 }) {
        int calls = 0;
        auto result = loot_recognition::analyze_screenshot(path, [&] { return calls++ < allowed; });
        ASSERT_FALSE(result) << allowed;
        EXPECT_EQ(result.error(), "loot.superseded") << allowed;
    }
}

TEST(LootAnalysis, CleanGridMeasuresItsOwnCellSize)
{
    // Sizes within the box score's tolerance of the drawn one score alike on a clean grid; the
    // measurement must not drift to the smallest of them (82 for 86-pixel cells).
    for (std::uint32_t height : { 1080U, 1440U, 2160U }) {
        auto fixture = loot_screen::fixtures(height * 16 / 9, height)[1];
        auto canvas = loot_screen::render(fixture.screen);
        loot_recognition::Image image { canvas.bgra, canvas.width, canvas.height };
        auto classes = loot_recognition::pixel_classes(image);
        auto marks = loot_recognition::find_fir_marks(
            image, classes, height / 1080.0, std::nullopt, [] { return true; });
        ASSERT_TRUE(marks);
        auto cell = loot_recognition::measure_cell_size(image, *marks, [] { return true; });
        ASSERT_TRUE(cell);
        EXPECT_DOUBLE_EQ(*cell, double(loot_screen::cell_size(height))) << height;
    }
}

TEST(LootAnalysis, TheStashTestStopsAtTheFirstStashWordAndReadsAllTwelveCropsOtherwise)
{
    // A dark 1280 x 720 screenshot: the recogniser alone decides what its header and gear panel say.
    loot_recognition::Screenshot shot;
    shot.width = 1280;
    shot.height = 720;
    shot.left.assign(shot.left_width() * shot.height * 4, 16);
    shot.header.assign(shot.header_width() * shot.header_height() * 4, 16);
    struct Case {
        std::size_t word_at; // the header reading (in reading order) that shows `word`
        const char* word;
        std::size_t header_readings;
        double crop_right;
    };
    for (const auto& c : {
             Case { 0, "STASH", 1, 0.5 },
             Case { 4, "LAGER", 5, 0.5 },
             Case { 0, "BACK", 12, 0.625 },
             Case { 12, "", 12, 0.5 },
         }) {
        std::size_t header_readings = 0;
        loot_recognition::Recognizer ocr
            = [&](const loot_recognition::Image& image, const gpu_ocr::Crop& crop, float) -> std::string {
            if (image.pixels.data() == shot.header.data())
                return header_readings++ == c.word_at ? c.word : "";
            return image.pixels.data() == shot.left.data() && crop.x == 9 * 1280 / 100 ? "GEAR" : "";
        };
        auto result = loot_recognition::analyze_pixels(shot, ocr, [] { return true; });
        ASSERT_TRUE(result) << c.word << ": " << result.error();
        EXPECT_EQ(header_readings, c.header_readings) << c.word;
        EXPECT_DOUBLE_EQ(result->cropRight, c.crop_right) << c.word;
        EXPECT_TRUE(result->items.empty()) << c.word;
    }
}

// Labels are read best first by the bound a box enters with; a label that scored above it could
// take a place that went to another box before it was read.
TEST(LootAnalysis, NoLabelReadingScoresAboveTheBoundItsBoxEnteredWith)
{
    struct Reading {
        loot_recognition::MatchKind kind;
        unsigned support;
        double best_icon;
    };
    // The edges of what a label can read: every match kind, support from none to more agreeing
    // readings than the three a label has, an icon matching exactly or not at all (as for a gun).
    const Reading readings[] = { { loot_recognition::MatchKind::Exact, 3, 0.0 },
        { loot_recognition::MatchKind::Exact, 6, 0.0 }, { loot_recognition::MatchKind::Exact, 2, 0.0 },
        { loot_recognition::MatchKind::Exact, 3, 1.0 }, { loot_recognition::MatchKind::Prefix, 3, 0.0 },
        { loot_recognition::MatchKind::Fuzzy, 3, 0.0 }, { loot_recognition::MatchKind::Fuzzy, 0, 1.0 } };
    for (double outline : { 0.5, 1.0 })
        for (bool titled : { false, true })
            for (double mark_score : { 0.0, 0.68, 1.0 })
                for (std::uint64_t cells : { 1, 36 }) {
                    const loot_recognition::LabelBox box { outline, titled, mark_score, cells };
                    const double bound = loot_recognition::label_score_bound(box);
                    for (const auto& r : readings)
                        EXPECT_LE(loot_recognition::label_score(box, r.kind, r.support, r.best_icon), bound)
                            << "outline " << outline << " titled " << titled << " mark " << mark_score
                            << " cells " << cells << " kind " << int(r.kind) << " support " << r.support
                            << " icon " << r.best_icon;
                }
}

}
