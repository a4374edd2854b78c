#include "loot_recognition/analysis.h"

#include "base/result.h"
#include "loot_recognition/catalogue.h"
#include "loot_recognition/grid.h"
#include "loot_recognition/label_decision.h"
#include "loot_recognition/labels.h"
#include "loot_recognition/pipeline.h"
#include "platform/image_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace loot_recognition {

namespace {

    const std::string kFailed = "loot.failed";
    const std::string kSuperseded = "loot.superseded";
    constexpr std::uint32_t kCountLimit = 99'999;
    constexpr float kScreenConfidence = 0.75F;

    std::uint64_t rounded(double value)
    {
        return std::uint64_t(std::max<std::int64_t>(round_half(value), 0));
    }
    std::uint64_t truncated(double value) { return value > 0.0 ? std::uint64_t(value) : 0; }

    bool contains_any(std::string_view text, std::initializer_list<std::string_view> words)
    {
        return std::any_of(words.begin(), words.end(),
            [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
    }

    // Reads a raw crop, clipped to the image, as normalised text.
    std::string read_crop(const Recognizer& ocr, const Image& image, std::uint64_t x, std::uint64_t y,
        std::uint64_t width, std::uint64_t height)
    {
        if (x >= image.width || y >= image.height)
            return {};
        width = std::min(width, image.width - x);
        height = std::min(height, image.height - y);
        if (width == 0 || height == 0)
            return {};
        const gpu_ocr::Crop crop { std::uint32_t(x), std::uint32_t(y), std::uint32_t(width),
            std::uint32_t(height) };
        std::string text = ocr(image, crop, kScreenConfidence);
        // A word that the model refuses where it stands in a wide crop is read once more, trimmed
        // and scaled to the model's row height.
        if (text.empty())
            text = read_scaled_text(ocr, image, crop, kScreenConfidence);
        return normalize_label(text);
    }

    struct Candidate {
        LootItem item;
        Box box;
        std::uint64_t anchor_x = 0;
        std::uint64_t anchor_y = 0;
        std::uint64_t anchor_size = 0;
        double score = 0.0;
        // Whether the strip its count is read from shows a count, which drops the candidate;
        // read only when the candidate could win, as most never do.
        std::optional<bool> shows_count;
        // Whether any item its label accepts stacks: only a stack prints a lone digit.
        bool stacks = false;
        // The count of an ammunition stack is read once the candidate is taken.
        std::optional<std::uint32_t> stack_limit;
        // What reading its label needs, until it is read.
        struct Label {
            gpu_ocr::Crop strip;
            LabelContext context;
            double mark_score = 0.0;
            double outline = 0.0;
        };
        std::optional<Label> label;
    };

    // A reading depends on nothing but the crop's pixels and the least confidence, and one
    // analysis asks for the same pixels many times over: boxes that share an edge share their
    // title and count strips, and a label's light text renders alike at several thresholds.
    Recognizer remembering(const Recognizer& ocr)
    {
        auto seen = std::make_shared<std::unordered_map<std::string, std::string>>();
        return [&ocr, seen](const Image& image, const gpu_ocr::Crop& crop, float minimum) {
            if (crop.width == 0 || crop.height == 0 || std::uint64_t(crop.x) + crop.width > image.width
                || std::uint64_t(crop.y) + crop.height > image.height
                || image.pixels.size() < image.width * image.height * 4)
                return ocr(image, crop, minimum);
            const std::size_t row = std::size_t(crop.width) * 4;
            std::string key(
                sizeof crop.width + sizeof crop.height + sizeof minimum + row * crop.height, '\0');
            char* at = key.data();
            for (const void* part :
                { (const void*)&crop.width, (const void*)&crop.height, (const void*)&minimum }) {
                std::memcpy(at, part, 4);
                at += 4;
            }
            for (std::uint64_t y = crop.y; y < std::uint64_t(crop.y) + crop.height; ++y, at += row)
                std::memcpy(at, image.pixels.data() + (y * image.width + crop.x) * 4, row);
            auto found = seen->find(key);
            if (found == seen->end())
                found = seen->emplace(std::move(key), ocr(image, crop, minimum)).first;
            return found->second;
        };
    }

    class Analysis {
    public:
        Analysis(const Image& image, const Screenshot& shot, const Recognizer& ocr,
            const StillCurrent& still_current)
            : m_image(image)
            , m_shot(shot)
            , m_ocr(remembering(ocr))
            , m_current(still_current)
        {
        }

        std::expected<LootAnalysis, std::string> run(double crop_right, bool raid_end);

    private:
        // The signatures of a box's icon that show detail: none when the box holds no icon.
        const std::vector<loot_visual::IconSignature>& detailed_signatures(const Box& box);
        IconComparison compare_icon(const Box& box, const std::string& id);
        std::optional<LabelReading> decide(const Box& box, const std::array<std::string, 3>& readings,
            bool runs_to_edge, bool weapon, const LabelContext& context, double mark_score);

        const Image& m_image;
        const Screenshot& m_shot;
        const Recognizer m_ocr;
        const StillCurrent& m_current;
        const Catalogue* m_catalogue = nullptr;
        double m_cell = 64.0;
        LabelCache m_labels;
        TitleCache m_titles;
        std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>,
            std::vector<loot_visual::IconSignature>>
            m_detailed;
        std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::string>,
            IconComparison>
            m_icons;
    };

    const std::vector<loot_visual::IconSignature>& Analysis::detailed_signatures(const Box& box)
    {
        auto key = std::tuple { box.left, box.top, box.right, box.bottom };
        auto found = m_detailed.find(key);
        if (found == m_detailed.end()) {
            std::vector<loot_visual::IconSignature> detailed;
            for (auto& signature : loot_visual::box_signatures(m_image, box))
                if (loot_visual::has_detail(signature))
                    detailed.push_back(signature);
            found = m_detailed.emplace(key, std::move(detailed)).first;
        }
        return found->second;
    }

    IconComparison Analysis::compare_icon(const Box& box, const std::string& id)
    {
        auto key = std::tuple { box.left, box.top, box.right, box.bottom, id };
        if (auto found = m_icons.find(key); found != m_icons.end())
            return found->second;
        IconComparison result = loot_recognition::compare_icon(detailed_signatures(box), id);
        m_icons.emplace(key, result);
        return result;
    }

    std::optional<LabelReading> Analysis::decide(const Box& box, const std::array<std::string, 3>& readings,
        bool runs_to_edge, bool weapon, const LabelContext& context, double mark_score)
    {
        return decide_label(*m_catalogue, readings, runs_to_edge, weapon, context, mark_score,
            !detailed_signatures(box).empty(), [&](const std::string& id) { return compare_icon(box, id); });
    }

    std::expected<LootAnalysis, std::string> Analysis::run(double crop_right, bool raid_end)
    {
        const std::uint64_t W = m_shot.width, H = m_shot.height;
        m_catalogue = shared_catalogue();
        if (!m_catalogue)
            return std::unexpected(kFailed);

        const auto classes = pixel_classes(m_image);
        std::vector<Mark> marks
            = TRY(find_fir_marks(m_image, classes, double(H) / 1080.0, std::nullopt, m_current));
        const double c = TRY(measure_cell_size(m_image, marks, m_current)), s = c / 64.0;
        m_cell = c;

        // The game draws every mark of a screen at one size, and the best agreement is a true
        // mark's: the digits of a count that pass for a mark are smaller.
        const auto best = std::max_element(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
            return std::tie(a.score, a.size) < std::tie(b.score, b.size);
        });
        const std::uint64_t mark_size = best == marks.end() ? 0 : best->size;
        auto true_mark_size = [mark_size](std::uint64_t size) { return 5 * size >= 4 * mark_size; };

        const std::vector<WeaponSlot> slots = TRY(find_weapon_slots(m_ocr, m_image, c, marks, m_current));
        std::vector<Box> slot_boxes;
        for (const auto& slot : slots) {
            slot_boxes.push_back(slot.box);
            const Box& b = slot.box;
            Box search { sub0(b.right, std::uint64_t(std::ceil(0.58 * c))),
                sub0(b.bottom, std::uint64_t(std::ceil(1.1 * c))), sub0(b.right, truncated(0.04 * c)),
                sub0(b.bottom, truncated(0.04 * c)) };
            const auto more = TRY(find_fir_marks(m_image, classes, s, search, m_current));
            for (const auto& mark : more) {
                auto close = std::find_if(marks.begin(), marks.end(), [&](const Mark& other) {
                    return std::abs(double(other.x) - double(mark.x)) < double(2 * mark.size + 2)
                        && std::abs(double(other.y) - double(mark.y)) < double(2 * mark.size + 2);
                });
                if (close == marks.end())
                    marks.push_back(mark);
                else if (mark.score > close->score)
                    *close = mark;
            }
        }

        const std::uint64_t g = std::max<std::uint64_t>(rounded(c / 4.0), 12);
        const std::uint64_t top_margin = truncated((raid_end ? 0.105 : 0.055) * double(H));
        const std::uint64_t left_part = 42 * W / 100;
        const std::uint64_t radius = std::max<std::uint64_t>(rounded(0.14 * c), 3);

        // Boxes of one mark, and of marks in one row or column, share their edges: each edge is
        // refined once.
        std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool>, std::uint64_t> edges;
        auto refined = [&](std::uint64_t start, std::uint64_t from, std::uint64_t to, bool horizontal) {
            auto [at, fresh] = edges.try_emplace({ start, from, to, horizontal }, 0);
            if (fresh)
                at->second = refine_edge(m_image, start, from, to, radius, horizontal);
            return at->second;
        };
        ForeignMarkCache foreign;
        std::vector<Candidate> candidates;
        for (const auto& mark : marks) {
            if (!m_current())
                return std::unexpected(kSuperseded);
            const std::uint64_t x = mark.x, y = mark.y;
            const std::int64_t mark_top = std::int64_t(y) - std::int64_t(mark.size);
            std::vector<std::uint64_t> rights { find_vertical_edge(m_image, x, y, s) };
            if (x < left_part) {
                rights.push_back(find_vertical_edge(m_image, x + rounded(13 * s), y, s));
                std::sort(rights.begin(), rights.end());
            }
            std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> tried;
            for (std::uint64_t r : rights) {
                for (int k : { 9, 24, 44 }) {
                    const std::uint64_t b = refine_line(m_image, r, y + rounded(k * s), c, s);
                    for (std::uint64_t m = 1; m <= 6; ++m) {
                        for (std::uint64_t n = 1; n <= 6; ++n) {
                            if (!m_current())
                                return std::unexpected(kSuperseded);
                            const std::uint64_t top0 = rounded(double(b) - double(m) * c);
                            const std::uint64_t left0 = rounded(double(r) - double(n) * c);
                            if (left0 + 12 >= r || std::int64_t(top0 + g) >= mark_top)
                                continue;
                            const std::uint64_t top = refined(top0, left0 + 3, sub0(r, 3), true);
                            const std::uint64_t left = refined(left0, top + 3, sub0(b, 3), false);
                            if (top < top_margin || std::int64_t(top + g) >= mark_top)
                                continue;
                            Box box { left, top, r, b };
                            std::optional<std::string> title;
                            double outline = 0.0;
                            auto slot = matching_weapon_slot(box, slot_boxes, c);
                            if (slot) {
                                box = slots[*slot].box;
                                title = slots[*slot].title;
                                outline = slots[*slot].score;
                            }
                            if (!tried.insert({ box.left, box.top, box.right, box.bottom }).second)
                                continue;
                            if (!slot)
                                outline = box_outline_score(m_image, box);
                            // Without an icon no label reading is taken, so none is made.
                            if (outline < 0.5 || detailed_signatures(box).empty())
                                continue;
                            if (!slot && x < left_part && m > 1 && n > 1)
                                title = slot_title(m_titles, m_ocr, m_image, box, c);
                            const bool titled = title.has_value();
                            const bool weapon = titled && is_weapon_title(*title);
                            const double across = (double(box.right) - double(x)) / c;
                            const double down = (double(box.bottom) - double(y)) / c;
                            if (across < 0.045 || across > (titled ? 0.58 : 0.29) || down < 0.045
                                || down > (weapon ? 1.1 : 0.86))
                                continue;
                            if (!weapon && holds_foreign_mark(m_image, box, x, y, g, marks, c, &foreign))
                                continue;
                            std::uint64_t strip_left = box.left;
                            if (titled)
                                strip_left = std::max<std::uint64_t>(box.left + rounded(0.3 * c),
                                    std::uint64_t(std::max<std::int64_t>(
                                        std::int64_t(box.right) - round_half(2.8 * c), 0)));
                            if (strip_left >= box.right || box.top + g > m_image.height)
                                continue;
                            gpu_ocr::Crop strip { std::uint32_t(strip_left), std::uint32_t(box.top),
                                std::uint32_t(box.right - strip_left), std::uint32_t(g) };
                            Candidate candidate;
                            candidate.box = box;
                            candidate.anchor_x = x;
                            candidate.anchor_y = y;
                            candidate.anchor_size = mark.size;
                            candidate.label = Candidate::Label { strip, LabelContext { titled, weapon, n, m },
                                mark.score, outline };
                            candidate.score = label_score_bound({ outline, titled, mark.score, m * n });
                            candidates.push_back(std::move(candidate));
                        }
                    }
                }
            }
        }

        // Reads a candidate's label and decides what it shows: false when nothing is taken.
        auto settle = [&](Candidate& candidate) {
            const Candidate::Label label = *candidate.label;
            candidate.label.reset();
            const Box& box = candidate.box;
            const auto& readings = read_label(m_labels, m_ocr, m_image, label.strip);
            const bool runs = label_runs_to_edge(m_image, label.strip);
            const bool weapon = label.context.weapon_slot;
            auto decided = decide(box, readings, runs, weapon, label.context, label.mark_score);
            if (!decided)
                return false;
            std::optional<std::string> chosen;
            if (decided->accepted.size() == 1)
                chosen = decided->accepted.front();
            else {
                chosen = loot_visual::best_match(m_image, box, decided->accepted);
                chosen = resolve_knife_pair(chosen, decided->accepted);
            }
            candidate.item.item = chosen.value_or("");
            candidate.item.count = 1;
            if (chosen) {
                const base::json::Value* record = find_item(m_catalogue->records, *chosen);
                if (record && is_ammo(*record))
                    candidate.stack_limit = item_stack_limit(*record);
            }
            // A stack count's digits can score as a mark: a mark in the strip the count is read
            // from counts only while that strip shows no count. Only a mark there needs to know
            // whether the item stacks, which takes a walk through the catalogue.
            if (!in_stack_count_strip(box, s, candidate.anchor_x, candidate.anchor_y))
                candidate.shows_count = false;
            else
                candidate.stacks
                    = std::any_of(decided->accepted.begin(), decided->accepted.end(), [&](const auto& id) {
                          const base::json::Value* record = find_item(m_catalogue->records, id);
                          return record && item_stack_limit(*record) > 1;
                      });
            candidate.item.text = decided->text;
            if (decided->accepted.size() >= 2)
                candidate.item.candidates = decided->accepted;
            candidate.item.confidence = decided->kind == MatchKind::Exact ? 0.9 : 0.78;
            candidate.item.confirmed = chosen.has_value();
            candidate.item.firVerified = true;
            candidate.score = label_score({ label.outline, label.context.slot, label.mark_score,
                                              label.context.rows * label.context.columns },
                decided->kind, decided->support, decided->best_icon);
            return true;
        };
        // A gun found by its label leaves its slot unread: the candidates over a slot are settled
        // before the slots are.
        std::vector<bool> gone(candidates.size(), false);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (!m_current())
                return std::unexpected(kSuperseded);
            if (candidates[i].label && std::any_of(slots.begin(), slots.end(), [&](const WeaponSlot& slot) {
                    return overlap_share(slot.box, candidates[i].box) > 0.35;
                }))
                gone[i] = !settle(candidates[i]);
        }
        auto drops = [&](Candidate& candidate) {
            if (!candidate.shows_count) {
                std::optional<Mark> own;
                if (true_mark_size(candidate.anchor_size))
                    own = Mark { candidate.anchor_x, candidate.anchor_y, candidate.anchor_size, 0.0 };
                candidate.shows_count
                    = shows_stack_count(m_ocr, m_image, candidate.box, s, own, candidate.stacks);
            }
            return *candidate.shows_count;
        };
        // Only a gun can take a slot, so only a gun's strip decides which slots are read.
        std::vector<std::pair<Box, std::string>> found_by_label;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            Candidate& candidate = candidates[i];
            if (!gone[i] && !candidate.label
                && !(m_catalogue->guns.contains(candidate.item.item) && drops(candidate)))
                found_by_label.emplace_back(candidate.box, candidate.item.item);
        }
        for (const auto& slot : slots) {
            if (!m_current())
                return std::unexpected(kSuperseded);
            if (slot_taken_by_gun(slot.box, found_by_label, m_catalogue->guns))
                continue;
            auto mark = best_mark_in_box(slot.box, marks, c);
            if (!mark)
                continue;
            auto label = TRY(read_box_label(m_ocr, m_image, slot.box, c, m_catalogue->weapons, m_current));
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
            candidate.shows_count = false;
            candidate.box = slot.box;
            candidate.anchor_x = mark->x;
            candidate.anchor_y = mark->y;
            candidate.score
                = 0.25 * slot.score + 3.0 + 0.15 * mark->score + 0.04 * std::min(label->votes, 6U);
            candidates.push_back(std::move(candidate));
            gone.push_back(false);
        }

