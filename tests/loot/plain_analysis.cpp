#include "plain_analysis.h"

#include "loot_recognition/grid.h"
#include "loot_recognition/label_decision.h"
#include "loot_recognition/labels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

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
                readings.push_back(loot_recognition::normalize_label(loot_recognition::read_text(ocr, image,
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

        const auto found_slots = find_weapon_slots(ocr, image, c, marks, kAlwaysCurrent);
        if (!found_slots)
            return std::unexpected(found_slots.error());
        const std::vector<WeaponSlot>& slots = *found_slots;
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
                                outline = box_outline_score(image, box);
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
                            if (!weapon && holds_foreign_mark(image, box, x, y, g, marks, c))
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

                            LabelCache unshared;
                            const std::array<std::string, 3> readings
                                = read_label(unshared, ocr, image, strip);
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
                            const bool shows_count = shows_stack_count(ocr, image, box, s, own, stacks);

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
                                    candidate.item.count
                                        = read_stack_count(ocr, image, box, s, item_stack_limit(*record))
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
                            candidate.dropped = in_stack_count_strip(box, s, x, y) && shows_count;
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
            const auto label = read_box_label(ocr, image, slot.box, c, catalogue->weapons, kAlwaysCurrent);
            if (!label)
                return std::unexpected(label.error());
            if (!*label)
                continue;
            Candidate candidate;
            const auto& ids = (*label)->ids;
            if (ids.size() == 1)
                candidate.item.item = ids.front();
            else
                candidate.item.candidates = ids;
            candidate.item.confirmed = ids.size() == 1;
            candidate.item.text = (*label)->text;
            candidate.item.confidence = 0.9;
            candidate.item.count = 1;
            candidate.box = slot.box;
            candidate.anchor_x = mark->x;
            candidate.anchor_y = mark->y;
            candidate.score
                = 0.25 * slot.score + 3.0 + 0.15 * mark->score + 0.04 * std::min((*label)->votes, 6U);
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
