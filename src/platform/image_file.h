#pragma once

// Decoding of screenshot files into 8-bit BGRA pixels, region by region, as the raid reader and
// loot recognition read them: no gamma or colour management, alpha ignored (every alpha byte is
// 255), rows packed without padding, top row first. The Windows product decodes through the
// system's imaging component; this back end reads PNG with libpng.

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace platform {

struct PixelBounds {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One opened image. Regions may be asked for in any order; rows already decoded are kept, so
// reading a band and then a column below it decodes the file once.
class ImageFile {
public:
    virtual ~ImageFile() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // The BGRA bytes of `bounds`, which must lie inside the image.
    virtual Result<std::vector<std::uint8_t>> pixels(PixelBounds bounds) = 0;
};

// Opens and checks the image header. Fails with the system's text for a missing or unreadable
// file, with kNotAFileMessage for a pipe, device or socket (never waiting for one) and with the
// decoder's text for a format it does not know.
Result<std::unique_ptr<ImageFile>> open_image(const std::filesystem::path& path);

// Prepares the calling thread for image decoding (on Windows the runtime's multithreaded
// apartment). Attempted once per thread; the outcome of that attempt is answered afterwards.
Result<void> initialize_imaging_thread();

// The text for a path that names something other than a regular file (a pipe, a device).
inline constexpr const char* kNotAFileMessage = "not a regular file";

// The system's text for an argument outside what a call accepts.
inline constexpr const char* kInvalidArgumentMessage = "The parameter is incorrect.";

}
