#include "loot_recognition/labels.h"

#include "loot_recognition/grid.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace loot_recognition {

namespace {

    const std::string kLabelsSuperseded = "loot.superseded";

    struct SlotName {
        std::string_view name;
        bool weapon;
        double low, high;
    };
    constexpr std::array<SlotName, 11> kSlotNames { { { "onsling", true, 1.65, 3.8 },
        { "onback", true, 1.65, 3.8 }, { "holster", true, 0.78, 1.25 }, { "sheath", false, 0.78, 1.25 },
        { "headwear", false, 0.78, 1.25 }, { "earpiece", false, 0.78, 1.25 },
        { "facecover", false, 0.78, 1.25 }, { "bodyarmor", false, 0.78, 1.25 },
        { "eyewear", false, 0.78, 1.25 }, { "tacticalrig", false, 0.78, 1.25 },
        { "backpack", false, 0.78, 1.25 } } };

    constexpr std::array<std::pair<char, char>, 8> kLookAlikes { { { '0', 'o' }, { '1', 'i' }, { '1', 'l' },
        { '5', 's' }, { '8', 'b' }, { 'i', '1' }, { 'l', '1' }, { 'o', '0' } } };

    std::uint64_t label_rounded(double value)
    {
        return std::uint64_t(std::max<std::int64_t>(round_half(value), 0));
    }

    const std::uint8_t* label_pixel(const Image& image, std::uint64_t x, std::uint64_t y)
    {
        return image.pixels.data() + (y * image.width + x) * 4;
    }

    std::string digits_of(std::string_view text)
    {
        std::string out;
        for (char c : text)
            if (c >= '0' && c <= '9')
                out.push_back(c);
        return out;
    }

    std::string fold(std::string_view text)
    {
        auto replace = [](std::string_view in, std::string_view pair, char with) {
            std::string out;
            for (std::size_t i = 0; i < in.size(); ++i) {
                if (i + 1 < in.size() && in.substr(i, 2) == pair) {
                    out.push_back(with);
                    ++i;
                } else {
                    out.push_back(in[i]);
                }
            }
            return out;
        };
        return replace(replace(text, "rn", 'm'), "vv", 'w');
    }

    bool crop_fits(const Image& image, const gpu_ocr::Crop& crop)
    {
        return crop.width > 0 && crop.height > 0 && std::uint64_t(crop.x) + crop.width <= image.width
            && std::uint64_t(crop.y) + crop.height <= image.height;
    }

    std::string trim(std::string text)
    {
        auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            return {};
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }

}

int match_rank(MatchKind kind) { return kind == MatchKind::Exact ? 2 : kind == MatchKind::Prefix ? 1 : 0; }

bool is_light_text(const std::uint8_t* bgr, std::uint8_t threshold)
{
    auto cls = pixel_class(bgr);
    return cls != Other && std::min({ bgr[0], bgr[1], bgr[2] }) >= threshold;
}

