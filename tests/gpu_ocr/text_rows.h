#pragma once

// Draws rows of text with a real font into a BGRA image, as the game's panels show them:
// light text on a dark background.

#include <cstdint>
#include <string>
#include <vector>

namespace gpu_ocr_test {

struct Image {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::vector<std::uint8_t> bgra;
};

struct Row {
    std::uint32_t x, y, width, height;
};

struct Colour {
    std::uint8_t red, green, blue;
};

// Renders each text on its own row, `pixel_size` high, into one image; `rows` receives each
// row's rectangle (the text with a small margin). Fails the calling test on font errors.
Image render_rows(const std::vector<std::string>& texts, unsigned pixel_size, std::vector<Row>& rows,
    Colour ink = { 225, 225, 215 }, Colour paper = { 18, 22, 24 });

}
