#include "loot_screen/random_screen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>

namespace loot_screen {

namespace {

    // splitmix64: a screen is drawn from its seed alone.
    struct Random {
        std::uint64_t state;

        std::uint64_t next()
        {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            return z ^ (z >> 31);
        }
        std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : std::uint32_t(next() % n); }
        double unit() { return double(next() >> 11) / 9007199254740992.0; }
        bool chance(double p) { return unit() < p; }
    };

    // The words `render` draws over each kind of screen.
    std::vector<std::string> header_words(ScreenKind kind)
    {
        switch (kind) {
        case ScreenKind::Stash:
            return { "STASH", "GEAR" };
        case ScreenKind::StashBack:
            return { "BACK", "GEAR" };
        case ScreenKind::StashPockets:
            return { "STASH", "POCKETS" };
        case ScreenKind::RaidEnded:
            return { "RAID ENDED" };
        case ScreenKind::ScavTransfer:
            return { "SCAV LOOT TRANSFER" };
        case ScreenKind::Blank:
            break;
        }
        return {};
    }

    // A label as the game prints it: cut at the end to the room its box has.
    std::string fitted(const raid_screen::Font& font, std::string label, int room)
    {
        while (label.size() > 1 && font.width(label) > room)
            label.pop_back();
        while (label.size() > 1 && label.back() == ' ')
            label.pop_back();
        return label;
    }

    struct SlotKind {
        std::string_view title;
        std::uint32_t columns;
        std::uint32_t rows;
        bool gun;
    };
    constexpr std::array<SlotKind, 11> kSlotKinds { { { "ON SLING", 5, 2, true }, { "ON BACK", 5, 2, true },
        { "ON SLING", 4, 2, true }, { "HOLSTER", 2, 2, true }, { "HEADWEAR", 2, 2, false },
        { "BACKPACK", 2, 2, false }, { "TACTICAL RIG", 2, 2, false }, { "BODY ARMOR", 2, 2, false },
        { "EARPIECE", 2, 2, false }, { "EYEWEAR", 2, 2, false }, { "FACE COVER", 2, 2, false } } };

    // Marks a pixel or two from where the game draws them, a little larger or smaller, and blended
    // into the icon as on a scaled screen.
    constexpr std::array<MarkShape, 6> kMarkShapes { MarkShape {}, MarkShape { 8.5, 9, 7, 1 },
        MarkShape { 12, 11, 7.5, 4 }, MarkShape { 8.5, 11, 7, 1 }, MarkShape { 7, 9, 6, 1 },
        MarkShape { 8.5, 11, 7, 4 } };

    MarkColour random_mark(Random& random)
    {
        double u = random.unit();
        return u < 0.45 ? MarkColour::Amber : u < 0.8 ? MarkColour::White : MarkColour::None;
    }

    // Letters and digits that name no item, as a label of something the catalogue lacks.
    std::string unknown_label(Random& random)
    {
        static constexpr std::string_view kCharacters = "ABCDEFGHKLMNPRSTUVWXZ0123456789";
        std::string out;
        for (std::uint32_t i = 0, n = 2 + random.below(5); i < n; ++i)
            out.push_back(kCharacters[random.below(std::uint32_t(kCharacters.size()))]);
        return out;
    }

    // A place inside one of the twelve crops of the header's stash test, picked at random.
    WordPlace header_crop_place(Random& random)
    {
        static constexpr std::array<double, 4> kBands { 0.005, 0.04, 0.075, 0.11 };
        const double band = kBands[random.below(4)];
        const double column = 0.5 + double(random.below(3)) / 6;
        return { column + 0.004 + 0.03 * random.unit(), band + 0.002 + 0.005 * random.unit(),
            0.012 + 0.004 * random.unit() };
    }

