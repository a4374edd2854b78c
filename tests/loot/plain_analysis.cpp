#include "plain_analysis.h"

#include "loot_recognition/grid.h"
#include "loot_recognition/label_decision.h"
#include "loot_recognition/labels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

namespace plain_analysis {

namespace {

    using loot_recognition::Box;
    using loot_recognition::Image;
    using loot_recognition::LootItem;
    using loot_recognition::Recognizer;

    constexpr float kScreenMinimum = 0.75F;
    constexpr std::uint32_t kMostCount = 99'999;
    const loot_recognition::StillCurrent kAlwaysCurrent = [] { return true; };

    std::uint64_t to_pixels(double value)
    {
        return std::uint64_t(std::max<std::int64_t>(loot_recognition::round_half(value), 0));
    }
    std::uint64_t cut_to_pixels(double value) { return value > 0.0 ? std::uint64_t(value) : 0; }

    bool holds_word(const std::string& text, std::initializer_list<std::string_view> words)
    {
        for (std::string_view word : words)
            if (text.find(word) != std::string::npos)
                return true;
        return false;
    }

    // A screen crop cut to the image, read at the screen's minimum and, when the model refuses it,
    // read again trimmed and scaled; normalised.
    std::string screen_text(const Recognizer& ocr, const Image& image, std::uint64_t x, std::uint64_t y,
        std::uint64_t width, std::uint64_t height)
    {
        if (x >= image.width || y >= image.height)
            return {};
        const gpu_ocr::Crop crop { std::uint32_t(x), std::uint32_t(y),
            std::uint32_t(std::min(width, image.width - x)),
            std::uint32_t(std::min(height, image.height - y)) };
        if (crop.width == 0 || crop.height == 0)
            return {};
        std::string text = ocr(image, crop, kScreenMinimum);
        if (text.empty())
            text = loot_recognition::read_scaled_text(ocr, image, crop, kScreenMinimum);
        return loot_recognition::normalize_label(text);
    }

    bool crop_inside(const Image& image, const gpu_ocr::Crop& crop)
    {
        return crop.width > 0 && crop.height > 0 && std::uint64_t(crop.x) + crop.width <= image.width
            && std::uint64_t(crop.y) + crop.height <= image.height;
    }

    const std::uint8_t* at(const Image& image, std::uint64_t x, std::uint64_t y)
    {
        return image.pixels.data() + (y * image.width + x) * 4;
    }

    std::string trimmed(const std::string& text)
    {
        const auto first = text.find_first_not_of(" \t\r\n");
        return first == std::string::npos ? std::string()
                                          : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }

    // Light text of one crop: its main run of text rows, one word group of it, rendered black on
    // white (graded at low thresholds) with a margin, and read; the raw crop when that reads
    // nothing. Each call reads afresh.
    std::string plain_read_text(
        const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& crop, int threshold, bool from_right)
    {
        auto raw = [&] { return crop_inside(image, crop) ? ocr(image, crop, 0.72F) : std::string(); };
        const std::uint64_t w = crop.width, h = crop.height;
        if (h < 3 || w < 5 || !crop_inside(image, crop))
            return raw();
        auto light = [&](std::uint64_t column, std::uint64_t row) {
            return loot_recognition::is_light_text(
                at(image, crop.x + column, crop.y + row), std::uint8_t(threshold));
        };
        struct Bounds {
            std::uint64_t left = UINT64_MAX, right = 0, top = UINT64_MAX, bottom = 0, count = 0;
            void add(std::uint64_t column, std::uint64_t row)
            {
                left = std::min(left, column), right = std::max(right, column);
                top = std::min(top, row), bottom = std::max(bottom, row);
                ++count;
            }
        };
        struct Run {
            std::uint64_t first, last, count;
        };
        std::vector<Run> runs;
        Bounds all;
        for (std::uint64_t r = 2; r <= h - 1; ++r) {
            std::vector<std::uint64_t> columns;
            for (std::uint64_t k = 2; k + 3 <= w; ++k)
                if (light(k, r))
                    columns.push_back(k);
            if (columns.size() < 2 || 10 * columns.size() > 7 * w)
                continue;
            if (!runs.empty() && r <= runs.back().last + 2)
                runs.back() = { runs.back().first, r, runs.back().count + columns.size() };
            else
                runs.push_back({ r, r, columns.size() });
            for (std::uint64_t k : columns)
                all.add(k, r);
        }
        Bounds text = all;
        for (const Run& run : runs)
            if (run.last >= run.first + 3 && run.count > 5) {
                text = {};
                for (std::uint64_t r = run.first; r <= run.last; ++r)
                    for (std::uint64_t k = 2; k + 3 <= w; ++k)
                        if (light(k, r))
                            text.add(k, r);
                break;
            }
        if (text.count < 5 || text.left >= text.right || text.top >= text.bottom)
            return raw();

        const std::uint64_t gap_limit = 3 * h / 4 >= 9 ? 3 * h / 4 : 8;
        std::vector<bool> inked;
        for (std::uint64_t column = text.left; column <= text.right; ++column) {
            bool any = false;
            for (std::uint64_t r = text.top; r <= text.bottom; ++r)
                any = any || light(column, r);
            inked.push_back(any);
        }
        std::uint64_t left = text.left, right = text.right, gap = 0;
        for (std::uint64_t i = 0; i < inked.size(); ++i) {
            const std::uint64_t column = from_right ? text.right - i : text.left + i;
            gap = inked[column - text.left] ? 0 : gap + 1;
            if (gap > gap_limit) {
                if (from_right)
                    left = column + gap;
                else
                    right = column - gap;
                break;
            }
        }

        const std::uint64_t width = right - left + 1, height = text.bottom - text.top + 1;
        const std::uint64_t out_width = width + 8, out_height = height + 8;
        std::vector<std::uint8_t> rendered(out_width * out_height * 4, 0);
        for (std::uint64_t r = 0; r < height; ++r)
            for (std::uint64_t k = 0; k < width; ++k) {
                const std::uint8_t* p = at(image, crop.x + left + k, crop.y + text.top + r);
                int v = 0;
                if (loot_recognition::is_light_text(p, std::uint8_t(threshold)))
                    v = threshold <= 149
                        ? std::clamp(2 * (int(std::min({ p[0], p[1], p[2] })) - (threshold - 35)), 0, 255)
                        : 255;
                std::uint8_t* q = rendered.data() + ((r + 4) * out_width + k + 4) * 4;
                q[0] = q[1] = q[2] = std::uint8_t(v);
                q[3] = 255;
            }
        const std::string read = ocr(Image { rendered, out_width, out_height },
            { 0, 0, std::uint32_t(out_width), std::uint32_t(out_height) }, 0.72F);
        return read.empty() ? raw() : read;
    }

