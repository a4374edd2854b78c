// The shipped screenshot analysis reads less than its plain form (each crop once, boxes without an
// icon unread, labels best first, count strips only for boxes about to be taken and none without
// ink beside their box's true mark, the stash test stopped at its first word, readings shared
// between renderings, measurements remembered between boxes). Over seeded generated screens both must give
// the same result, field by field; the plain form shares with it only the measurements and rules that skip
// nothing.

#include "loot_recognition/catalogue.h"
#include "loot_recognition/pipeline.h"
#include "loot_screen/random_screen.h"
#include "plain_analysis.h"
#include "text_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <unordered_map>

namespace {

// As many as the suite can afford: in the sanitizer build the two forms read a screen in about a
// second between them, a large one in several.
constexpr std::uint64_t kScreens = 32;
// Screens read by the real text model as well, which takes tens of milliseconds a crop.
constexpr std::uint64_t kModelScreens = 3;

// The seeds read: 1 to kScreens, or, for a longer run by hand, LOOT_DIFFERENTIAL_SEEDS=first:count.
std::pair<std::uint64_t, std::uint64_t> seeds()
{
    const char* given = std::getenv("LOOT_DIFFERENTIAL_SEEDS");
    unsigned long long first = 0, count = 0;
    if (given && std::sscanf(given, "%llu:%llu", &first, &count) == 2 && count > 0)
        return { first, count };
    return { 1, kScreens };
}

std::vector<loot_screen::CatalogueItem> catalogue_items()
{
    std::vector<loot_screen::CatalogueItem> out;
    auto records = loot_recognition::read_catalogue();
    if (!records)
        return out;
    auto has_type = [](const base::json::Value& record, std::string_view type) {
        auto types = record.find("types");
        return types != record.end() && types->is_array()
            && std::any_of(types->begin(), types->end(), [&](const base::json::Value& t) {
                   return t.is_string() && t.get_ref<const std::string&>() == type;
               });
    };
    for (const auto& record : *records) {
        auto id = record.find("id"), label = record.find("shortName");
        auto width = record.find("width"), height = record.find("height");
        if (id == record.end() || label == record.end() || width == record.end() || height == record.end()
            || !id->is_string() || !label->is_string() || !width->is_number_unsigned()
            || !height->is_number_unsigned() || has_type(record, "preset"))
            continue;
        loot_screen::CatalogueItem item;
        item.id = id->get<std::string>();
        item.label = label->get<std::string>();
        item.columns = width->get<std::uint32_t>();
        item.rows = height->get<std::uint32_t>();
        item.gun = has_type(record, "gun");
        item.wearable = has_type(record, "wearable") && !item.gun;
        item.ammo = has_type(record, "ammo");
        if (!item.label.empty())
            out.push_back(std::move(item));
    }
    return out;
}

loot_recognition::Screenshot screenshot_of(const raid_screen::Canvas& canvas)
{
    loot_recognition::Screenshot shot;
    shot.width = canvas.width;
    shot.height = canvas.height;
    const std::size_t row = std::size_t { canvas.width } * 4;
    for (std::uint64_t y = 0; y < shot.height; ++y) {
        const std::uint8_t* line = canvas.bgra.data() + y * row;
        shot.left.insert(shot.left.end(), line, line + shot.left_width() * 4);
        if (y < shot.header_height())
            shot.header.insert(shot.header.end(), line + shot.header_x() * 4,
                line + (shot.header_x() + shot.header_width()) * 4);
    }
    return shot;
}

std::string describe(const std::expected<loot_recognition::LootAnalysis, std::string>& result)
{
    if (!result)
        return "error " + result.error();
    std::string out = "cropRight " + std::to_string(result->cropRight);
    for (const auto& item : result->items)
        out += "\n    " + item.serialize();
    return out;
}

std::string describe(const loot_screen::RandomScreen& random)
{
    const auto& screen = random.screen;
    std::ostringstream out;
    out << "seed " << random.seed << ": " << screen.width << "x" << screen.height << " kind "
        << int(screen.kind) << " in " << screen.font << " spaced " << screen.spacing << ", blur "
        << random.blur << ", noise " << random.noise << ", jpeg " << random.jpeg_quality << ", "
        << screen.slots.size() << " slots, " << screen.items.size() << " items";
    return out.str();
}

bool same(const std::expected<loot_recognition::LootAnalysis, std::string>& a,
    const std::expected<loot_recognition::LootAnalysis, std::string>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return a.error() == b.error();
    return a->cropRight == b->cropRight && a->items == b->items;
}

// What the generated screens made the analysis decide, so that a run that reaches none of its
// decisions cannot pass for agreement.
struct Reached {
    unsigned screens = 0;
    unsigned refused = 0;
    unsigned raid_end = 0;
    unsigned with_items = 0;
    unsigned items = 0;
    unsigned unconfirmed = 0;
    unsigned with_candidates = 0;
    unsigned inexact = 0;
    unsigned counted = 0;
    unsigned marked = 0;