    // Where a screen's words stand: a third of the screens as the game puts them, the others at
    // every place the screen classification reads, so that each of its crops decides some screens.
    void place_words(Random& random, RandomScreen& out)
    {
        Screen& screen = out.screen;
        if (random.chance(0.3))
            return;
        switch (screen.kind) {
        case ScreenKind::Stash:
        case ScreenKind::StashBack:
        case ScreenKind::StashPockets:
            screen.header_place = header_crop_place(random);
            if (out.back_word)
                out.back_place = header_crop_place(random);
            if (screen.kind != ScreenKind::StashPockets) {
                screen.panel_place = WordPlace { 0.09 + 0.17 * random.unit(), 0.002 + 0.012 * random.unit(),
                    0.014 + 0.006 * random.unit() };
                if (random.chance(0.4)) {
                    screen.panel_word = "HEALTH";
                    std::replace(
                        out.texts.begin(), out.texts.end(), std::string("GEAR"), std::string("HEALTH"));
                }
            } else {
                static constexpr std::array<double, 6> kRows { 0.102, 0.135, 0.265, 0.3, 0.365, 0.405 };
                static constexpr std::array<std::string_view, 4> kWords { "POCKETS", "TACTICAL RIG",
                    "BACKPACK", "POUCH" };
                screen.word_x = (random.chance(0.5) ? 0.22 : 0.34) + 0.002 + 0.02 * random.unit();
                screen.word_y = kRows[random.below(6)] + 0.002 + 0.004 * random.unit();
                screen.probe_word = std::string(kWords[random.below(4)]);
                std::replace(out.texts.begin(), out.texts.end(), std::string("POCKETS"), screen.probe_word);
            }
            break;
        case ScreenKind::RaidEnded:
        case ScreenKind::ScavTransfer: {
            // The word in one of the three crops, and now and then a larger line of other text
            // where the first crop takes it for the line it reads.
            static constexpr std::array<std::string_view, 4> kLines { "KILLED IN ACTION", "MISSING IN ACTION",
                "SURVIVED", "RUN THROUGH" };
            const double x = 0.365 + 0.05 * random.unit();
            const double cap = 0.012 + 0.008 * random.unit();
            const std::uint32_t where = random.below(3);
            switch (where) {
            case 0:
                screen.raid_place
                    = WordPlace { x, 0.004 + 0.04 * random.unit(), cap + 0.006 * random.unit() };
                break;
            case 1:
                screen.raid_place = WordPlace { x, 0.018 + 0.01 * random.unit(), cap };
                screen.raid_line_place = WordPlace { 0.362, 0.058 + 0.004 * random.unit(), 0.02 };
                break;
            default:
                screen.raid_place = WordPlace { x, 0.051 + 0.008 * random.unit(), cap };
                screen.raid_line_place = WordPlace { 0.362, 0.001, 0.012 };
                break;
            }
            if (where != 0 && random.chance(0.9)) {
                screen.raid_line = std::string(kLines[random.below(4)]);
                out.texts.push_back(screen.raid_line);
            }
            break;
        }
        case ScreenKind::Blank:
            break;
        }
    }

    // The normalised label text a reading of it gives, as the analysis looks it up.
    std::string label_key(std::string_view label)
    {
        std::string out;
        for (char c : label)
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
                out.push_back(c);
            else if (c >= 'A' && c <= 'Z')
                out.push_back(char(c - 'A' + 'a'));
        return out;
    }

}