    // The three readings of a label, each made on its own.
    std::array<std::string, 3> plain_read_label(
        const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& strip)
    {
        return { plain_read_text(ocr, image, strip, 125, true), plain_read_text(ocr, image, strip, 90, true),
            plain_read_text(ocr, image, strip, 155, true) };
    }

    // Four times the luminance (whole, so compared exactly); 0 outside the image.
    int luminance4(const Image& image, std::int64_t x, std::int64_t y)
    {
        if (x < 0 || y < 0 || std::uint64_t(x) >= image.width || std::uint64_t(y) >= image.height)
            return 0;
        const std::uint8_t* p = at(image, std::uint64_t(x), std::uint64_t(y));
        return int(p[0]) + 2 * int(p[1]) + int(p[2]);
    }

    // Edge scores of the image being analysed, as boxes of one mark share their sides: a score is
    // a function of the pixels alone, so remembering it skips nothing.
    thread_local std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool>, double> edge_scores;

    // Whether the line at `fixed` is an edge: its samples every 3 pixels show contrast across it
    // (more than 8 in luminance), and the line itself is not a gradient (a spread above 45).
    double measure_edge(
        const Image& image, std::uint64_t fixed, std::uint64_t start, std::uint64_t end, bool horizontal)
    {
        const std::uint64_t limit = std::min(end, horizontal ? image.width : image.height);
        std::vector<int> values;
        std::uint64_t hits = 0;
        for (std::uint64_t along = start; along < limit; along += 3) {
            const std::int64_t x = std::int64_t(horizontal ? along : fixed);
            const std::int64_t y = std::int64_t(horizontal ? fixed : along);
            const int here = luminance4(image, x, y);
            const int before = horizontal ? luminance4(image, x, std::max<std::int64_t>(y - 3, 0))
                                          : luminance4(image, std::max<std::int64_t>(x - 3, 0), y);
            const int after = horizontal ? luminance4(image, x, y + 3) : luminance4(image, x + 3, y);
            hits += std::abs(std::max(before, after) - here) > 32 ? 1 : 0;
            values.push_back(here);
        }
        const std::size_t n = values.size();
        if (n == 0)
            return 0.0;
        // The two order statistics of the sorted values.
        int* const first = values.data();
        std::nth_element(first, first + 9 * n / 10, first + n);
        const int high = first[9 * n / 10];
        std::nth_element(first, first + n / 10, first + n);
        if (high - first[n / 10] > 180)
            return 0.0;
        return double(hits) / double(n < 2 ? 1 : n);
    }

    double plain_edge_score(
        const Image& image, std::uint64_t fixed, std::uint64_t start, std::uint64_t end, bool horizontal)
    {
        auto [at, fresh] = edge_scores.try_emplace({ fixed, start, end, horizontal }, 0.0);
        if (fresh)
            at->second = measure_edge(image, fixed, start, end, horizontal);
        return at->second;
    }