        // Candidates are taken best first, each unless it overlaps one taken before. A label not
        // read yet stands at the most it could score: it is read when it comes first, and then
        // takes its place by what it scored. One that overlaps a taken box is never read, as no
        // score could bring it back.
        auto before = [](const Candidate& a, const Candidate& b) {
            if (a.score != b.score)
                return a.score > b.score;
            return std::tie(a.box.left, a.box.top, a.box.right, a.box.bottom)
                < std::tie(b.box.left, b.box.top, b.box.right, b.box.bottom);
        };
        std::vector<PlacedBox> accepted_boxes;
        std::map<std::string, LootItem> merged;
        for (;;) {
            std::optional<std::size_t> next;
            for (std::size_t i = 0; i < candidates.size(); ++i)
                if (!gone[i] && (!next || before(candidates[i], candidates[*next])))
                    next = i;
            if (!next)
                break;
            Candidate& candidate = candidates[*next];
            PlacedBox placed { candidate.box, candidate.anchor_x, candidate.anchor_y };
            if (overlaps_accepted(placed, accepted_boxes, c)) {
                gone[*next] = true;
                continue;
            }
            if (candidate.label) {
                if (!m_current())
                    return std::unexpected(kSuperseded);
                gone[*next] = !settle(candidate);
                continue;
            }
            gone[*next] = true;
            if (drops(candidate))
                continue;
            accepted_boxes.push_back(placed);
            if (candidate.stack_limit)
                candidate.item.count
                    = read_stack_count(m_ocr, m_image, candidate.box, s, *candidate.stack_limit).value_or(1);
            std::string key = candidate.item.item.empty()
                ? "physical-" + std::to_string(merged.size())
                : candidate.item.item + ":" + (candidate.item.firVerified ? "true" : "false");
            auto [at, inserted] = merged.try_emplace(key, candidate.item);
            if (!inserted)
                at->second.count = std::uint32_t(std::min<std::uint64_t>(
                    std::uint64_t(at->second.count) + candidate.item.count, kCountLimit));
        }
        LootAnalysis analysis;
        analysis.cropRight = crop_right;
        for (auto& [key, item] : merged)
            analysis.items.push_back(std::move(item));
        return analysis;
    }

}