std::string read_text(const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& crop,
    std::uint8_t threshold, bool from_right, std::optional<std::string>* raw_reading)
{
    std::optional<std::string> own;
    if (!raw_reading)
        raw_reading = &own;
    auto raw = [&] {
        if (!*raw_reading)
            *raw_reading = crop_fits(image, crop) ? ocr(image, crop, 0.72F) : std::string();
        return **raw_reading;
    };
    const std::uint64_t w = crop.width, h = crop.height;
    if (h < 3 || w < 5 || !crop_fits(image, crop))
        return raw();
    auto light = [&](std::uint64_t column, std::uint64_t row) {
        return is_light_text(label_pixel(image, crop.x + column, crop.y + row), threshold);
    };
    struct Run {
        std::uint64_t first, last, count;
    };
    std::vector<Run> runs;
    std::uint64_t min_column = UINT64_MAX, max_column = 0, min_row = UINT64_MAX, max_row = 0, count = 0;
    for (std::uint64_t r = 2; r <= h - 1; ++r) {
        std::uint64_t row_count = 0, row_min = UINT64_MAX, row_max = 0;
        for (std::uint64_t k = 2; k + 3 <= w; ++k)
            if (light(k, r)) {
                ++row_count;
                row_min = std::min(row_min, k);
                row_max = std::max(row_max, k);
            }
        if (row_count < 2 || 10 * row_count > 7 * w)
            continue;
        if (!runs.empty() && r <= runs.back().last + 2) {
            runs.back().last = r;
            runs.back().count += row_count;
        } else {
            runs.push_back({ r, r, row_count });
        }
        min_column = std::min(min_column, row_min);
        max_column = std::max(max_column, row_max);
        min_row = std::min(min_row, r);
        max_row = std::max(max_row, r);
        count += row_count;
    }
    auto main_run = std::find_if(
        runs.begin(), runs.end(), [](const Run& run) { return run.last >= run.first + 3 && run.count > 5; });
    if (main_run != runs.end()) {
        min_column = UINT64_MAX, max_column = 0, min_row = UINT64_MAX, max_row = 0, count = 0;
        for (std::uint64_t r = main_run->first; r <= main_run->last; ++r)
            for (std::uint64_t k = 2; k + 3 <= w; ++k)
                if (light(k, r)) {
                    ++count;
                    min_column = std::min(min_column, k);
                    max_column = std::max(max_column, k);
                    min_row = std::min(min_row, r);
                    max_row = std::max(max_row, r);
                }
    }
    if (count < 5 || min_column >= max_column || min_row >= max_row)
        return raw();

    // Keep one word group: a gap wider than about the text height ends it.
    const std::uint64_t g = 3 * h / 4 >= 9 ? 3 * h / 4 : 8;
    auto inked = [&](std::uint64_t column) {
        for (std::uint64_t r = min_row; r <= max_row; ++r)
            if (light(column, r))
                return true;
        return false;
    };
    std::uint64_t left = min_column, right = max_column, gap = 0;
    if (!from_right) {
        for (std::uint64_t column = min_column; column <= max_column; ++column) {
            gap = inked(column) ? 0 : gap + 1;
            if (gap > g) {
                right = column - gap;
                break;
            }
        }
    } else {
        for (std::uint64_t column = max_column + 1; column-- > min_column;) {
            gap = inked(column) ? 0 : gap + 1;
            if (gap > g) {
                left = column + gap;
                break;
            }
        }
    }

    const std::uint64_t box_width = right - left + 1, box_height = max_row - min_row + 1;
    const std::uint64_t out_width = box_width + 8, out_height = box_height + 8;
    std::vector<std::uint8_t> rendered(out_width * out_height * 4, 0);
    for (std::uint64_t r = 0; r < box_height; ++r) {
        for (std::uint64_t k = 0; k < box_width; ++k) {
            const std::uint8_t* p = label_pixel(image, crop.x + left + k, crop.y + min_row + r);
            int v = 0;
            if (is_light_text(p, threshold)) {
                v = 255;
                if (threshold <= 149)
                    v = std::clamp(2 * (int(std::min({ p[0], p[1], p[2] })) - (int(threshold) - 35)), 0, 255);
            }
            std::uint8_t* q = rendered.data() + ((r + 4) * out_width + k + 4) * 4;
            q[0] = q[1] = q[2] = std::uint8_t(v);
            q[3] = 255;
        }
    }
    Image binarised { rendered, out_width, out_height };
    std::string text = ocr(binarised, { 0, 0, std::uint32_t(out_width), std::uint32_t(out_height) }, 0.72F);
    if (!text.empty())
        return text;
    return raw();
}