    // All four sides scored, whatever the first ones score.
    double plain_box_outline_score(const Image& image, const Box& box)
    {
        const auto [x0, y0, x1, y1] = box;
        if (x0 + 12 >= x1 || y0 + 12 >= y1 || x1 >= image.width || y1 >= image.height)
            return 0.0;
        const std::uint64_t r = std::uint64_t(std::ceil(3.0 * double(image.height) / 1080.0));
        auto best = [&](std::uint64_t around, bool horizontal) {
            const std::uint64_t last = std::min(around + r, (horizontal ? image.height : image.width) - 3);
            double score = 0.0;
            for (std::uint64_t line = loot_recognition::sub0(around, r); line <= last; ++line)
                score = std::max(score,
                    horizontal ? plain_edge_score(image, line, x0 + 3, x1 - 3, true)
                               : plain_edge_score(image, line, y0 + 3, y1 - 3, false));
            return score;
        };
        std::array<double, 4> sides { best(y0, true), best(y1, true), best(x0, false), best(x1, false) };
        std::sort(sides.begin(), sides.end());
        if (sides[0] < 0.28 || sides[1] < 0.48)
            return 0.0;
        return (sides[0] + sides[1] + sides[2] + sides[3]) / 4.0;
    }

    // Every other strong mark inside the box, its own edges worked out each time it is asked.
    bool plain_holds_foreign_mark(const Image& image, const Box& box, std::uint64_t mark_x,
        std::uint64_t mark_y, std::uint64_t g, const std::vector<loot_recognition::Mark>& marks, double c)
    {
        const double s = c / 64.0;
        const std::int64_t k = loot_recognition::round_half(c);
        for (const auto& mark : marks) {
            if (mark.score < 0.78 || !(mark.x > box.left + 3 && mark.x + 3 < box.right)
                || !(mark.y > box.top + g && mark.y + 3 < box.bottom))
                continue;
            if (std::abs(double(mark.x) - double(mark_x)) < 0.3 * c
                && std::abs(double(mark.y) - double(mark_y)) < 0.3 * c)
                continue;
            const std::int64_t p
                = std::int64_t(loot_recognition::find_vertical_edge(image, mark.x, mark.y, s));
            for (int offset : { 9, 24 }) {
                const std::int64_t b = std::int64_t(loot_recognition::refine_line(
                    image, std::uint64_t(p), mark.y + to_pixels(offset * s), c, s));
                if (k < p && k < b && p <= std::int64_t(box.right) + 3 && b <= std::int64_t(box.bottom) + 3
                    && p - k >= std::int64_t(box.left) - 3 && b - k >= std::int64_t(box.top) - 3
                    && plain_box_outline_score(image,
                           { std::uint64_t(p - k), std::uint64_t(b - k), std::uint64_t(p), std::uint64_t(b) })
                        >= 0.6)
                    return true;
            }
        }
        return false;
    }

    struct SlotName {
        std::string_view name;
        double low, high;
    };
    constexpr std::array<SlotName, 11> kSlotNames { { { "onsling", 1.65, 3.8 }, { "onback", 1.65, 3.8 },
        { "holster", 0.78, 1.25 }, { "sheath", 0.78, 1.25 }, { "headwear", 0.78, 1.25 },
        { "earpiece", 0.78, 1.25 }, { "facecover", 0.78, 1.25 }, { "bodyarmor", 0.78, 1.25 },
        { "eyewear", 0.78, 1.25 }, { "tacticalrig", 0.78, 1.25 }, { "backpack", 0.78, 1.25 } } };

    // Both title strips read whatever the box's shape; then the first name, strip by strip, that
    // a reading shows and whose shape the box has.
    std::optional<std::string> slot_title(const Recognizer& ocr, const Image& image, const Box& box, double c)
    {
        const std::uint64_t box_width = loot_recognition::sub0(box.right, box.left);
        const std::uint64_t width = std::min(to_pixels(2.8 * c), box_width);
        if (width < 32)
            return std::nullopt;
        const std::uint64_t box_height = loot_recognition::sub0(box.bottom, box.top);
        const double shape = double(box_width) / double(box_height == 0 ? 1 : box_height);
        std::vector<std::string> readings;
        for (double strip : { 24.0, 29.0 }) {
            const std::uint64_t h = std::max<std::uint64_t>(to_pixels(strip * c / 64.0), 14);
            if (box.top >= h)
                readings.push_back(loot_recognition::normalize_label(plain_read_text(ocr, image,
                    { std::uint32_t(box.left), std::uint32_t(box.top - h), std::uint32_t(width),
                        std::uint32_t(h) },
                    100, false)));
        }
        for (const auto& reading : readings)
            for (const auto& name : kSlotNames) {
                const std::size_t difference = reading.size() > name.name.size()
                    ? reading.size() - name.name.size()
                    : name.name.size() - reading.size();
                const bool named = reading == name.name
                    || (reading.size() >= 5 && difference <= 1
                        && loot_recognition::one_edit_apart(reading, name.name));
                if (named && shape >= name.low && shape <= name.high)
                    return std::string(name.name);
            }
        return std::nullopt;
    }