std::expected<Screenshot, std::string> decode_screenshot(const std::filesystem::path& path)
{
    (void)platform::initialize_imaging_thread();
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    auto image = platform::open_image(error ? path : canonical);
    if (!image)
        return std::unexpected(kFailed);
    Screenshot shot;
    shot.width = (*image)->width();
    shot.height = (*image)->height();
    if (shot.width < 640 || shot.height < 480 || shot.width * shot.height > 40'000'000)
        return std::unexpected(kFailed);
    auto left = (*image)->pixels({ 0, 0, std::uint32_t(shot.left_width()), std::uint32_t(shot.height) });
    auto header = (*image)->pixels({ std::uint32_t(shot.header_x()), 0, std::uint32_t(shot.header_width()),
        std::uint32_t(shot.header_height()) });
    if (!left || !header)
        return std::unexpected(kFailed);
    shot.left = std::move(*left);
    shot.header = std::move(*header);
    return shot;
}

std::expected<Recognizer, std::string> process_recognizer()
{
    struct Shared {
        std::mutex lock;
        std::optional<gpu_ocr::OcrSession> session;
    };
    static Shared shared;
    std::lock_guard guard(shared.lock);
    if (!shared.session) {
        auto created = gpu_ocr::session();
        if (!created)
            return std::unexpected(std::string("loot.gpuUnavailable"));
        shared.session.emplace(std::move(*created));
    }
    return Recognizer([](const Image& image, const gpu_ocr::Crop& crop, float minimum) {
        std::lock_guard guard(shared.lock);
        auto text
            = gpu_ocr::recognize(*shared.session, image.pixels, std::uint32_t(image.width), crop, minimum);
        return text ? *text : std::string();
    });
}

