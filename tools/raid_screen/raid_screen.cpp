#include "raid_screen/raid_screen.h"

#include "base/json_value.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
// jpeglib.h needs the declarations of stdio.h before it.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace raid_screen {

struct Font::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

Font::Font(const std::filesystem::path& file, unsigned pixel_size)
    : m_face(new Face)
{
    if (FT_Init_FreeType(&m_face->library) != 0) {
        m_face->library = nullptr;
        return;
    }
    if (FT_New_Face(m_face->library, file.c_str(), 0, &m_face->face) != 0
        || FT_Set_Pixel_Sizes(m_face->face, 0, pixel_size) != 0) {
        if (m_face->face)
            FT_Done_Face(m_face->face);
        m_face->face = nullptr;
    }
}

Font::~Font()
{
    if (m_face->face)
        FT_Done_Face(m_face->face);
    if (m_face->library)
        FT_Done_FreeType(m_face->library);
    delete m_face;
}

Font::operator bool() const { return m_face->face != nullptr; }

int Font::width(std::string_view text, int spacing) const
{
    int width = 0;
    for (unsigned char c : text)
        if (FT_Load_Char(m_face->face, c, FT_LOAD_DEFAULT) == 0)
            width += static_cast<int>(m_face->face->glyph->advance.x >> 6) + spacing;
    return width;
}

int Font::cap_height() const
{
    if (FT_Load_Char(m_face->face, '0', FT_LOAD_DEFAULT) != 0)
        return 0;
    return static_cast<int>(m_face->face->glyph->metrics.horiBearingY >> 6);
}

int Font::draw(Canvas& canvas, int x, int baseline, std::string_view text, Colour colour, int spacing) const
{
    FT_Face face = m_face->face;
    for (unsigned char c : text) {
        if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0)
            continue;
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        int left = x + face->glyph->bitmap_left;
        int top = baseline - face->glyph->bitmap_top;
        for (unsigned by = 0; by < bitmap.rows; ++by) {
            for (unsigned bx = 0; bx < bitmap.width; ++bx) {
                int px = left + static_cast<int>(bx);
                int py = top + static_cast<int>(by);
                if (px < 0 || py < 0 || px >= static_cast<int>(canvas.width)
                    || py >= static_cast<int>(canvas.height))
                    continue;
                unsigned coverage = bitmap.buffer[by * static_cast<unsigned>(bitmap.pitch) + bx];
                std::uint8_t* p = &canvas.bgra[(std::size_t(py) * canvas.width + std::size_t(px)) * 4];
                auto blend = [coverage](std::uint8_t under, std::uint8_t over) {
                    return static_cast<std::uint8_t>(
                        (under * (255 - coverage) + over * coverage + 127) / 255);
                };
                p[0] = blend(p[0], colour.blue);
                p[1] = blend(p[1], colour.green);
                p[2] = blend(p[2], colour.red);
            }
        }
        x += static_cast<int>(face->glyph->advance.x >> 6) + spacing;
    }
    return x;
}

std::filesystem::path font_file(std::string_view name)
{
    const std::filesystem::path folder(name.starts_with("Liberation")
            ? "/usr/share/fonts/truetype/liberation2"
            : name.starts_with("Noto")      ? "/usr/share/fonts/truetype/noto"
            : name.starts_with("URWGothic") ? "/usr/share/fonts/opentype/urw-base35"
                                            : "/usr/share/fonts/truetype/dejavu");
    return folder / name;
}

namespace {

    constexpr std::string_view kRowFont = "DejaVuSansCondensed-Bold.ttf";
    constexpr std::string_view kTimerFont = "DejaVuSansCondensed-Bold.ttf";
    constexpr Colour kListed { 214, 214, 204 };
    constexpr Colour kClosed { 196, 44, 38 };
    constexpr Colour kTimer { 226, 226, 222 };
    constexpr Colour kGreenMarker { 58, 156, 64 };
    constexpr Colour kRedMarker { 178, 40, 36 };

    int scaled(double value, double scale) { return static_cast<int>(std::lround(value * scale)); }