    void add(const loot_screen::RandomScreen& random,
        const std::expected<loot_recognition::LootAnalysis, std::string>& result)
    {
        ++screens;
        if (!result) {
            ++refused;
            return;
        }
        for (const auto& item : random.screen.items)
            marked += item.mark != loot_screen::MarkColour::None;
        for (const auto& slot : random.screen.slots)
            marked += !slot.id.empty() && slot.mark != loot_screen::MarkColour::None;
        raid_end += result->cropRight == 0.62;
        with_items += !result->items.empty();
        for (const auto& item : result->items) {
            ++items;
            unconfirmed += !item.confirmed;
            with_candidates += item.candidates.size() >= 2;
            inexact += item.confidence < 0.9;
            counted += item.count > 1;
        }
    }
};

// Reads the screen in both forms with one recogniser; every field of their results must agree.
void read_in_both_forms(
    const loot_screen::RandomScreen& random, const loot_recognition::Recognizer& ocr, Reached& reached)
{
    const auto shot = screenshot_of(loot_screen::render(random));
    const auto shipped = loot_recognition::analyze_pixels(shot, ocr, [] { return true; });
    const auto plain = plain_analysis::analyze(shot, ocr);
    EXPECT_TRUE(same(shipped, plain))
        << describe(random) << "\n  shipped: " << describe(shipped) << "\n  plain:   " << describe(plain);
    reached.add(random, shipped);
}

TEST(LootAnalysisDifferential, ShippedAndPlainFormsAgreeOnGeneratedScreens)
{
    const auto catalogue = catalogue_items();
    ASSERT_FALSE(catalogue.empty());
    Reached reached;
    const auto [first, count] = seeds();
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const auto random = loot_screen::random_screen(seed, catalogue);
        read_in_both_forms(random,
            text_oracle::recognizer(random.texts, raid_screen::font_file(random.screen.font)), reached);
    }
    std::printf(
        "%u screens: %u refused, %u raid-end, %u with items; %u items of %u marked on the screens read, "
        "%u with candidates, %u unconfirmed, %u inexact, %u counted\n",
        reached.screens, reached.refused, reached.raid_end, reached.with_items, reached.items, reached.marked,
        reached.with_candidates, reached.unconfirmed, reached.inexact, reached.counted);
    EXPECT_GT(reached.refused, 0U);
    EXPECT_GT(reached.raid_end, 0U);
    EXPECT_GT(reached.with_items, reached.screens / 3);
    EXPECT_GT(reached.with_candidates, 0U);
    EXPECT_GT(reached.unconfirmed, 0U);
    EXPECT_GT(reached.inexact, 0U);
    EXPECT_GT(reached.counted, 0U);
}

// The real text model in the same comparison, on small screens. It answers alike for alike
// pixels, so both forms share one memory of its answers and pay for each crop once.
TEST(LootAnalysisDifferential, ShippedAndPlainFormsAgreeUnderTheTextModel)
{
    auto model = loot_recognition::process_recognizer();
    ASSERT_TRUE(model) << model.error();
    auto seen = std::make_shared<std::unordered_map<std::string, std::string>>();
    const loot_recognition::Recognizer remembered = [model = *model, seen](
                                                        const loot_recognition::Image& image,
                                                        const gpu_ocr::Crop& crop, float minimum) {
        if (crop.width == 0 || std::uint64_t(crop.x) + crop.width > image.width
            || std::uint64_t(crop.y) + crop.height > image.height)
            return model(image, crop, minimum);
        std::string key(reinterpret_cast<const char*>(&crop.width), 4);
        key.append(reinterpret_cast<const char*>(&crop.height), 4);
        key.append(reinterpret_cast<const char*>(&minimum), 4);
        for (std::uint64_t y = crop.y; y < std::uint64_t(crop.y) + crop.height; ++y)
            key.append(reinterpret_cast<const char*>(image.pixels.data() + (y * image.width + crop.x) * 4),
                std::size_t { crop.width } * 4);
        auto found = seen->find(key);
        if (found == seen->end())
            found = seen->emplace(std::move(key), model(image, crop, minimum)).first;
        return found->second;
    };
    const auto catalogue = catalogue_items();
    Reached reached;
    std::uint64_t read = 0;
    for (std::uint64_t seed = 1'000'001; read < kModelScreens; ++seed) {
        auto random = loot_screen::random_screen(seed, catalogue);
        // Small stash screens with a few items keep the model's work to a few hundred crops; the
        // model reads their words where the game puts them.
        const auto kind = random.screen.kind;
        if (random.screen.height > 800 || random.screen.items.size() > 5 || random.screen.items.size() < 2
            || (kind != loot_screen::ScreenKind::Stash && kind != loot_screen::ScreenKind::StashBack)
            || random.screen.header_place || random.screen.panel_place)
            continue;
        ++read;
        read_in_both_forms(random, remembered, reached);
    }
    std::printf(
        "the model read %zu crops of %u screens, %u items\n", seen->size(), reached.screens, reached.items);
    EXPECT_GT(reached.items, 0U);
}

}
