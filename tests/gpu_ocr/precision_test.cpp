// The 8-bit model against the float one it is derived from, on many generated rows: the readers
// run the 8-bit one, so it must read every row the float one reads. And against its own readings
// stored from one machine: its integer kernels differ by CPU, and the readings must not.

#include "gpu_ocr/gpu_ocr.h"
#include "gpu_ocr/internal.h"
#include "text_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace gpu_ocr_test;

namespace {

gpu_ocr::OcrSession session_at(gpu_ocr::Precision precision)
{
    auto session = gpu_ocr::session(precision);
    if (!session) {
        ADD_FAILURE() << "session: " << session.error();
        std::abort();
    }
    return std::move(*session);
}

// Texts of the kinds the readers crop: exit rows, codes, timers, item labels and stack counts.
std::vector<std::string> generated_texts(std::mt19937& random, std::size_t count)
{
    const std::vector<std::string> words
        = { "Railroad", "Port", "Smugglers'", "Boat", "Gate", "Old", "Gas", "Station", "Bridge", "V-Ex",
              "(Co-op)", "RUAF", "Roadblock", "Tunnel", "Climber's", "Trail", "Outskirts", "M4A1", "RGD-5",
              "T-Bag", "Salewa", "PM", "BP", "M855", "A-2607", "BACKPACK", "STASH", "ON SLING" };
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    auto digits = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += static_cast<char>('0' + pick(10));
        return out;
    };
    std::vector<std::string> texts;
    while (texts.size() < count) {
        switch (pick(5)) {
        case 0: {
            std::string text = "EXFIL " + digits(2) + ":";
            for (std::size_t n = 1 + pick(3); n > 0; --n)
                text += " " + words[pick(words.size())];
            texts.push_back(text);
            break;
        }
        case 1:
            texts.push_back("ZB-10" + digits(2));
            break;
        case 2:
            texts.push_back(std::to_string(pick(2)) + ":" + digits(2) + ":" + digits(2));
            break;
        case 3:
            texts.push_back(words[pick(words.size())]);
            break;
        default:
            texts.push_back(digits(1 + static_cast<int>(pick(2))) + (pick(2) ? "/" + digits(2) : ""));
            break;
        }
    }
    return texts;
}

}

TEST(OcrPrecision, TheEightBitModelReadsEveryGeneratedRowTheFloatModelReads)
{
    auto reference = session_at(gpu_ocr::Precision::Float);
    auto quantised = session_at(gpu_ocr::Precision::Int8);
    std::mt19937 random(67);
    const Colour inks[] = { { 225, 225, 215 }, { 200, 200, 200 }, { 245, 196, 88 }, { 170, 180, 160 } };
    const Colour papers[] = { { 18, 22, 24 }, { 40, 40, 38 }, { 8, 8, 8 }, { 62, 58, 50 } };
    std::size_t rows_read = 0, float_exact = 0, int8_exact = 0;
    for (unsigned size : { 14u, 17u, 20u, 23u, 27u, 32u }) {
        auto texts = generated_texts(random, 24);
        std::vector<Row> rows;
        Image image = render_rows(texts, size, rows, inks[size % 4], papers[(size / 4) % 4]);
        ASSERT_EQ(rows.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const gpu_ocr::Crop crop { rows[i].x, rows[i].y, rows[i].width, rows[i].height };
            auto plain = gpu_ocr::recognize(reference, image.bgra, image.width, crop, 0.72F);
            auto fast = gpu_ocr::recognize(quantised, image.bgra, image.width, crop, 0.72F);
            ASSERT_TRUE(plain.has_value()) << plain.error();
            ASSERT_TRUE(fast.has_value()) << fast.error();
            ++rows_read;
            float_exact += *plain == texts[i] ? 1 : 0;
            int8_exact += *fast == texts[i] ? 1 : 0;
            if (*plain == texts[i]) {
                EXPECT_EQ(*fast, texts[i]) << "at " << size << " px the float model reads it";
            }
        }
    }
    std::cout << rows_read << " rows: float model " << float_exact << " exact, 8-bit model " << int8_exact
              << " exact\n";
    EXPECT_GE(int8_exact, float_exact);
}

namespace {

// The CPU's extensions among those the runtime's 8-bit kernels choose between, as the CPU itself
// reports them (under an emulator, the emulated CPU's).
std::string integer_kernel_features()
{
    std::string features;
    auto note = [&](bool present, const char* name) {
        if (present)
            features += features.empty() ? name : std::string(" ") + name;
    };
    __builtin_cpu_init();
    note(__builtin_cpu_supports("avx2"), "avx2");
    note(__builtin_cpu_supports("avx512bw"), "avx512bw");
    note(__builtin_cpu_supports("avx512vnni"), "avx512vnni");
    note(__builtin_cpu_supports("avxvnni"), "avxvnni");
    return features.empty() ? "none of avx2, avx512bw, avx512vnni, avxvnni" : features;
}

}

TEST(OcrPrecision, TheEightBitModelReadsTheStoredReadingsOnThisCpu)
{
    auto quantised = session_at(gpu_ocr::Precision::Int8);
    std::mt19937 random(1067);
    const Colour inks[] = { { 235, 235, 225 }, { 245, 196, 88 }, { 150, 160, 150 }, { 20, 20, 20 } };
    const Colour papers[] = { { 12, 14, 16 }, { 48, 44, 40 }, { 0, 0, 0 }, { 230, 226, 210 } };
    std::ostringstream read;
    std::size_t index = 0;
    for (unsigned size : { 11u, 13u, 16u, 19u, 24u, 30u }) {
        auto texts = generated_texts(random, 16);
        std::vector<Row> rows;
        const std::size_t colour = index++ % 4;
        Image image = render_rows(texts, size, rows, inks[colour], papers[colour]);
        ASSERT_EQ(rows.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const gpu_ocr::Crop crop { rows[i].x, rows[i].y, rows[i].width, rows[i].height };
            auto text = gpu_ocr::recognize(quantised, image.bgra, image.width, crop, 0.0F);
            ASSERT_TRUE(text.has_value()) << text.error();
            read << size << '\t' << texts[i] << '\t' << *text << '\n';
        }
    }
    // Writes the list instead, for a model derived anew.
    if (const char* path = std::getenv("TB_WRITE_EIGHT_BIT_READINGS")) {
        std::ofstream(path) << read.str();
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream stored_file(TB_EIGHT_BIT_READINGS);
    ASSERT_TRUE(stored_file) << TB_EIGHT_BIT_READINGS;
    std::istringstream now(read.str());
    std::string expected, actual;
    std::size_t line = 0, differing = 0;
    while (std::getline(stored_file, expected)) {
        ++line;
        if (!std::getline(now, actual)) {
            ADD_FAILURE() << "fewer rows read than stored";
            break;
        }
        if (actual != expected) {
            ++differing;
            ADD_FAILURE() << "row " << line << " read as [" << actual << "], stored [" << expected << "]";
        }
    }
    EXPECT_FALSE(std::getline(now, actual)) << "more rows read than stored";
    std::cout << line << " rows held to the stored readings on a CPU with " << integer_kernel_features()
              << ": " << differing << " differ\n";
}