    void fill_rect(Canvas& canvas, int x, int y, int width, int height, Colour colour)
    {
        int x1 = std::min<int>(canvas.width, x + width);
        int y1 = std::min<int>(canvas.height, y + height);
        for (int row = std::max(0, y); row < y1; ++row) {
            for (int column = std::max(0, x); column < x1; ++column) {
                std::uint8_t* p = &canvas.bgra[(std::size_t(row) * canvas.width + std::size_t(column)) * 4];
                p[0] = colour.blue;
                p[1] = colour.green;
                p[2] = colour.red;
                p[3] = 255;
            }
        }
    }

    // A dark scene: large patches of dim colours, never bright enough to pass for text.
    void draw_scene(Canvas& canvas, std::mt19937& random)
    {
        fill_rect(canvas, 0, 0, canvas.width, canvas.height, { 26, 29, 27 });
        std::uniform_int_distribution<int> x(0, static_cast<int>(canvas.width) - 1);
        std::uniform_int_distribution<int> y(0, static_cast<int>(canvas.height) - 1);
        std::uniform_int_distribution<int> size(canvas.height / 20, canvas.height / 4);
        std::uniform_int_distribution<int> level(14, 70);
        for (int i = 0; i < 60; ++i) {
            auto v = static_cast<std::uint8_t>(level(random));
            fill_rect(canvas, x(random), y(random), size(random), size(random),
                { v, static_cast<std::uint8_t>(v + 4), static_cast<std::uint8_t>(v > 8 ? v - 6 : v) });
        }
    }

}

void box_blur(Canvas& canvas)
{
    std::vector<std::uint8_t> source = canvas.bgra;
    int w = static_cast<int>(canvas.width);
    int h = static_cast<int>(canvas.height);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < 3; ++k) {
                int sum = 0, count = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        int sx = x + dx, sy = y + dy;
                        if (sx < 0 || sy < 0 || sx >= w || sy >= h)
                            continue;
                        sum += source[(std::size_t(sy) * w + sx) * 4 + k];
                        ++count;
                    }
                }
                canvas.bgra[(std::size_t(y) * w + x) * 4 + k]
                    = static_cast<std::uint8_t>((sum + count / 2) / count);
            }
        }
    }
}

// Noise of lossy compression: every 8 x 8 block shifted a little, every pixel a little more.
void add_noise(Canvas& canvas, unsigned amplitude, std::mt19937& random)
{
    int a = static_cast<int>(amplitude);
    std::uniform_int_distribution<int> block(-a / 2, a / 2);
    std::uniform_int_distribution<int> pixel(-a, a);
    std::uint32_t blocks_x = (canvas.width + 7) / 8;
    std::vector<int> offsets(std::size_t(blocks_x) * ((canvas.height + 7) / 8));
    for (int& offset : offsets)
        offset = block(random);
    for (std::uint32_t y = 0; y < canvas.height; ++y) {
        for (std::uint32_t x = 0; x < canvas.width; ++x) {
            int shift = offsets[std::size_t(y / 8) * blocks_x + x / 8];
            std::uint8_t* p = &canvas.bgra[(std::size_t(y) * canvas.width + x) * 4];
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>(std::clamp(p[k] + shift + pixel(random), 0, 255));
        }
    }
}