std::string read_scaled_text(
    const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& crop, float minimum)
{
    // The text model's own row height: a row of it is read without being scaled again.
    constexpr std::uint64_t kRowHeight = 48;
    if (!crop_fits(image, crop))
        return {};
    std::uint64_t left = UINT64_MAX, right = 0, top = UINT64_MAX, bottom = 0, count = 0;
    for (std::uint64_t y = crop.y; y < std::uint64_t(crop.y) + crop.height; ++y)
        for (std::uint64_t x = crop.x; x < std::uint64_t(crop.x) + crop.width; ++x)
            if (is_light_text(label_pixel(image, x, y), 100)) {
                ++count;
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    if (count < 5 || left >= right || top + 2 >= bottom)
        return {};
    const std::uint64_t margin = (bottom - top + 1) / 2;
    // The margin may reach past the crop: the pixels around it are the screen's own.
    const std::uint64_t x0 = sub0(left, margin), y0 = sub0(top, margin);
    const std::uint64_t x1 = std::min(image.width, right + 1 + margin),
                        y1 = std::min(image.height, bottom + 1 + margin);
    const double f = double(kRowHeight) / double(y1 - y0);
    const std::uint64_t out_width = std::max<std::uint64_t>(label_rounded(double(x1 - x0) * f), 1);
    std::vector<std::uint8_t> scaled(out_width * kRowHeight * 4, 255);
    // Each output pixel averages the source area it covers, in parts of pixels.
    for (std::uint64_t r = 0; r < kRowHeight; ++r) {
        const double sy0 = double(r) / f, sy1 = double(r + 1) / f;
        for (std::uint64_t k = 0; k < out_width; ++k) {
            const double sx0 = double(k) / f, sx1 = double(k + 1) / f;
            double sum[3] = { 0, 0, 0 }, weight = 0;
            for (std::uint64_t y = std::uint64_t(sy0); double(y) < sy1 && y0 + y < y1; ++y) {
                const double wy = std::min(sy1, double(y + 1)) - std::max(sy0, double(y));
                for (std::uint64_t x = std::uint64_t(sx0); double(x) < sx1 && x0 + x < x1; ++x) {
                    const double w = wy * (std::min(sx1, double(x + 1)) - std::max(sx0, double(x)));
                    const std::uint8_t* p = label_pixel(image, x0 + x, y0 + y);
                    for (int c = 0; c < 3; ++c)
                        sum[c] += w * p[c];
                    weight += w;
                }
            }
            std::uint8_t* q = scaled.data() + (r * out_width + k) * 4;
            for (int c = 0; c < 3; ++c)
                q[c] = weight > 0 ? std::uint8_t(std::lround(sum[c] / weight)) : 0;
        }
    }
    return ocr(Image { scaled, out_width, kRowHeight },
        { 0, 0, std::uint32_t(out_width), std::uint32_t(kRowHeight) }, minimum);
}

const std::array<std::string, 3>& read_label(
    LabelCache& cache, const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& crop)
{
    CropKey key { crop.x, crop.y, crop.width, crop.height };
    auto found = cache.find(key);
    if (found != cache.end())
        return found->second;
    std::optional<std::string> raw;
    std::array<std::string, 3> readings { read_text(ocr, image, crop, 125, true, &raw),
        read_text(ocr, image, crop, 90, true, &raw), read_text(ocr, image, crop, 155, true, &raw) };
    return cache.emplace(key, std::move(readings)).first->second;
}

bool label_runs_to_edge(const Image& image, const gpu_ocr::Crop& crop)
{
    const std::uint64_t w = crop.width, h = crop.height;
    if (h < 3 || w <= 2 || !crop_fits(image, crop))
        return false;
    for (std::uint64_t r = 2; r <= h - 1; ++r)
        for (std::uint64_t k = w - std::min<std::uint64_t>(w, 10); k < w - std::min<std::uint64_t>(w, 2);
             ++k) {
            const std::uint8_t* p = label_pixel(image, crop.x + k, crop.y + r);
            int low = std::min({ p[0], p[1], p[2] }), high = std::max({ p[0], p[1], p[2] });
            if (low >= 146 && high - low < 50)
                return true;
        }
    return false;
}

bool one_edit_apart(std::string_view a, std::string_view b)
{
    if (a.size() == b.size()) {
        std::size_t differences = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            differences += a[i] != b[i] ? 1 : 0;
        return differences == 1;
    }
    if (a.size() + 1 == b.size())
        std::swap(a, b);
    if (b.size() + 1 != a.size())
        return false;
    // a is one longer: dropping one of its characters must give b.
    std::size_t i = 0;
    while (i < b.size() && a[i] == b[i])
        ++i;
    return a.substr(i + 1) == b.substr(i);
}

bool look_alike(std::string_view key, std::string_view text)
{
    if (key.size() != text.size())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] == text[i])
            continue;
        if (std::find(kLookAlikes.begin(), kLookAlikes.end(), std::pair { key[i], text[i] })
            == kLookAlikes.end())
            return false;
    }
    return true;
}