    // The boxes of the two weapon slots: right edges clustered from the marks near the left edge,
    // every box of 4 to 6 by 2 or 3 cells along them scored, and the title of each of the best
    // 48 read.
    std::vector<loot_recognition::WeaponSlot> plain_find_weapon_slots(
        const Recognizer& ocr, const Image& image, double c, const std::vector<loot_recognition::Mark>& marks)
    {
        using namespace loot_recognition;
        const double s = c / 64.0;
        std::vector<std::pair<std::uint64_t, unsigned>> clusters;
        for (const auto& mark : marks) {
            if (mark.score < 0.68 || mark.x > image.width * 32 / 100)
                continue;
            for (std::uint64_t start : { mark.x, mark.x + to_pixels(13 * s) }) {
                const std::uint64_t column = find_vertical_edge(image, start, mark.y, s);
                bool joined = false;
                for (auto& [at, count] : clusters)
                    if (!joined && std::abs(double(at) - double(column)) < 0.14 * c) {
                        ++count;
                        joined = true;
                    }
                if (!joined)
                    clusters.emplace_back(column, 1);
            }
        }
        std::stable_sort(clusters.begin(), clusters.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
        if (clusters.size() > 20)
            clusters.resize(20);
        const std::uint64_t step = std::max<std::uint64_t>(to_pixels(3 * s), 2);
        const std::uint64_t band = std::uint64_t(std::ceil(3 * s));
        const std::array<unsigned, 3> quarters { 1, 2, 3 };
        std::vector<std::pair<Box, double>> kept;
        for (const auto& [p, count] : clusters)
            for (int cells_wide : { 4, 5, 6 }) {
                if (std::uint64_t(double(cells_wide) * c) >= p)
                    continue;
                const std::uint64_t left = sub0(p, to_pixels(cells_wide * c));
                for (int cells_high : { 2, 3 }) {
                    const std::uint64_t b = to_pixels(cells_high * c);
                    for (std::uint64_t y = std::uint64_t(std::floor(0.27 * double(image.height)));
                         y < image.height * 21 / 25; y += step) {
                        if (y + b + 4 >= image.height
                            || count_edge_columns(image, left, p, quarters, y, band) < 2
                            || count_edge_columns(image, left, p, quarters, y + b, band) < 2)
                            continue;
                        const Box box { refine_edge(
                                            image, left, y + 3, y + b - 3, to_pixels(0.16 * c), false),
                            y, p, y + b };
                        const double score = box_score(image, box);
                        if (score < 0.65)
                            continue;
                        auto near = [&](std::uint64_t a, std::uint64_t d) {
                            return std::abs(double(a) - double(d)) < 0.2 * c;
                        };
                        auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& other) {
                            return near(other.first.left, box.left) && near(other.first.top, box.top)
                                && near(other.first.right, box.right) && near(other.first.bottom, box.bottom);
                        });
                        if (same == kept.end())
                            kept.emplace_back(box, score);
                        else if (score > same->second)
                            *same = { box, score };
                    }
                }
            }
        std::stable_sort(
            kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (kept.size() > 48)
            kept.resize(48);
        std::vector<WeaponSlot> slots;
        for (const auto& [box, score] : kept) {
            const auto title = slot_title(ocr, image, box, c);
            if (title && (*title == "onback" || *title == "onsling"))
                slots.push_back({ *title, box, score });
        }
        return slots;
    }