bool jpeg_round_trip(Canvas& canvas, int quality)
{
    if (canvas.width == 0 || canvas.height == 0)
        return false;
    // libjpeg's default error handler ends the process; a failure here is a broken test set-up.
    jpeg_error_mgr errors {};
    unsigned char* encoded = nullptr;
    unsigned long encoded_size = 0;
    {
        jpeg_compress_struct out {};
        out.err = jpeg_std_error(&errors);
        jpeg_create_compress(&out);
        jpeg_mem_dest(&out, &encoded, &encoded_size);
        out.image_width = canvas.width;
        out.image_height = canvas.height;
        out.input_components = 3;
        out.in_color_space = JCS_RGB;
        jpeg_set_defaults(&out);
        jpeg_set_quality(&out, std::clamp(quality, 1, 100), TRUE);
        jpeg_start_compress(&out, TRUE);
        std::vector<std::uint8_t> row(std::size_t { canvas.width } * 3);
        while (out.next_scanline < out.image_height) {
            const std::uint8_t* p = &canvas.bgra[std::size_t { out.next_scanline } * canvas.width * 4];
            for (std::uint32_t x = 0; x < canvas.width; ++x, p += 4) {
                row[x * 3] = p[2];
                row[x * 3 + 1] = p[1];
                row[x * 3 + 2] = p[0];
            }
            JSAMPROW rows[] = { row.data() };
            jpeg_write_scanlines(&out, rows, 1);
        }
        jpeg_finish_compress(&out);
        jpeg_destroy_compress(&out);
    }
    bool read = false;
    {
        jpeg_decompress_struct in {};
        in.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&in);
        jpeg_mem_src(&in, encoded, encoded_size);
        if (jpeg_read_header(&in, TRUE) == JPEG_HEADER_OK) {
            in.out_color_space = JCS_RGB;
            jpeg_start_decompress(&in);
            if (in.output_width == canvas.width && in.output_height == canvas.height
                && in.output_components == 3) {
                std::vector<std::uint8_t> row(std::size_t { canvas.width } * 3);
                while (in.output_scanline < in.output_height) {
                    std::uint8_t* p = &canvas.bgra[std::size_t { in.output_scanline } * canvas.width * 4];
                    JSAMPROW rows[] = { row.data() };
                    jpeg_read_scanlines(&in, rows, 1);
                    for (std::uint32_t x = 0; x < canvas.width; ++x, p += 4) {
                        p[0] = row[x * 3 + 2];
                        p[1] = row[x * 3 + 1];
                        p[2] = row[x * 3];
                        p[3] = 255;
                    }
                }
                read = true;
            } else {
                jpeg_abort_decompress(&in);
            }
            if (read)
                jpeg_finish_decompress(&in);
        }
        jpeg_destroy_decompress(&in);
    }
    std::free(encoded);
    return read;
}

Layout layout_for(std::uint32_t width, std::uint32_t height)
{
    // The game sizes its panel by the screen height and keeps it at the right edge; on screens
    // no wider than 1.45 times their height (4:3, 5:4) the panel widens with the screen, so that
    // its coloured block spans more than a quarter of the width.
    double scale = height / 1080.0;
    auto crop = static_cast<std::uint32_t>(std::ceil(0.65 * height));
    Layout layout;
    layout.panel_width = std::min<std::uint32_t>(width, static_cast<std::uint32_t>(0.80 * crop));
    if (static_cast<double>(width) / height <= 1.45)
        layout.panel_width = std::min<std::uint32_t>(
            width, std::max(layout.panel_width, static_cast<std::uint32_t>(0.65 * width)));
    layout.panel_x = width - layout.panel_width;
    layout.marker_top = static_cast<std::uint32_t>(scaled(8, scale));
    layout.marker_bottom = layout.marker_top + static_cast<std::uint32_t>(scaled(28, scale));
    // The rows keep their size beside the panel's width, so that a row reaches as far into the
    // panel as on a wide screen.
    double row_scale
        = static_cast<double>(width) / height <= 1.45 ? layout.panel_width / (0.80 * 702) : scale;
    layout.row_pixels = static_cast<unsigned>(scaled(18, row_scale));
    layout.row_pitch = static_cast<unsigned>(scaled(30, row_scale));
    return layout;
}