bool fuzzy_matches(std::string_view key, std::string_view text)
{
    if (digits_of(key) == digits_of(text)) {
        std::size_t difference
            = key.size() > text.size() ? key.size() - text.size() : text.size() - key.size();
        if (difference < 2 && one_edit_apart(key, text))
            return true;
        if (text.size() >= 6 && fold(key) == fold(text))
            return true;
    }
    return key != text && look_alike(key, text);
}

std::vector<LabelEntry> prefix_matches(
    const LabelIndex& index, std::string_view text, std::size_t shortest, std::size_t longest)
{
    std::vector<LabelEntry> out;
    for (const auto& [key, entries] : index)
        if (key.size() >= text.size() + shortest && key.size() <= text.size() + longest
            && key.starts_with(text))
            out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

std::pair<std::vector<LabelEntry>, MatchKind> lookup_label(
    const LabelIndex& index, std::string_view text, bool prefix_allowed)
{
    if (auto found = index.find(std::string(text)); found != index.end())
        return { found->second, MatchKind::Exact };
    if (text.size() <= 4)
        return { {}, MatchKind::Fuzzy };
    if (prefix_allowed) {
        auto prefixed = prefix_matches(index, text);
        if (!prefixed.empty())
            return { std::move(prefixed), MatchKind::Prefix };
    }
    std::vector<LabelEntry> out;
    for (const auto& [key, entries] : index)
        if (fuzzy_matches(key, text))
            out.insert(out.end(), entries.begin(), entries.end());
    return { std::move(out), MatchKind::Fuzzy };
}

std::expected<std::optional<BoxLabel>, std::string> read_box_label(const Recognizer& ocr, const Image& image,
    const Box& box, double cell, const LabelIndex& weapons, const StillCurrent& still_current)
{
    if (!loot_visual::has_icon(image, box))
        return std::optional<BoxLabel> {};
    const double s = cell / 64.0;
    const std::int64_t wanted = std::max(
        std::int64_t(box.left) + round_half(0.3 * cell), std::int64_t(box.right) - round_half(2.8 * cell));
    const std::uint64_t left = std::uint64_t(std::max<std::int64_t>(wanted, 0));
    if (left + 12 >= box.right)
        return std::optional<BoxLabel> {};
    struct Vote {
        unsigned votes = 0;
        std::string text;
    };
    std::map<std::string, Vote> tally;
    for (int offset : { 0, -2, 2 }) {
        const std::uint64_t y
            = std::uint64_t(std::max<std::int64_t>(std::int64_t(box.top) + round_half(offset * s), 0));
        const std::uint64_t height
            = std::min({ sub0(box.bottom, y), label_rounded(20 * s), sub0(image.height, y) });
        std::optional<std::string> raw;
        for (std::uint8_t threshold : { 100, 135, 65, 170 }) {
            if (!still_current())
                return std::unexpected(kLabelsSuperseded);
            if (height < 8)
                continue;
            gpu_ocr::Crop crop { std::uint32_t(left), std::uint32_t(y), std::uint32_t(box.right - left),
                std::uint32_t(height) };
            std::string reading = normalize_label(read_text(ocr, image, crop, threshold, true, &raw));
            if (reading.size() < 2)
                continue;
            const bool prefix = reading.size() >= 4 && label_runs_to_edge(image, crop);
            // One vote per id and reading, whichever keys lead to it.
            std::map<std::string, bool> voted;
            for (const auto& [key, entries] : weapons) {
                bool exact = key == reading;
                bool accepts = exact || look_alike(key, reading)
                    || (prefix && key.size() > reading.size() && key.size() <= reading.size() + 3
                        && key.starts_with(reading));
                if (!accepts)
                    continue;
                for (const auto& entry : entries)
                    voted[entry.id] = voted[entry.id] || exact;
            }
            for (const auto& [id, exact] : voted) {
                Vote& vote = tally[id];
                if (vote.votes == 0 || exact)
                    vote.text = reading;
                ++vote.votes;
            }
        }
    }
    if (tally.empty())
        return std::optional<BoxLabel> {};
    unsigned most = 0;
    for (const auto& [id, vote] : tally)
        most = std::max(most, vote.votes);
    BoxLabel label;
    label.votes = most;
    for (const auto& [id, vote] : tally)
        if (vote.votes == most) {
            if (label.ids.empty())
                label.text = vote.text;
            label.ids.push_back(id);
        }
    return std::optional<BoxLabel>(std::move(label));
}

namespace {

    // The crops a stack count is read from, widest first; none when the box has no room for one.
    std::vector<gpu_ocr::Crop> stack_count_crops(const Box& box, double scale)
    {
        std::vector<gpu_ocr::Crop> crops;
        const std::uint64_t g = label_rounded(17 * scale);
        if (box.top + g >= box.bottom || box.right <= box.left)
            return crops;
        const std::uint64_t top = sub0(box.bottom, g + 2);
        for (double fraction : { 0.6, 0.4, 0.28 }) {
            std::uint64_t width = label_rounded(fraction * double(box.right - box.left));
            if (width < 11)
                width = 10;
            if (width > box.right)
                continue;
            crops.push_back({ std::uint32_t(box.right - width), std::uint32_t(top), std::uint32_t(width),
                std::uint32_t(g) });
        }
        return crops;
    }

    std::string read_count_crop(const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& crop)
    {
        return trim(crop_fits(image, crop) ? ocr(image, crop, 0.6F) : std::string());
    }

    bool is_digit(char c) { return c >= '0' && c <= '9'; }

}

std::optional<std::uint32_t> read_stack_count(
    const Recognizer& ocr, const Image& image, const Box& box, double scale, std::uint32_t limit)
{
    for (const auto& crop : stack_count_crops(box, scale)) {
        std::string text = read_count_crop(ocr, image, crop);
        if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos)
            return std::nullopt;
        if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), is_digit))
            continue;
        std::uint64_t value = std::stoull(text);
        if (value >= 1 && value <= limit && value <= UINT32_MAX)
            return std::uint32_t(value);
    }
    return std::nullopt;
}

