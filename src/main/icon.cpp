#include "main/icon.h"

#include "base/embedded.h"

#include <png.h>

#include <cstring>

TB_DECLARE_EMBEDDED(tb_app_icon);

namespace main {

namespace {

    std::uint32_t read_le(std::span<const unsigned char> bytes, std::size_t at, std::size_t width)
    {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= std::uint32_t { bytes[at + i] } << (8 * i);
        return value;
    }

    std::optional<shell::Image> decode_png(std::span<const unsigned char> bytes)
    {
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
            return std::nullopt;
        image.format = PNG_FORMAT_RGBA;
        shell::Image out;
        out.width = image.width;
        out.height = image.height;
        out.rgba.resize(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
            png_image_free(&image);
            return std::nullopt;
        }
        return out;
    }

}

std::optional<shell::Image> icon_from_group(std::span<const unsigned char> group, std::uint32_t size)
{
    // Header: reserved 0, type 1 (icon), image count; then 16 bytes per image.
    if (group.size() < 6 || read_le(group, 0, 2) != 0 || read_le(group, 2, 2) != 1)
        return std::nullopt;
    std::size_t count = read_le(group, 4, 2);
    if (group.size() < 6 + 16 * count)
        return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * i;
        // A width or height byte of 0 stands for 256.
        std::uint32_t width = group[entry] == 0 ? 256 : group[entry];
        std::uint32_t height = group[entry + 1] == 0 ? 256 : group[entry + 1];
        if (width != size || height != size)
            continue;
        std::size_t length = read_le(group, entry + 8, 4);
        std::size_t offset = read_le(group, entry + 12, 4);
        if (offset > group.size() || length > group.size() - offset)
            return std::nullopt;
        auto image = decode_png(group.subspan(offset, length));
        if (!image || image->width != size || image->height != size)
            return std::nullopt;
        return image;
    }
    return std::nullopt;
}

std::span<const unsigned char> built_in_icon_group()
{
    return base::embedded_bytes(tb_app_icon, tb_app_icon_size);
}

std::optional<shell::Image> default_window_icon()
{
    return icon_from_group(built_in_icon_group(), kLargeIconSize);
}

}