std::string timer_text(std::uint32_t seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

Canvas render(const Screen& screen)
{
    Canvas canvas { screen.width, screen.height, {} };
    canvas.bgra.assign(std::size_t(screen.width) * screen.height * 4, 255);
    std::mt19937 random(screen.seed);
    draw_scene(canvas, random);

    if (screen.panel) {
        double scale = screen.height / 1080.0;
        Layout layout = layout_for(screen.width, screen.height);
        int x = static_cast<int>(layout.panel_x);
        int right = static_cast<int>(screen.width);
        // A dim backdrop behind the panel, as the game draws it.
        fill_rect(canvas, x, 0, static_cast<int>(layout.panel_width), static_cast<int>(screen.height),
            { 20, 22, 22 });
        int marker_width = static_cast<int>(0.42 * layout.panel_width);
        fill_rect(canvas, x, static_cast<int>(layout.marker_top), marker_width,
            static_cast<int>(layout.marker_bottom - layout.marker_top),
            screen.red_marker ? kRedMarker : kGreenMarker);

        if (screen.remaining_seconds) {
            Font timer(font_file(kTimerFont), static_cast<unsigned>(scaled(20, scale)));
            int spacing = std::max(1, scaled(2, scale));
            std::string text = timer_text(*screen.remaining_seconds);
            int start = right - scaled(12, scale) - timer.width(text, spacing);
            int baseline = static_cast<int>(layout.marker_top) + scaled(5, scale) + timer.cap_height();
            timer.draw(canvas, start, baseline, text, kTimer, spacing);
        }

        // Long lists use a smaller type so that every row fits the panel.
        unsigned pixels = layout.row_pixels;
        auto widest = [&](const Font& font) {
            int most = 0;
            for (const auto& row : screen.rows)
                most = std::max(most, font.width(row.text));
            return most;
        };
        const std::filesystem::path row_font
            = screen.row_font.empty() ? font_file(kRowFont) : screen.row_font;
        while (pixels > 8) {
            Font probe(row_font, pixels);
            if (widest(probe) <= static_cast<int>(0.72 * layout.panel_width))
                break;
            --pixels;
        }
        Font rows(row_font, pixels);
        int pitch = static_cast<int>(layout.row_pitch) * static_cast<int>(pixels)
            / static_cast<int>(layout.row_pixels);
        // The list starts below the top band, where a row of red (closed) text could otherwise pass
        // for part of the coloured block.
        int baseline = static_cast<int>(layout.marker_bottom) + scaled(60, scale) + rows.cap_height();
        for (const auto& row : screen.rows) {
            rows.draw(canvas, x + scaled(6, scale), baseline, row.text, row.closed ? kClosed : kListed);
            baseline += pitch;
        }
    }

    for (unsigned pass = 0; pass < screen.blur; ++pass)
        box_blur(canvas);
    if (screen.noise > 0)
        add_noise(canvas, screen.noise, random);
    return canvas;
}

std::vector<ExpectedExit> exits_for(const model::MapPack& map, std::string_view character, std::size_t count,
    const std::vector<std::size_t>& closed)
{
    std::vector<ExpectedExit> out;
    auto eligible = [&](const model::Poi& point) {
        return !point.faction || *point.faction == "shared" || *point.faction == character;
    };
    for (std::string_view kind : { "exit", "transit" })
        for (const auto& point : map.pois)
            if (point.kind == kind && eligible(point) && out.size() < count)
                out.push_back({ point.id, point.name, kind == "transit", "listed" });
    for (std::size_t index : closed)
        if (index < out.size())
            out[index].status = "closed";
    return out;
}

std::vector<PanelRow> rows_for(const std::vector<ExpectedExit>& exits)
{
    std::vector<PanelRow> rows;
    int number = 0;
    for (const auto& exit : exits) {
        char prefix[32];
        if (exit.transit)
            std::snprintf(prefix, sizeof prefix, "TRANSIT ");
        else
            std::snprintf(prefix, sizeof prefix, "EXFIL %02d: ", ++number);
        rows.push_back({ prefix + exit.name, exit.status == "closed" });
    }
    return rows;
}

std::string expected_json(std::string_view map_id, std::string_view character,
    std::optional<std::uint32_t> seconds, const std::vector<ExpectedExit>& exits)
{
    base::json::Value entries = base::json::Value::array();
    base::json::Value names = base::json::Value::array();
    for (const auto& exit : exits) {
        entries.push_back({ { "id", exit.id }, { "status", exit.status } });
        names.push_back(exit.name);
    }
    base::json::Value document = { { "map", map_id }, { "character", character },
        { "remainingSeconds", seconds ? base::json::Value(*seconds) : base::json::Value() },
        { "entries", entries }, { "names", names } };
    return document.dump(2) + "\n";
}

bool write_png(const std::filesystem::path& path, const Canvas& canvas)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(std::size_t(canvas.width) * 3);
    bool written = false;
    if (info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        // Fast compression: fixtures are written in every test run.
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, canvas.width, canvas.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
            PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (std::uint32_t y = 0; y < canvas.height; ++y) {
            const std::uint8_t* p = &canvas.bgra[std::size_t(y) * canvas.width * 4];
            for (std::uint32_t x = 0; x < canvas.width; ++x) {
                row[x * 3] = p[x * 4 + 2];
                row[x * 3 + 1] = p[x * 4 + 1];
                row[x * 3 + 2] = p[x * 4];
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::fclose(file) == 0 && written;
}

}