bool in_stack_count_strip(const Box& box, double scale, std::uint64_t x, std::uint64_t y)
{
    auto crops = stack_count_crops(box, scale);
    if (crops.empty())
        return false;
    const auto& widest = crops.front();
    return x >= widest.x && x < std::uint64_t(widest.x) + widest.width && y >= widest.y
        && y < std::uint64_t(widest.y) + widest.height;
}

namespace {

    // "60" or "60/60": digits, at most one slash between them.
    bool reads_as_count(std::string_view text)
    {
        const std::size_t slash = text.find('/');
        return !text.empty() && text.size() <= 21 && is_digit(text.front()) && is_digit(text.back())
            && std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || c == '/'; })
            && (slash == std::string_view::npos || text.find('/', slash + 1) == std::string_view::npos);
    }

    // Light pixels of the crop that the mark's own ink does not account for: the digits of a count
    // printed beside or under the mark, or of a count that was taken for a mark.
    std::uint64_t ink_beside_mark(const Image& image, const gpu_ocr::Crop& crop, const Mark& mark)
    {
        std::uint64_t count = 0;
        for (std::uint64_t y = crop.y; y < std::uint64_t(crop.y) + crop.height; ++y)
            for (std::uint64_t x = crop.x; x < std::uint64_t(crop.x) + crop.width; ++x)
                if (is_light_text(label_pixel(image, x, y), 120)
                    && !in_mark_footprint(mark, std::int64_t(x), std::int64_t(y)))
                    ++count;
        return count;
    }

}