    // Twelve readings of the weapon's label in a slot box (three rows, four thresholds), each
    // voting for every weapon key it names.
    std::optional<loot_recognition::BoxLabel> plain_read_box_label(const Recognizer& ocr, const Image& image,
        const Box& box, double c, const loot_recognition::LabelIndex& weapons)
    {
        using namespace loot_recognition;
        if (!loot_visual::has_icon(image, box))
            return std::nullopt;
        const double s = c / 64.0;
        const std::int64_t wanted = std::max(
            std::int64_t(box.left) + round_half(0.3 * c), std::int64_t(box.right) - round_half(2.8 * c));
        const std::uint64_t left = std::uint64_t(std::max<std::int64_t>(wanted, 0));
        if (left + 12 >= box.right)
            return std::nullopt;
        std::map<std::string, std::pair<unsigned, std::string>> tally;
        for (int offset : { 0, -2, 2 }) {
            const std::uint64_t y
                = std::uint64_t(std::max<std::int64_t>(std::int64_t(box.top) + round_half(offset * s), 0));
            const std::uint64_t height
                = std::min({ sub0(box.bottom, y), to_pixels(20 * s), sub0(image.height, y) });
            if (height < 8)
                continue;
            const gpu_ocr::Crop crop { std::uint32_t(left), std::uint32_t(y), std::uint32_t(box.right - left),
                std::uint32_t(height) };
            for (int threshold : { 100, 135, 65, 170 }) {
                const std::string reading
                    = normalize_label(plain_read_text(ocr, image, crop, threshold, true));
                if (reading.size() < 2)
                    continue;
                const bool prefix = reading.size() >= 4 && label_runs_to_edge(image, crop);
                std::map<std::string, bool> voted;
                for (const auto& [key, entries] : weapons) {
                    const bool exact = key == reading;
                    if (exact || look_alike(key, reading)
                        || (prefix && key.size() > reading.size() && key.size() <= reading.size() + 3
                            && key.starts_with(reading)))
                        for (const auto& entry : entries)
                            voted[entry.id] = voted[entry.id] || exact;
                }
                for (const auto& [id, exact] : voted) {
                    auto& [votes, text] = tally[id];
                    if (votes == 0 || exact)
                        text = reading;
                    ++votes;
                }
            }
        }
        if (tally.empty())
            return std::nullopt;
        BoxLabel label;
        for (const auto& [id, vote] : tally)
            label.votes = std::max(label.votes, vote.first);
        for (const auto& [id, vote] : tally)
            if (vote.first == label.votes) {
                if (label.ids.empty())
                    label.text = vote.second;
                label.ids.push_back(id);
            }
        return label;
    }

    // The strips a stack count is read from, widest first.
    std::vector<gpu_ocr::Crop> count_strips(const Box& box, double s)
    {
        std::vector<gpu_ocr::Crop> strips;
        const std::uint64_t g = to_pixels(17 * s);
        if (box.top + g >= box.bottom || box.right <= box.left)
            return strips;
        const std::uint64_t top = loot_recognition::sub0(box.bottom, g + 2);
        for (double fraction : { 0.6, 0.4, 0.28 }) {
            std::uint64_t width = to_pixels(fraction * double(box.right - box.left));
            if (width < 11)
                width = 10;
            if (width <= box.right)
                strips.push_back({ std::uint32_t(box.right - width), std::uint32_t(top), std::uint32_t(width),
                    std::uint32_t(g) });
        }
        return strips;
    }

    std::string read_count(
        const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& strip, float minimum)
    {
        return trimmed(crop_inside(image, strip) ? ocr(image, strip, minimum) : std::string());
    }

    bool all_digits(const std::string& text)
    {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    std::optional<std::uint32_t> plain_read_stack_count(
        const Recognizer& ocr, const Image& image, const Box& box, double s, std::uint32_t limit)
    {
        for (const auto& strip : count_strips(box, s)) {
            const std::string text = read_count(ocr, image, strip, 0.6F);
            if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos)
                return std::nullopt;
            if (text.empty() || text.size() > 10 || !all_digits(text))
                continue;
            const std::uint64_t value = std::stoull(text);
            if (value >= 1 && value <= limit)
                return std::uint32_t(value);
        }
        return std::nullopt;
    }

    bool in_count_strip(const Box& box, double s, std::uint64_t x, std::uint64_t y)
    {
        const auto strips = count_strips(box, s);
        return !strips.empty() && x >= strips[0].x && x < std::uint64_t(strips[0].x) + strips[0].width
            && y >= strips[0].y && y < std::uint64_t(strips[0].y) + strips[0].height;
    }

    // Whether a count strip shows a count: digits with at most one slash between them; a lone
    // digit only when read with high confidence and, beside a true mark, only on an item that
    // stacks; beside a true mark, with light ink of its own.
    bool plain_shows_stack_count(const Recognizer& ocr, const Image& image, const Box& box, double s,
        const std::optional<loot_recognition::Mark>& mark, bool stacks)
    {
        for (const auto& strip : count_strips(box, s)) {
            const std::string text = read_count(ocr, image, strip, 0.6F);
            const std::size_t slash = text.find('/');
            bool digits = !text.empty() && text.size() <= 21 && text.front() != '/' && text.back() != '/'
                && (slash == std::string::npos || text.find('/', slash + 1) == std::string::npos)
                && std::all_of(
                    text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '/'; });
            if (digits && text.size() == 1)
                digits = (stacks || !mark) && read_count(ocr, image, strip, 0.95F) == text;
            if (digits && mark) {
                std::uint64_t ink = 0;
                for (std::uint64_t y = strip.y; y < std::uint64_t(strip.y) + strip.height; ++y)
                    for (std::uint64_t x = strip.x; x < std::uint64_t(strip.x) + strip.width; ++x)
                        ink += loot_recognition::is_light_text(at(image, x, y), 120)
                                && !loot_recognition::in_mark_footprint(
                                    *mark, std::int64_t(x), std::int64_t(y))
                            ? 1
                            : 0;
                digits = ink >= std::max<std::uint64_t>(4, mark->size);
            }
            if (digits)
                return true;
        }
        return false;
    }

