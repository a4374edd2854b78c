// Screenshot decoding: interlaced files are placed pass by pass into the kept columns, and a header
// that declares more pixels than its bytes can hold is refused before anything is allocated.

#include "platform/image_file.h"

#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using test_support::MiB;

struct Format {
    int color_type;
    int bit_depth;
};

// Rows in libpng's own packed layout for `format`.
bool write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, Format format,
    bool interlaced, const std::vector<std::vector<std::uint8_t>>& rows)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, format.bit_depth, format.color_type,
            interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
            PNG_FILTER_TYPE_DEFAULT);
        std::vector<png_color> palette(256);
        if (format.color_type == PNG_COLOR_TYPE_PALETTE) {
            for (int i = 0; i < 256; ++i)
                palette[i] = { static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                    static_cast<png_byte>(i * 7) };
            png_set_PLTE(png, info, palette.data(), 1 << format.bit_depth);
        }
        png_write_info(png, info);
        std::vector<png_bytep> pointers;
        for (const auto& row : rows)
            pointers.push_back(const_cast<png_bytep>(row.data()));
        png_write_image(png, pointers.data());
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return ok;
}

int channels(int color_type)
{
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    default:
        return 4;
    }
}

void put_chunk(std::string& out, const char* type, const std::string& data)
{
    auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG of a few dozen bytes whose header declares `side` x `side` RGB pixels.
std::string bomb(std::uint32_t side, bool interlaced)
{
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    for (std::uint32_t v : { side, side })
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back(static_cast<char>((v >> shift) & 0xff));
    header += std::string { 8, 2, 0, 0, static_cast<char>(interlaced ? 1 : 0) };
    put_chunk(out, "IHDR", header);
    unsigned char raw[4] = {};
    unsigned char packed[32];
    uLongf size = sizeof packed;
    compress(packed, &size, raw, sizeof raw);
    put_chunk(out, "IDAT", std::string(reinterpret_cast<char*>(packed), size));
    put_chunk(out, "IEND", "");
    return out;
}

TEST(ImageFile, InterlacedFilesDecodeToTheSamePixelsAsTheirPlainForm)
{
    // Every colour type and depth libpng writes, at sizes below and across the 8-pixel pass
    // grid, read through bounds that reopen the file (further left) and that keep earlier rows.
    const Format formats[] = {
        { PNG_COLOR_TYPE_GRAY, 1 },
        { PNG_COLOR_TYPE_GRAY, 2 },
        { PNG_COLOR_TYPE_GRAY, 4 },
        { PNG_COLOR_TYPE_GRAY, 8 },
        { PNG_COLOR_TYPE_GRAY, 16 },
        { PNG_COLOR_TYPE_RGB, 8 },
        { PNG_COLOR_TYPE_RGB, 16 },
        { PNG_COLOR_TYPE_PALETTE, 1 },
        { PNG_COLOR_TYPE_PALETTE, 2 },
        { PNG_COLOR_TYPE_PALETTE, 4 },
        { PNG_COLOR_TYPE_PALETTE, 8 },
        { PNG_COLOR_TYPE_GRAY_ALPHA, 8 },
        { PNG_COLOR_TYPE_GRAY_ALPHA, 16 },
        { PNG_COLOR_TYPE_RGB_ALPHA, 8 },
        { PNG_COLOR_TYPE_RGB_ALPHA, 16 },
    };
    test_support::TempFolder folder;
    std::mt19937 random(20261217);
    int compared = 0;
    for (int image = 0; image < 300; ++image) {
        const Format format = formats[image % std::size(formats)];
        std::uint32_t width = 1 + random() % 37;
        std::uint32_t height = 1 + random() % 37;
        std::size_t row_bytes
            = (std::size_t { width } * channels(format.color_type) * format.bit_depth + 7) / 8;
        std::vector<std::vector<std::uint8_t>> rows(height, std::vector<std::uint8_t>(row_bytes));
        for (auto& row : rows)
            for (auto& byte : row)
                byte = static_cast<std::uint8_t>(random());
        auto plain = folder.path() / "plain.png";
        auto interlaced = folder.path() / "interlaced.png";
        ASSERT_TRUE(write_png(plain, width, height, format, false, rows));
        ASSERT_TRUE(write_png(interlaced, width, height, format, true, rows));
        auto a = platform::open_image(plain);
        auto b = platform::open_image(interlaced);
        ASSERT_TRUE(a && b) << image;
        for (int ask = 0; ask < 4; ++ask) {
            platform::PixelBounds bounds;
            bounds.x = random() % width;
            bounds.y = random() % height;
            bounds.width = 1 + random() % (width - bounds.x);
            bounds.height = 1 + random() % (height - bounds.y);
            auto from_plain = (*a)->pixels(bounds);
            auto from_interlaced = (*b)->pixels(bounds);
            ASSERT_TRUE(from_plain && from_interlaced) << image;
            ASSERT_EQ(*from_plain, *from_interlaced)
                << "image " << image << " type " << format.color_type << " depth " << format.bit_depth << " "
                << width << "x" << height << " at " << bounds.x << "," << bounds.y << " " << bounds.width
                << "x" << bounds.height;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 1200);
}

TEST(ImageFile, AHeaderDeclaringMorePixelsThanItsBytesHoldIsRefusedBeforeAnythingIsAllocated)
{
    // 6324 x 6324 passes the readers' own pixel limit; a full-size buffer would be 160 MB.
    test_support::TempFolder folder;
    for (bool interlaced : { true, false }) {
        auto path = folder.path() / "bomb.png";
        std::ofstream(path, std::ios::binary) << bomb(6324, interlaced);
        test_support::PeakMemory window;
        auto image = platform::open_image(path);
        std::string error;
        if (!image)
            error = image.error();
        else if (auto pixels = (*image)->pixels({ 0, 0, 6324, 6324 }); !pixels)
            error = pixels.error();
        EXPECT_EQ(error, "Not enough image data") << "interlaced " << interlaced;
        EXPECT_LT(window.peak(), MiB) << "interlaced " << interlaced;
    }
}

TEST(ImageFile, AnInterlacedImageHoldsOnlyTheColumnsKeptAndTheMostCompressibleFileStillDecodes)
{
    // All black compresses as far as deflate goes, so this is the file closest to the refusal
    // bound that a camera could write.
    test_support::TempFolder folder;
    const std::uint32_t side = 1000;
    std::vector<std::vector<std::uint8_t>> rows(side, std::vector<std::uint8_t>(side * 3, 0));
    auto path = folder.path() / "black.png";
    ASSERT_TRUE(write_png(path, side, side, { PNG_COLOR_TYPE_RGB, 8 }, true, rows));
    auto image = platform::open_image(path);
    ASSERT_TRUE(image) << image.error();
    test_support::PeakMemory window;
    auto right = (*image)->pixels({ side / 2, 0, side / 2, side });
    ASSERT_TRUE(right) << right.error();
    const std::size_t kept = std::size_t { side / 2 } * side * 4;
    EXPECT_EQ(right->size(), kept);
    EXPECT_EQ(std::count(right->begin(), right->end(), 0), static_cast<std::ptrdiff_t>(kept * 3 / 4));
    // The kept rows and the copy answered, and no full-width image beside them.
    EXPECT_LT(window.peak(), 2 * kept + MiB);
}

}