bool shows_stack_count(const Recognizer& ocr, const Image& image, const Box& box, double scale,
    const std::optional<Mark>& mark, bool stacks)
{
    for (const auto& crop : stack_count_crops(box, scale)) {
        // A crop off the image reads nothing; beside a true mark, one without ink of its own shows
        // no count whatever it reads. Neither is read.
        if (!crop_fits(image, crop)
            || (mark && ink_beside_mark(image, crop, *mark) < std::max<std::uint64_t>(4, mark->size)))
            continue;
        std::string text = read_count_crop(ocr, image, crop);
        bool digits = reads_as_count(text);
        // A mark alone in the strip can read as digits ("0", "9", "19"), even with the confidence
        // of printed ones: beside a true mark a count needs ink of its own (tested above), and a
        // lone digit there is a count only on an item that stacks.
        if (digits && text.size() == 1)
            digits = (stacks || !mark) && trim(ocr(image, crop, 0.95F)) == text;
        if (digits)
            return true;
    }
    return false;
}

std::optional<std::string> read_slot_title(
    const Recognizer& ocr, const Image& image, const Box& box, double cell)
{
    const std::uint64_t box_width = sub0(box.right, box.left);
    const std::uint64_t width = std::min(label_rounded(2.8 * cell), box_width);
    if (width < 32)
        return std::nullopt;
    const std::uint64_t box_height = sub0(box.bottom, box.top);
    const double shape = double(box_width) / double(box_height == 0 ? 1 : box_height);
    // A box of a shape no slot has can take no title, whatever its strips read.
    if (std::none_of(kSlotNames.begin(), kSlotNames.end(),
            [&](const SlotName& name) { return shape >= name.low && shape <= name.high; }))
        return std::nullopt;
    for (double strip : { 24.0, 29.0 }) {
        const std::uint64_t h = std::max<std::uint64_t>(label_rounded(strip * cell / 64.0), 14);
        if (box.top < h)
            continue;
        std::string reading = normalize_label(read_text(ocr, image,
            { std::uint32_t(box.left), std::uint32_t(box.top - h), std::uint32_t(width), std::uint32_t(h) },
            100, false));
        for (const auto& name : kSlotNames) {
            std::size_t difference = reading.size() > name.name.size() ? reading.size() - name.name.size()
                                                                       : name.name.size() - reading.size();
            bool matches = reading == name.name
                || (reading.size() >= 5 && difference <= 1 && one_edit_apart(reading, name.name));
            if (matches && shape >= name.low && shape <= name.high)
                return std::string(name.name);
        }
    }
    return std::nullopt;
}

std::optional<std::string> slot_title(
    TitleCache& cache, const Recognizer& ocr, const Image& image, const Box& box, double cell)
{
    auto key = std::tuple { box.left, box.top, box.right, box.bottom };
    auto found = cache.find(key);
    if (found != cache.end())
        return found->second;
    return cache.emplace(key, read_slot_title(ocr, image, box, cell)).first->second;
}

bool is_weapon_title(std::string_view title)
{
    return title == "onsling" || title == "onback" || title == "holster";
}