    struct Candidate {
        LootItem item;
        Box box;
        std::uint64_t anchor_x = 0;
        std::uint64_t anchor_y = 0;
        double score = 0.0;
        // A mark in the strip a stack count is read from stands only while the strip shows none.
        bool dropped = false;
    };

    std::expected<loot_recognition::LootAnalysis, std::string> analyze_image(const Image& image,
        std::uint64_t W, std::uint64_t H, double crop_right, bool raid_end, const Recognizer& ocr)
    {
        using namespace loot_recognition;
        const Catalogue* catalogue = shared_catalogue();
        if (!catalogue)
            return std::unexpected(std::string("loot.failed"));

        edge_scores.clear();
        const auto classes = pixel_classes(image);
        auto found = find_fir_marks(image, classes, double(H) / 1080.0, std::nullopt, kAlwaysCurrent);
        if (!found)
            return std::unexpected(found.error());
        std::vector<Mark> marks = *found;
        const auto cell = measure_cell_size(image, marks, kAlwaysCurrent);
        if (!cell)
            return std::unexpected(cell.error());
        const double c = *cell, s = c / 64.0;
        // The size of the best-agreeing mark of the full scan is the screen's own mark size.
        std::uint64_t mark_size = 0;
        double best_score = -1.0;
        for (const auto& mark : marks)
            if (mark.score > best_score || (mark.score == best_score && mark.size > mark_size)) {
                best_score = mark.score;
                mark_size = mark.size;
            }

        const std::vector<WeaponSlot> slots = plain_find_weapon_slots(ocr, image, c, marks);
        std::vector<Box> slot_boxes;
        for (const auto& slot : slots) {
            slot_boxes.push_back(slot.box);
            const Box& b = slot.box;
            const Box search { sub0(b.right, std::uint64_t(std::ceil(0.58 * c))),
                sub0(b.bottom, std::uint64_t(std::ceil(1.1 * c))), sub0(b.right, cut_to_pixels(0.04 * c)),
                sub0(b.bottom, cut_to_pixels(0.04 * c)) };
            const auto more = find_fir_marks(image, classes, s, search, kAlwaysCurrent);
            if (!more)
                return std::unexpected(more.error());
            for (const auto& mark : *more) {
                Mark* close = nullptr;
                for (auto& other : marks)
                    if (!close && std::abs(double(other.x) - double(mark.x)) < double(2 * mark.size + 2)
                        && std::abs(double(other.y) - double(mark.y)) < double(2 * mark.size + 2))
                        close = &other;
                if (!close)
                    marks.push_back(mark);
                else if (mark.score > close->score)
                    *close = mark;
            }
        }

        const std::uint64_t g = std::max<std::uint64_t>(to_pixels(c / 4.0), 12);
        const std::uint64_t top_margin = cut_to_pixels((raid_end ? 0.105 : 0.055) * double(H));
        const std::uint64_t left_part = 42 * W / 100;
        const std::uint64_t radius = std::max<std::uint64_t>(to_pixels(0.14 * c), 3);

        std::vector<Candidate> candidates;
        for (const auto& mark : marks) {
            const std::uint64_t x = mark.x, y = mark.y;
            const std::int64_t mark_top = std::int64_t(y) - std::int64_t(mark.size);
            std::vector<std::uint64_t> rights { find_vertical_edge(image, x, y, s) };
            if (x < left_part)
                rights.push_back(find_vertical_edge(image, x + to_pixels(13 * s), y, s));
            std::sort(rights.begin(), rights.end());
            std::set<std::array<std::uint64_t, 4>> tried;
            for (std::uint64_t r : rights)
                for (int k : { 9, 24, 44 }) {
                    const std::uint64_t b = refine_line(image, r, y + to_pixels(k * s), c, s);
                    for (std::uint64_t m = 1; m <= 6; ++m)
                        for (std::uint64_t n = 1; n <= 6; ++n) {
                            const std::uint64_t top0 = to_pixels(double(b) - double(m) * c);
                            const std::uint64_t left0 = to_pixels(double(r) - double(n) * c);
                            if (left0 + 12 >= r || std::int64_t(top0 + g) >= mark_top)
                                continue;
                            const std::uint64_t top
                                = refine_edge(image, top0, left0 + 3, sub0(r, 3), radius, true);
                            const std::uint64_t left
                                = refine_edge(image, left0, top + 3, sub0(b, 3), radius, false);
                            if (top < top_margin || std::int64_t(top + g) >= mark_top)
                                continue;
                            Box box { left, top, r, b };
                            std::optional<std::string> title;
                            double outline = 0.0;
                            const auto slot = matching_weapon_slot(box, slot_boxes, c);
                            if (slot) {
                                box = slots[*slot].box;
                                title = slots[*slot].title;
                                outline = slots[*slot].score;
                            }
                            if (!tried.insert({ box.left, box.top, box.right, box.bottom }).second)
                                continue;
                            if (!slot)
                                outline = plain_box_outline_score(image, box);
                            if (outline < 0.5)
                                continue;
                            if (!slot && x < left_part && m > 1 && n > 1)
                                title = slot_title(ocr, image, box, c);
                            const bool titled = title.has_value();
                            const bool weapon = titled && is_weapon_title(*title);
                            const double across = (double(box.right) - double(x)) / c;
                            const double down = (double(box.bottom) - double(y)) / c;
                            if (across < 0.045 || across > (titled ? 0.58 : 0.29) || down < 0.045
                                || down > (weapon ? 1.1 : 0.86))
                                continue;
                            if (!weapon && plain_holds_foreign_mark(image, box, x, y, g, marks, c))
                                continue;
                            std::uint64_t strip_left = box.left;
                            if (titled)
                                strip_left = std::max<std::uint64_t>(box.left + to_pixels(0.3 * c),
                                    std::uint64_t(std::max<std::int64_t>(
                                        std::int64_t(box.right) - round_half(2.8 * c), 0)));
                            if (strip_left >= box.right || box.top + g > image.height)
                                continue;
                            const gpu_ocr::Crop strip { std::uint32_t(strip_left), std::uint32_t(box.top),
                                std::uint32_t(box.right - strip_left), std::uint32_t(g) };

                            const std::array<std::string, 3> readings = plain_read_label(ocr, image, strip);
                            const bool runs = label_runs_to_edge(image, strip);
                            const LabelContext context { titled, weapon, n, m };
                            std::vector<loot_visual::IconSignature> detailed;
                            for (const auto& signature : loot_visual::box_signatures(image, box))
                                if (loot_visual::has_detail(signature))
                                    detailed.push_back(signature);
                            const auto decided = decide_label(*catalogue, readings, runs, weapon, context,
                                mark.score, loot_visual::has_icon(image, box),
                                [&](const std::string& id) { return compare_icon(detailed, id); });
                            if (!decided)
                                continue;
                            // The count strip is read for every decided box, taken or not.
                            bool stacks = false;
                            for (const auto& id : decided->accepted) {
                                const base::json::Value* record = find_item(catalogue->records, id);
                                stacks = stacks || (record && item_stack_limit(*record) > 1);
                            }
                            std::optional<Mark> own;
                            if (5 * mark.size >= 4 * mark_size)
                                own = Mark { x, y, mark.size, 0.0 };
                            const bool shows_count = plain_shows_stack_count(ocr, image, box, s, own, stacks);

                            std::optional<std::string> chosen;
                            if (decided->accepted.size() == 1)
                                chosen = decided->accepted.front();
                            else
                                chosen = resolve_knife_pair(
                                    loot_visual::best_match(image, box, decided->accepted),
                                    decided->accepted);
                            Candidate candidate;
                            candidate.box = box;
                            candidate.anchor_x = x;
                            candidate.anchor_y = y;
                            candidate.item.item = chosen.value_or("");
                            candidate.item.count = 1;
                            if (chosen) {
                                const base::json::Value* record = find_item(catalogue->records, *chosen);
                                if (record && is_ammo(*record))
                                    candidate.item.count = plain_read_stack_count(
                                        ocr, image, box, s, item_stack_limit(*record))
                                                               .value_or(1);
                            }
                            candidate.item.text = decided->text;
                            if (decided->accepted.size() >= 2)
                                candidate.item.candidates = decided->accepted;
                            candidate.item.confidence = decided->kind == MatchKind::Exact ? 0.9 : 0.78;
                            candidate.item.confirmed = chosen.has_value();
                            candidate.item.firVerified = true;
                            candidate.score = label_score({ outline, titled, mark.score, m * n },
                                decided->kind, decided->support, decided->best_icon);
                            candidate.dropped = in_count_strip(box, s, x, y) && shows_count;
                            candidates.push_back(std::move(candidate));
                        }
                }
        }

        // A slot that a gun found by its label covers is not read again.
        std::vector<std::pair<Box, std::string>> found_by_label;
        for (const auto& candidate : candidates)
            if (!candidate.dropped)
                found_by_label.emplace_back(candidate.box, candidate.item.item);
        for (const auto& slot : slots) {
            if (slot_taken_by_gun(slot.box, found_by_label, catalogue->guns))
                continue;
            const auto mark = best_mark_in_box(slot.box, marks, c);
            if (!mark)
                continue;
            const auto label = plain_read_box_label(ocr, image, slot.box, c, catalogue->weapons);
            if (!label)
                continue;
            Candidate candidate;
            const auto& ids = label->ids;
            if (ids.size() == 1)
                candidate.item.item = ids.front();
            else
                candidate.item.candidates = ids;
            candidate.item.confirmed = ids.size() == 1;
            candidate.item.text = label->text;
            candidate.item.confidence = 0.9;
            candidate.item.count = 1;
            candidate.box = slot.box;
            candidate.anchor_x = mark->x;
            candidate.anchor_y = mark->y;
            candidate.score
                = 0.25 * slot.score + 3.0 + 0.15 * mark->score + 0.04 * std::min(label->votes, 6U);
            candidates.push_back(std::move(candidate));
        }

        // Every candidate scored: taken best first (equal scores by their boxes, then in the order
        // they were found), each unless it overlaps one taken before.
        std::erase_if(candidates, [](const Candidate& candidate) { return candidate.dropped; });
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            if (a.score != b.score)
                return a.score > b.score;
            return std::tie(a.box.left, a.box.top, a.box.right, a.box.bottom)
                < std::tie(b.box.left, b.box.top, b.box.right, b.box.bottom);
        });
        std::vector<PlacedBox> taken;
        std::map<std::string, LootItem> merged;
        for (const auto& candidate : candidates) {
            const PlacedBox placed { candidate.box, candidate.anchor_x, candidate.anchor_y };
            if (overlaps_accepted(placed, taken, c))
                continue;
            taken.push_back(placed);
            const std::string key = candidate.item.item.empty()
                ? "physical-" + std::to_string(merged.size())
                : candidate.item.item + ":" + (candidate.item.firVerified ? "true" : "false");
            auto [at, fresh] = merged.try_emplace(key, candidate.item);
            if (!fresh)
                at->second.count = std::uint32_t(std::min<std::uint64_t>(
                    std::uint64_t(at->second.count) + candidate.item.count, kMostCount));
        }
        loot_recognition::LootAnalysis analysis;
        analysis.cropRight = crop_right;
        for (auto& [key, item] : merged)
            analysis.items.push_back(std::move(item));
        return analysis;
    }

}

