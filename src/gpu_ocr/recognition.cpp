#include "gpu_ocr/internal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gpu_ocr {

std::vector<std::string> class_table(std::string_view dictionary)
{
    std::vector<std::string> labels { "" };
    while (!dictionary.empty()) {
        auto end = dictionary.find("\r\n");
        if (end == std::string_view::npos) {
            labels.emplace_back(dictionary);
            break;
        }
        labels.emplace_back(dictionary.substr(0, end));
        dictionary.remove_prefix(end + 2);
    }
    labels.emplace_back(" ");
    return labels;
}

bool crop_is_valid(std::size_t byte_count, std::uint32_t image_width, const Crop& crop)
{
    auto [x, y, width, height] = crop;
    if (width == 0 || height == 0)
        return false;
    // 64-bit sums of 32-bit values cannot overflow; the product is checked.
    if (std::uint64_t { x } + width > image_width)
        return false;
    std::uint64_t rows = std::uint64_t { y } + height;
    std::uint64_t row_bytes = std::uint64_t { image_width } * 4;
    if (row_bytes != 0 && rows > std::numeric_limits<std::uint64_t>::max() / row_bytes)
        return false;
    return rows * row_bytes <= byte_count;
}

std::size_t scaled_width(std::uint32_t width, std::uint32_t height)
{
    // std::round rounds halves away from zero.
    double scaled = std::round(static_cast<double>(width) * static_cast<double>(kInputHeight) / height);
    return static_cast<std::size_t>(std::clamp(scaled, 1.0, static_cast<double>(kInputWidth)));
}

std::size_t fill_input(
    const std::uint8_t* pixels, std::uint32_t image_width, const Crop& crop, std::span<float> input)
{
    auto [x, y, width, height] = crop;
    std::size_t columns = scaled_width(width, height);
    std::size_t stride = std::size_t { image_width } * 4;
    const std::uint8_t* origin = pixels + std::size_t { y } * stride + std::size_t { x } * 4;
    constexpr std::size_t plane = kInputHeight * kInputWidth;

    // Column positions repeat on every row.
    struct Column {
        std::size_t x0, x1;
        float fx;
    };
    std::vector<Column> column_map(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        double sx
            = std::max(0.0, (static_cast<double>(c) + 0.5) * width / static_cast<double>(columns) - 0.5);
        std::size_t x0 = std::min(static_cast<std::size_t>(std::floor(sx)), std::size_t { width } - 1);
        column_map[c]
            = { x0 * 4, std::min(x0 + 1, std::size_t { width } - 1) * 4, static_cast<float>(sx - x0) };
    }

    for (std::size_t r = 0; r < kInputHeight; ++r) {
        double sy = std::max(
            0.0, (static_cast<double>(r) + 0.5) * height / static_cast<double>(kInputHeight) - 0.5);
        std::size_t y0 = std::min(static_cast<std::size_t>(std::floor(sy)), std::size_t { height } - 1);
        std::size_t y1 = std::min(y0 + 1, std::size_t { height } - 1);
        float fy = static_cast<float>(sy - y0);
        const std::uint8_t* row0 = origin + y0 * stride;
        const std::uint8_t* row1 = origin + y1 * stride;
        float* red = input.data() + r * kInputWidth;
        for (std::size_t c = 0; c < columns; ++c) {
            const Column& col = column_map[c];
            float fx = col.fx;
            for (std::size_t k = 0; k < 3; ++k) {
                float top = (1.0F - fx) * row0[col.x0 + k] + fx * row0[col.x1 + k];
                float bottom = (1.0F - fx) * row1[col.x0 + k] + fx * row1[col.x1 + k];
                float value = (1.0F - fy) * top + fy * bottom;
                // Byte 2 (red) goes to plane 0, byte 0 (blue) to plane 2.
                red[(2 - k) * plane + c] = value / 127.5F - 1.0F;
            }
        }
    }
    return columns;
}

std::size_t network_width(std::size_t columns)
{
    std::size_t steps = (std::max<std::size_t>(columns, 1) + kWidthStep - 1) / kWidthStep;
    return std::min(kInputWidth, steps * kWidthStep);
}

void narrow_input(std::span<float> input, std::size_t width)
{
    if (width >= kInputWidth)
        return;
    // Rows only move towards the front, so copying them in order never overwrites one unread.
    for (std::size_t row = 1; row < kInputPlanes * kInputHeight; ++row)
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(row * kInputWidth), width,
            input.begin() + static_cast<std::ptrdiff_t>(row * width));
}

namespace detail {

    Recognition decode_ctc(
        std::span<const float> values, std::size_t classes, const std::vector<std::string>& labels)
    {
        Recognition result;
        if (classes <= 1)
            return result;
        std::size_t steps = values.size() / classes;
        std::size_t previous = 0;
        float sum = 0.0F;
        std::size_t count = 0;
        for (std::size_t step = 0; step < steps; ++step) {
            const float* group = values.data() + step * classes;
            std::size_t best = 0;
            for (std::size_t k = 1; k < classes; ++k)
                if (group[k] >= group[best])
                    best = k;
            if (best != 0 && best != previous && best < labels.size()) {
                result.text += labels[best];
                sum += group[best];
                ++count;
            }
            previous = best;
        }
        if (count > 0)
            result.confidence = sum / static_cast<float>(count);
        return result;
    }

    std::string keep_confident(Recognition recognition, float minimum_confidence)
    {
        if (recognition.text.empty() || recognition.confidence < minimum_confidence)
            return {};
        return std::move(recognition.text);
    }

}

}