std::expected<std::vector<WeaponSlot>, std::string> find_weapon_slots(const Recognizer& ocr,
    const Image& image, double cell, std::span<const Mark> marks, const StillCurrent& still_current)
{
    const double s = cell / 64.0;
    struct Cluster {
        std::uint64_t column;
        unsigned count;
    };
    std::vector<Cluster> clusters;
    for (const auto& mark : marks) {
        if (mark.score < 0.68 || mark.x > image.width * 32 / 100)
            continue;
        for (std::uint64_t start : { mark.x, mark.x + label_rounded(13 * s) }) {
            std::uint64_t column = find_vertical_edge(image, start, mark.y, s);
            auto close = std::find_if(clusters.begin(), clusters.end(),
                [&](const Cluster& c) { return std::abs(double(c.column) - double(column)) < 0.14 * cell; });
            if (close != clusters.end())
                ++close->count;
            else
                clusters.push_back({ column, 1 });
        }
    }
    if (clusters.empty())
        return std::vector<WeaponSlot> {};
    std::stable_sort(clusters.begin(), clusters.end(),
        [](const Cluster& a, const Cluster& b) { return a.count > b.count; });
    if (clusters.size() > 20)
        clusters.resize(20);

    const std::uint64_t step = std::max<std::uint64_t>(label_rounded(3 * s), 2);
    const std::uint64_t band = std::uint64_t(std::ceil(3 * s));
    const std::uint64_t first_top = std::uint64_t(std::floor(0.27 * double(image.height)));
    const std::uint64_t last_top = image.height * 21 / 25;
    static constexpr std::array<unsigned, 3> kQuarters { 1, 2, 3 };
    struct Kept {
        Box box;
        double score;
    };
    std::vector<Kept> kept;
    for (const auto& cluster : clusters) {
        const std::uint64_t p = cluster.column;
        for (int cells_wide : { 4, 5, 6 }) {
            if (!(std::uint64_t(double(cells_wide) * cell) < p))
                continue;
            const std::uint64_t left = sub0(p, label_rounded(cells_wide * cell));
            for (int cells_high : { 2, 3 }) {
                const std::uint64_t b = label_rounded(cells_high * cell);
                for (std::uint64_t y = first_top; y < last_top; y += step) {
                    if (!still_current())
                        return std::unexpected(kLabelsSuperseded);
                    if (y + b + 4 >= image.height)
                        continue;
                    if (count_edge_columns(image, left, p, kQuarters, y, band) < 2
                        || count_edge_columns(image, left, p, kQuarters, y + b, band) < 2)
                        continue;
                    const std::uint64_t refined
                        = refine_edge(image, left, y + 3, y + b - 3, label_rounded(0.16 * cell), false);
                    Box box { refined, y, p, y + b };
                    const double score = box_score(image, box);
                    if (score < 0.65)
                        continue;
                    auto near_box = [&](const Kept& other) {
                        auto close = [&](std::uint64_t a, std::uint64_t c) {
                            return std::abs(double(a) - double(c)) < 0.2 * cell;
                        };
                        return close(other.box.left, box.left) && close(other.box.top, box.top)
                            && close(other.box.right, box.right) && close(other.box.bottom, box.bottom);
                    };
                    auto same = std::find_if(kept.begin(), kept.end(), near_box);
                    if (same == kept.end())
                        kept.push_back({ box, score });
                    else if (score > same->score)
                        *same = { box, score };
                }
            }
        }
    }
    std::stable_sort(
        kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.score > b.score; });
    if (kept.size() > 48)
        kept.resize(48);
    std::vector<WeaponSlot> slots;
    for (const auto& candidate : kept) {
        if (!still_current())
            return std::unexpected(kLabelsSuperseded);
        auto title = read_slot_title(ocr, image, candidate.box, cell);
        if (title && (*title == "onback" || *title == "onsling"))
            slots.push_back({ *title, candidate.box, candidate.score });
    }
    return slots;
}

}