RandomScreen random_screen(std::uint64_t seed, std::span<const CatalogueItem> catalogue)
{
    Random random { seed * 0x2545F4914F6CDD1DULL + 1 };
    RandomScreen out;
    out.seed = seed;
    Screen& screen = out.screen;

    // Most screens low, as they cost least to read; a few up to 2160 lines, no wider than 16:9.
    const double size = random.unit();
    screen.height = size < 0.7 ? 720 + random.below(181)
        : size < 0.94          ? 900 + random.below(401)
                               : 1300 + random.below(861);
    const double widest = screen.height > 1300 ? 1.78 : 2.4;
    screen.width = std::uint32_t(double(screen.height) * (1.34 + (widest - 1.34) * random.unit()));
    screen.width = random.chance(0.5) ? screen.width | 1 : screen.width & ~1U;
    static constexpr std::array<ScreenKind, 6> kKinds { ScreenKind::Stash, ScreenKind::StashBack,
        ScreenKind::StashPockets, ScreenKind::RaidEnded, ScreenKind::ScavTransfer, ScreenKind::Blank };
    // Stash screens, of three kinds, come most often; every kind turns up.
    const std::uint32_t drawn = random.below(10);
    screen.kind = kKinds[drawn < 3 ? 0 : drawn < 5 ? 1 : drawn < 6 ? 2 : drawn < 8 ? 3 : drawn < 9 ? 4 : 5];
    screen.font = std::string(kRandomFonts[random.below(std::uint32_t(kRandomFonts.size()))]);
    screen.word_x = 0.22 + 0.14 * random.unit();
    out.texts = header_words(screen.kind);
    out.back_word
        = (screen.kind == ScreenKind::Stash || screen.kind == ScreenKind::StashPockets) && random.chance(0.3);
    if (out.back_word)
        out.texts.push_back("BACK");
    place_words(random, out);

    const std::uint32_t c = cell_size(screen.height);
    const double s = c / 64.0;
    const std::filesystem::path font_path = raid_screen::font_file(screen.font);
    const unsigned label_pixels = unsigned(
        std::max<std::int64_t>(std::lround(0.72 * std::max<std::int64_t>(std::lround(c / 4.0), 12)), 8));
    raid_screen::Font label_font(font_path, label_pixels);
    const int margins = int(std::lround(8 * s)) + 2;

    std::vector<const CatalogueItem*> guns, wearables, ammo;
    for (const auto& item : catalogue) {
        if (item.ammo)
            ammo.push_back(&item);
        if (item.gun)
            guns.push_back(&item);
        else if (item.wearable)
            wearables.push_back(&item);
    }
    auto any_of = [&](const std::vector<const CatalogueItem*>& list) -> const CatalogueItem* {
        return list.empty() ? nullptr : list[random.below(std::uint32_t(list.size()))];
    };
    // Items whose label names another item of its kind and size too: a label that leaves several
    // candidates, which only the icon may tell apart.
    std::map<std::tuple<std::string, std::uint32_t, std::uint32_t, bool>, std::vector<const CatalogueItem*>>
        alike;
    for (const auto& item : catalogue)
        alike[{ label_key(item.label), item.gun ? 0 : item.columns, item.gun ? 0 : item.rows, item.gun }]
            .push_back(&item);
    std::vector<const CatalogueItem*> shared_guns, shared_items;
    for (const auto& [key, items] : alike)
        if (items.size() >= 2 && std::get<0>(key).size() >= 2)
            for (const CatalogueItem* item : items)
                (std::get<3>(key) ? shared_guns : shared_items).push_back(item);

    // Equipment slots down the left edge, as many as fit above 80 % of the height.
    double top = 0.33 * screen.height;
    // The two weapon slots more often than the others: their search and their labels' readers
    // are the slots' own.
    for (std::uint32_t i = 0, n = random.chance(0.3) ? 0 : 1 + random.below(3); i < n; ++i) {
        const SlotKind& kind
            = kSlotKinds[random.chance(0.5) ? random.below(3)
                                            : random.below(std::uint32_t(kSlotKinds.size()))];
        top += double(kind.rows * c) + 1.6 * c;
        if (top > 0.8 * screen.height)
            break;
        SlotItem slot;
        slot.title = std::string(kind.title);
        slot.columns = kind.columns;
        slot.rows = kind.rows;
        slot.mark = random_mark(random);
        slot.mark_shape = kMarkShapes[random.below(std::uint32_t(kMarkShapes.size()))];
        const CatalogueItem* item = !random.chance(0.8) ? nullptr
            : kind.gun && random.chance(0.4)            ? any_of(shared_guns)
                                                        : any_of(kind.gun ? guns : wearables);
        if (item) {
            slot.id = item->id;
            const int room = int(std::min<double>(2.8 * c, double(kind.columns * c) - 0.3 * c)) - margins;
            slot.label = fitted(label_font, item->label, room);
            // Cut short, as a long name is at its box's edge: only the weapon label reader's
            // prefix votes name the gun then.
            if (kind.gun && slot.label.size() >= 6 && random.chance(0.4)) {
                slot.label.resize(slot.label.size() - 1 - random.below(2));
                while (slot.label.back() == ' ')
                    slot.label.pop_back();
            }
            out.texts.push_back(slot.label);
        }
        out.texts.push_back(slot.title);
        screen.slots.push_back(std::move(slot));
    }

    // The grid's 8 x 8 cells, filled at random; a quarter of the items are put against its edges.
    std::array<std::array<bool, 8>, 8> taken {};
    const std::uint32_t wanted = 2 + random.below(11);
    for (std::uint32_t tries = 0; tries < 40 && screen.items.size() < wanted; ++tries) {
        const CatalogueItem* item = nullptr;
        if (random.chance(0.05)) {
            // The two knives whose icons are alike: a label that names two items of one size.
            auto knife = std::find_if(catalogue.begin(), catalogue.end(),
                [](const CatalogueItem& i) { return i.id == "57e26ea924597715ca604a09"; });
            item = knife == catalogue.end() ? nullptr : &*knife;
        } else if (random.chance(0.12)) {
            // Stacks of rounds, whose counts are read, more often than the catalogue has them.
            item = any_of(ammo);
        } else if (random.chance(0.1)) {
            item = any_of(shared_items);
        }
        if (!item && !catalogue.empty())
            item = &catalogue[random.below(std::uint32_t(catalogue.size()))];
        if (!item || item->columns > 8 || item->rows > 8)
            continue;
        GridItem placed;
        placed.id = item->id;
        placed.columns = item->columns;
        placed.rows = item->rows;
        if (placed.columns != placed.rows && random.chance(0.25)) {
            std::swap(placed.columns, placed.rows);
            placed.turned = true;
        }
        if (placed.columns > 8 || placed.rows > 8)
            continue;
        const std::uint32_t last_column = 8 - placed.columns, last_row = 8 - placed.rows;
        if (random.chance(0.25)) {
            placed.column = random.chance(0.5) ? 0 : last_column;
            placed.row = random.below(last_row + 1);
        } else if (random.chance(0.1)) {
            placed.column = random.below(last_column + 1);
            placed.row = random.chance(0.5) ? 0 : last_row;
        } else {
            placed.column = random.below(last_column + 1);
            placed.row = random.below(last_row + 1);
        }
        bool free = true;
        for (std::uint32_t y = placed.row; y < placed.row + placed.rows; ++y)
            for (std::uint32_t x = placed.column; x < placed.column + placed.columns; ++x)
                free = free && !taken[y][x];
        if (!free)
            continue;
        for (std::uint32_t y = placed.row; y < placed.row + placed.rows; ++y)
            for (std::uint32_t x = placed.column; x < placed.column + placed.columns; ++x)
                taken[y][x] = true;
        placed.mark = random_mark(random);
        placed.grain = std::array { Grain::Speckle, Grain::Rows, Grain::Columns }[random.below(3)];
        placed.mark_shape = kMarkShapes[random.below(std::uint32_t(kMarkShapes.size()))];
        const std::string label = random.chance(0.05) ? unknown_label(random) : item->label;
        placed.label = fitted(label_font, label, int(placed.columns * c) - margins);
        out.texts.push_back(placed.label);
        if (item->ammo ? random.chance(0.75) : random.chance(0.1)) {
            const std::uint32_t count = 1 + random.below(random.chance(0.5) ? 9 : 120);
            placed.count = random.chance(0.15)
                ? std::to_string(count) + "/" + std::to_string(count + random.below(3))
                : std::to_string(count);
            out.texts.push_back(*placed.count);
            // Often enough that a mark in the strip beside a count decides on the screens read.
            placed.mark_over_count = random.chance(0.4);
            if (random.chance(0.35))
                placed.count_speck = random.chance(0.5) ? MarkColour::Amber : MarkColour::White;
        }
        screen.items.push_back(std::move(placed));
    }

    out.blur = random.chance(0.25) ? 1 : 0;
    out.noise = random.chance(0.5) ? 2 + random.below(6) : 0;
    out.jpeg_quality = random.chance(0.12) ? 70 + int(random.below(26)) : 0;
    return out;
}

raid_screen::Canvas render(const RandomScreen& screen)
{
    raid_screen::Canvas canvas = render(screen.screen);
    if (screen.back_word) {
        // Where a screen with only a back word has it, in the same size and colour.
        const double h = canvas.height;
        raid_screen::Font font(raid_screen::font_file(screen.screen.font),
            unsigned(std::max(10.0, screen.back_place.cap * h * 1.4)));
        font.draw(canvas, int(screen.back_place.x * canvas.width),
            int(screen.back_place.y * h) + font.cap_height(), "BACK", { 205, 205, 200 });
    }
    for (unsigned pass = 0; pass < screen.blur; ++pass)
        raid_screen::box_blur(canvas);
    if (screen.noise > 0) {
        std::mt19937 random(std::uint32_t(screen.seed));
        raid_screen::add_noise(canvas, screen.noise, random);
    }
    if (screen.jpeg_quality > 0 && !raid_screen::jpeg_round_trip(canvas, screen.jpeg_quality))
        std::abort();
    return canvas;
}

}
