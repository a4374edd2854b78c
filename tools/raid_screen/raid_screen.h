#pragma once

// Draws synthetic game screenshots with the raid information panel (coloured marker block, raid
// timer, exit rows in their open or closed colours) for tests and benchmarks of the raid reader,
// and writes them as PNG files with the reading expected from them beside.

#include "model/map_pack.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace raid_screen {

struct Canvas {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 8-bit BGRA, rows packed, top row first.
    std::vector<std::uint8_t> bgra;
};

struct Colour {
    std::uint8_t red, green, blue;
};

// One font at one pixel size, from a file of the system's fonts.
class Font {
public:
    Font(const std::filesystem::path& file, unsigned pixel_size);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    explicit operator bool() const;
    // Width of `text` in pixels with `spacing` extra pixels after every character.
    int width(std::string_view text, int spacing = 0) const;
    // Height above the baseline of the capital letters and digits.
    int cap_height() const;
    // Draws `text` with its baseline at `baseline`; answers the pen position after it.
    int draw(
        Canvas& canvas, int x, int baseline, std::string_view text, Colour colour, int spacing = 0) const;

private:
    struct Face;
    Face* m_face;
};

// Fonts of Debian's fonts-dejavu-core, those whose names begin with "Liberation" of its
// fonts-liberation2, those beginning with "Noto" of its fonts-noto-core and those beginning with
// "URWGothic" of its fonts-urw-base35.
std::filesystem::path font_file(std::string_view name);

// One exit row: its text as the game prints it and whether the exit is closed (drawn red).
struct PanelRow {
    std::string text;
    bool closed = false;
};

struct Screen {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    // Nothing draws no panel at all (no marker, no timer, no rows).
    bool panel = true;
    bool red_marker = false;
    std::optional<std::uint32_t> remaining_seconds;
    std::vector<PanelRow> rows;
    // The font file of the rows; empty for the game's own look (DejaVu Sans Condensed Bold).
    std::filesystem::path row_font;
    // Box-blur passes over the whole image, and the amplitude of the blockwise noise (0 = none).
    unsigned blur = 0;
    unsigned noise = 0;
    std::uint32_t seed = 1;
};

// The rectangle and size of the drawn panel, for tests that look at its geometry.
struct Layout {
    std::uint32_t panel_x = 0;
    std::uint32_t panel_width = 0;
    std::uint32_t marker_top = 0;
    std::uint32_t marker_bottom = 0;
    unsigned row_pixels = 0;
    // From one row's baseline to the next at that size.
    unsigned row_pitch = 0;
};
Layout layout_for(std::uint32_t width, std::uint32_t height);

Canvas render(const Screen& screen);

// The degradations `render` applies, for other screens drawn on a canvas: one pass of a 3 x 3 box
// blur, and the blockwise noise of lossy compression (every 8 x 8 block shifted by up to half the
// amplitude, every pixel by up to the amplitude).
void box_blur(Canvas& canvas);
void add_noise(Canvas& canvas, unsigned amplitude, std::mt19937& random);
// The canvas saved as a JPEG file of `quality` (1 to 100, with the usual chroma subsampling) and
// read back, as a screenshot saved in that format reaches the reader; false when the codec fails.
bool jpeg_round_trip(Canvas& canvas, int quality);

// "h:mm:ss"
std::string timer_text(std::uint32_t seconds);

// The rows a player of `character` sees on `map`: its eligible exits as "EXFIL nn: name", then
// its transits as "TRANSIT name", at most `count` of them; `closed` holds indices into the result.
struct ExpectedExit {
    std::string id;
    std::string name;
    bool transit = false;
    std::string status;
};
std::vector<ExpectedExit> exits_for(const model::MapPack& map, std::string_view character, std::size_t count,
    const std::vector<std::size_t>& closed = {});
std::vector<PanelRow> rows_for(const std::vector<ExpectedExit>& exits);

// The reading expected from a rendered screen, as JSON: map, character, remainingSeconds and the
// entries ({id, status}) and names in row order.
std::string expected_json(std::string_view map_id, std::string_view character,
    std::optional<std::uint32_t> seconds, const std::vector<ExpectedExit>& exits);

// Writes the canvas as an 8-bit RGB PNG; false on any failure.
bool write_png(const std::filesystem::path& path, const Canvas& canvas);

}
