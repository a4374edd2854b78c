// The reader runs the 8-bit recogniser; the float one it is derived from is the reference. Every
// row the reader crops from the raid fixtures (the maps, resolutions, fonts, blur and noise the
// other tests draw) is read by both: each row whose float reading the reader matches to the drawn
// exit, the 8-bit reading must match to it too, and each screenshot the reader reads in full with
// the float model it must read in full with the 8-bit one. The exact texts are counted for both.

#include "raid_reader/exit_rows.h"
#include "raid_reader/screen_reader.h"
#include "screens.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

// Hands the reader the 8-bit model's reading and keeps both models' readings of every row.
class BothModels final : public raid_reader::RowSession {
public:
    BothModels(
        std::unique_ptr<raid_reader::RowSession> shipped, std::unique_ptr<raid_reader::RowSession> reference)
        : m_shipped(std::move(shipped))
        , m_reference(std::move(reference))
    {
    }
    Result<std::string> recognize(std::span<const std::uint8_t> pixels, std::uint32_t image_width,
        const gpu_ocr::Crop& crop, float minimum) override
    {
        auto shipped = m_shipped->recognize(pixels, image_width, crop, minimum);
        auto reference = m_reference->recognize(pixels, image_width, crop, minimum);
        read.push_back({ shipped.value_or(""), reference.value_or("") });
        return shipped;
    }
    Result<std::string> end_profiling() override { return m_shipped->end_profiling(); }

    struct Readings {
        std::string shipped, reference;
    };
    std::vector<Readings> read;

private:
    std::unique_ptr<raid_reader::RowSession> m_shipped;
    std::unique_ptr<raid_reader::RowSession> m_reference;
};

TEST(RaidReaderModels, TheEightBitModelReadsEveryFixtureRowTheFloatModelReads)
{
    auto shipped = raid_reader::ocr_session_at(gpu_ocr::Precision::Int8);
    auto reference = raid_reader::ocr_session_at(gpu_ocr::Precision::Float);
    auto plain = raid_reader::ocr_session_at(gpu_ocr::Precision::Float);
    ASSERT_TRUE(shipped) << shipped.error();
    ASSERT_TRUE(reference) << reference.error();
    ASSERT_TRUE(plain) << plain.error();
    auto both = std::make_unique<BothModels>(std::move(*shipped), std::move(*reference));
    auto* models = both.get();
    raid_reader::ReaderState state, float_state;
    state.session = std::move(both);
    float_state.session = std::move(*plain);

    struct Fixture {
        std::string_view map;
        std::uint32_t width, height;
        unsigned blur, noise;
        std::string_view font;
    };
    const Fixture fixtures[] = { { "customs", 2560, 1440, 1, 6, {} }, { "customs", 1920, 1080, 0, 0, {} },
        { "shoreline", 1920, 1080, 1, 6, {} }, { "shoreline", 2560, 1440, 0, 0, {} },
        { "woods", 1920, 1080, 0, 0, {} }, { "woods", 2560, 1440, 1, 6, {} },
        { "lighthouse", 1920, 1080, 0, 0, "LiberationSans-Bold.ttf" },
        { "lighthouse", 1920, 1080, 0, 0, "DejaVuSans-Bold.ttf" } };
    test_support::TempFolder temp;
    std::size_t rows = 0, float_exact = 0, shipped_exact = 0;
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(std::string(fixture.map) + " at " + std::to_string(fixture.width) + " blur "
            + std::to_string(fixture.blur) + " " + std::string(fixture.font));
        const auto font
            = fixture.font.empty() ? std::filesystem::path() : raid_screen::font_file(fixture.font);
        auto shot = raid_test::render_shot(temp / "shot.png", fixture.width, fixture.height, fixture.map, 10,
            { 0, 3 }, 1154, fixture.blur, fixture.noise, font);
        const auto exits = raid_test::exits_of(fixture.map);
        state.cache.reset();
        float_state.cache.reset();
        models->read.clear();
        auto read = raid_reader::read_screenshot(state, shot.path.string(), exits, "pmc");
        auto float_read = raid_reader::read_screenshot(float_state, shot.path.string(), exits, "pmc");
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(float_read) << float_read.error();
        const auto expected = raid_test::entries_of(shot.exits);
        if (float_read->entries == expected) {
            EXPECT_EQ(read->entries, expected);
        }
        if (float_read->remainingSeconds == 1154U) {
            EXPECT_EQ(read->remainingSeconds, 1154U);
        }

        const auto drawn = raid_screen::rows_for(shot.exits);
        ASSERT_EQ(models->read.size(), drawn.size())
            << "the reader cropped another number of rows than drawn";
        // The exit the reader takes a row's text for, or none.
        auto matched = [&](std::string_view text) -> std::string {
            auto row = raid_reader::parse_exit_row(text);
            const model::Poi* point
                = row ? raid_reader::match_exit(row->name, row->transit, exits, "pmc") : nullptr;
            return point ? point->id : std::string();
        };
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            const auto& [fast, slow] = models->read[i];
            const std::string want = raid_reader::normalize(drawn[i].text);
            ++rows;
            float_exact += raid_reader::normalize(slow) == want ? 1 : 0;
            shipped_exact += raid_reader::normalize(fast) == want ? 1 : 0;
            const std::string exit = matched(drawn[i].text);
            ASSERT_FALSE(exit.empty()) << drawn[i].text;
            if (matched(slow) == exit) {
                EXPECT_EQ(matched(fast), exit)
                    << "8-bit [" << fast << "], float [" << slow << "], drawn [" << drawn[i].text << "]";
            }
        }
    }
    std::cout << rows << " rows: the float model reads " << float_exact << " as drawn, the 8-bit model "
              << shipped_exact << " (spaces and punctuation aside)\n";
}

}