double label_score(const LabelBox& box, MatchKind kind, unsigned support, double best_icon)
{
    return 0.25 * box.outline + (box.titled ? 2.0 : 0.0) + 0.4 * match_rank(kind)
        + 0.08 * std::min(support, 3U) + 0.15 * box.mark_score - 0.4 * best_icon - 0.012 * double(box.cells);
}

double label_score_bound(const LabelBox& box)
{
    // Icon distances and gradient dissimilarities are never negative; the margin covers rounding.
    constexpr double kLeastIconDistance = -0.01;
    return label_score(box, MatchKind::Exact, 3, kLeastIconDistance);
}

std::expected<LootAnalysis, std::string> analyze_pixels(
    const Screenshot& shot, const Recognizer& ocr, const StillCurrent& still_current)
{
    const std::uint64_t W = shot.width, H = shot.height;
    const Image left { shot.left, shot.left_width(), H };
    const Image header { shot.header, shot.header_width(), shot.header_height() };
    const double h = double(H);

    bool raid_end = false;
    const std::uint64_t raid_x = 36 * W / 100, raid_width = W / 4;
    const std::array<std::pair<double, double>, 3> raid_rows { { { 0.0, std::max(0.085 * h, 16.0) },
        { 0.015 * h, std::max(0.038 * h, 16.0) }, { 0.048 * h, std::max(0.035 * h, 16.0) } } };
    for (auto [y, height] : raid_rows) {
        if (!still_current())
            return std::unexpected(kSuperseded);
        std::string text = read_crop(ocr, left, raid_x, truncated(y), raid_width, truncated(height));
        if (contains_any(text, { "raidended", "scavloottransfer" })) {
            raid_end = true;
            break;
        }
    }
    double crop_right = 0.62;
    if (!raid_end) {
        bool stash = false, back = false;
        const std::uint64_t band = truncated(std::max(0.025 * h, 12.0));
        const std::uint64_t sixth = W / 6;
        // Once a stash word is seen the outcome is settled, so the remaining crops are not read.
        for (double row : { 0.005, 0.04, 0.075, 0.11 }) {
            if (stash)
                break;
            if (!still_current())
                return std::unexpected(kSuperseded);
            for (std::uint64_t x : { std::uint64_t(0), sixth, (W / 2) * 2 / 3 }) {
                if (stash)
                    break;
                std::string text = read_crop(ocr, header, x, truncated(row * h), sixth, band);
                stash = stash || contains_any(text, { "stash", "lager" });
                back = back || contains_any(text, { "back", "zuruck" });
            }
        }
        crop_right = back && !stash ? 0.625 : 0.5;
        bool accepted = contains_any(
            read_crop(ocr, left, 9 * W / 100, 0, 26 * W / 100, truncated(std::max(0.042 * h, 18.0))),
            { "gear", "health" });
        for (double x : { 0.34, 0.22 }) {
            for (double y : { 0.102, 0.135, 0.265, 0.3, 0.365, 0.405 }) {
                if (accepted)
                    break;
                std::string text = read_crop(ocr, left, truncated(x * double(W)), truncated(y * h),
                    17 * W / 100, truncated(std::max(0.023 * h, 14.0)));
                accepted = contains_any(text, { "tacticalrig", "pockets", "backpack", "pouch" });
            }
        }
        if (!accepted)
            return std::unexpected(std::string("loot.noInventoryScreenshot"));
    }

    const std::uint64_t analysed = std::min(shot.left_width(), truncated(double(W) * crop_right));
    std::vector<std::uint8_t> pixels(analysed * H * 4);
    for (std::uint64_t y = 0; y < H; ++y)
        std::copy_n(
            shot.left.data() + y * shot.left_width() * 4, analysed * 4, pixels.data() + y * analysed * 4);
    const Image image { pixels, analysed, H };
    Analysis analysis(image, shot, ocr, still_current);
    return analysis.run(crop_right, raid_end);
}

void prepare_analysis()
{
    (void)shared_catalogue();
    (void)loot_visual::signature_table();
}

std::expected<LootAnalysis, std::string> analyze_screenshot(
    const std::filesystem::path& path, const StillCurrent& still_current)
{
    auto shot = TRY(decode_screenshot(path));
    auto ocr = TRY(process_recognizer());
    return analyze_pixels(shot, ocr, still_current);
}

}