std::expected<loot_recognition::LootAnalysis, std::string> analyze(
    const loot_recognition::Screenshot& shot, const loot_recognition::Recognizer& ocr)
{
    const std::uint64_t W = shot.width, H = shot.height;
    const Image left { shot.left, shot.left_width(), H };
    const Image header { shot.header, shot.header_width(), shot.header_height() };
    const double h = double(H);

    // Every crop of the classification is read, and only then is the screen decided.
    bool raid_end = false;
    const std::array<std::pair<double, double>, 3> raid_rows { { { 0.0, std::max(0.085 * h, 16.0) },
        { 0.015 * h, std::max(0.038 * h, 16.0) }, { 0.048 * h, std::max(0.035 * h, 16.0) } } };
    for (auto [y, height] : raid_rows)
        raid_end
            = holds_word(screen_text(ocr, left, 36 * W / 100, cut_to_pixels(y), W / 4, cut_to_pixels(height)),
                  { "raidended", "scavloottransfer" })
            || raid_end;
    double crop_right = 0.62;
    if (!raid_end) {
        bool stash = false, back = false;
        const std::uint64_t band = cut_to_pixels(std::max(0.025 * h, 12.0));
        for (double row : { 0.005, 0.04, 0.075, 0.11 })
            for (std::uint64_t x : { std::uint64_t(0), W / 6, (W / 2) * 2 / 3 }) {
                const std::string text = screen_text(ocr, header, x, cut_to_pixels(row * h), W / 6, band);
                stash = holds_word(text, { "stash", "lager" }) || stash;
                back = holds_word(text, { "back", "zuruck" }) || back;
            }
        crop_right = back && !stash ? 0.625 : 0.5;
        bool panel = holds_word(
            screen_text(ocr, left, 9 * W / 100, 0, 26 * W / 100, cut_to_pixels(std::max(0.042 * h, 18.0))),
            { "gear", "health" });
        for (double x : { 0.34, 0.22 })
            for (double y : { 0.102, 0.135, 0.265, 0.3, 0.365, 0.405 })
                panel = holds_word(screen_text(ocr, left, cut_to_pixels(x * double(W)), cut_to_pixels(y * h),
                                       17 * W / 100, cut_to_pixels(std::max(0.023 * h, 14.0))),
                            { "tacticalrig", "pockets", "backpack", "pouch" })
                    || panel;
        if (!panel)
            return std::unexpected(std::string("loot.noInventoryScreenshot"));
    }

    const std::uint64_t analysed = std::min(shot.left_width(), cut_to_pixels(double(W) * crop_right));
    std::vector<std::uint8_t> pixels;
    pixels.reserve(analysed * H * 4);
    for (std::uint64_t y = 0; y < H; ++y) {
        auto row = shot.left.begin() + std::ptrdiff_t(y * shot.left_width() * 4);
        pixels.insert(pixels.end(), row, row + std::ptrdiff_t(analysed * 4));
    }
    return analyze_image(Image { pixels, analysed, H }, W, H, crop_right, raid_end, ocr);
}

}
