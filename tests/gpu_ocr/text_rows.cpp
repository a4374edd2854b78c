#include "text_rows.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

namespace gpu_ocr_test {

namespace {

    struct Glyphs {
        FT_Library library { nullptr };
        FT_Face face { nullptr };
        ~Glyphs()
        {
            if (face)
                FT_Done_Face(face);
            if (library)
                FT_Done_FreeType(library);
        }
    };

}

Image render_rows(const std::vector<std::string>& texts, unsigned pixel_size, std::vector<Row>& rows,
    Colour ink, Colour paper)
{
    Glyphs glyphs;
    Image image;
    if (FT_Init_FreeType(&glyphs.library) != 0
        || FT_New_Face(glyphs.library, TB_TEST_FONT, 0, &glyphs.face) != 0
        || FT_Set_Pixel_Sizes(glyphs.face, 0, pixel_size) != 0) {
        ADD_FAILURE() << "font " << TB_TEST_FONT << " could not be loaded";
        return image;
    }
    FT_Face face = glyphs.face;
    const int margin = static_cast<int>(pixel_size) / 3 + 2;
    const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
    const int line = static_cast<int>((face->size->metrics.ascender - face->size->metrics.descender) >> 6);
    const int row_height = line + 2 * margin;

    auto advance_of = [&](const std::string& text) {
        int width = 0;
        for (unsigned char c : text)
            if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) == 0)
                width += static_cast<int>(face->glyph->advance.x >> 6);
        return width;
    };
    int widest = 0;
    for (const auto& text : texts)
        widest = std::max(widest, advance_of(text));

    image.width = static_cast<std::uint32_t>(widest + 4 * margin);
    image.height = static_cast<std::uint32_t>(row_height * static_cast<int>(texts.size()) + 2 * margin);
    image.bgra.resize(std::size_t { image.width } * image.height * 4);
    for (std::size_t i = 0; i < image.bgra.size(); i += 4) {
        image.bgra[i] = paper.blue;
        image.bgra[i + 1] = paper.green;
        image.bgra[i + 2] = paper.red;
        image.bgra[i + 3] = 255;
    }

    rows.clear();
    for (std::size_t r = 0; r < texts.size(); ++r) {
        int top = margin + static_cast<int>(r) * row_height;
        int pen_x = 2 * margin;
        int baseline = top + margin + ascender;
        for (unsigned char c : texts[r]) {
            if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0)
                continue;
            const FT_Bitmap& bitmap = face->glyph->bitmap;
            int left = pen_x + face->glyph->bitmap_left;
            int glyph_top = baseline - face->glyph->bitmap_top;
            for (unsigned by = 0; by < bitmap.rows; ++by) {
                for (unsigned bx = 0; bx < bitmap.width; ++bx) {
                    int px = left + static_cast<int>(bx);
                    int py = glyph_top + static_cast<int>(by);
                    if (px < 0 || py < 0 || px >= static_cast<int>(image.width)
                        || py >= static_cast<int>(image.height))
                        continue;
                    unsigned coverage = bitmap.buffer[by * static_cast<unsigned>(bitmap.pitch) + bx];
                    std::uint8_t* p = &image.bgra[(std::size_t(py) * image.width + std::size_t(px)) * 4];
                    auto blend = [coverage](std::uint8_t under, std::uint8_t over) {
                        return static_cast<std::uint8_t>(
                            (under * (255 - coverage) + over * coverage + 127) / 255);
                    };
                    p[0] = blend(p[0], ink.blue);
                    p[1] = blend(p[1], ink.green);
                    p[2] = blend(p[2], ink.red);
                }
            }
            pen_x += static_cast<int>(face->glyph->advance.x >> 6);
        }
        // Tight at the sides, as a row finder cuts it; the model reads wide margins as spaces.
        const int side = 2;
        rows.push_back({ static_cast<std::uint32_t>(2 * margin - side), static_cast<std::uint32_t>(top),
            static_cast<std::uint32_t>(pen_x - 2 * margin + 2 * side),
            static_cast<std::uint32_t>(row_height) });
    }
    return image;
}

}
