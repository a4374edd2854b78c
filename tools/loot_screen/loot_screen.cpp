#include "loot_screen/loot_screen.h"

#include "loot_screen/icon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>

namespace loot_screen {

namespace {

    constexpr std::array<const char*, 18> kMark { "..................", "..................",
        "......####........", "....########..##..", "...###....######..", "..###......#####..",
        "..##.......####...", "..#####...#####...", "..#.###########...", "..#..######.###...",
        "..##...####.###...", "..##....#...##....", "...###.....###....", "...##########.....",
        ".....######.......", "..................", "..................", ".................." };

    constexpr raid_screen::Colour kBackground { 14, 15, 16 };
    constexpr raid_screen::Colour kCell { 22, 24, 26 };
    constexpr raid_screen::Colour kLine { 38, 42, 46 };
    constexpr raid_screen::Colour kText { 232, 232, 228 };
    constexpr raid_screen::Colour kTitle { 205, 205, 200 };
    constexpr raid_screen::Colour kAmber { 200, 170, 40 };
    constexpr raid_screen::Colour kWhite { 222, 222, 222 };

    std::int64_t round_half(double value) { return std::int64_t(std::round(value)); }

    void fill(raid_screen::Canvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
        raid_screen::Colour colour)
    {
        x0 = std::max<std::int64_t>(x0, 0);
        y0 = std::max<std::int64_t>(y0, 0);
        x1 = std::min<std::int64_t>(x1, canvas.width);
        y1 = std::min<std::int64_t>(y1, canvas.height);
        for (std::int64_t y = y0; y < y1; ++y)
            for (std::int64_t x = x0; x < x1; ++x) {
                std::uint8_t* p = canvas.bgra.data() + (std::size_t(y) * canvas.width + std::size_t(x)) * 4;
                p[0] = colour.blue;
                p[1] = colour.green;
                p[2] = colour.red;
                p[3] = 255;
            }
    }

    // The mark drawn from its 18 x 18 pattern at size R: each pixel takes the nearest pattern cell.
    void draw_mark(
        raid_screen::Canvas& canvas, std::int64_t cx, std::int64_t cy, std::int64_t R, MarkColour colour)
    {
        if (colour == MarkColour::None)
            return;
        raid_screen::Colour ink = colour == MarkColour::Amber ? kAmber : kWhite;
        const std::int64_t reach = (3 * R) / 2 + 1;
        for (std::int64_t dy = -reach; dy <= reach; ++dy)
            for (std::int64_t dx = -reach; dx <= reach; ++dx) {
                std::int64_t j = round_half(double(dx) * 6.0 / double(R) + 8.5);
                std::int64_t r = round_half(double(dy) * 6.0 / double(R) + 8.5);
                if (j < 0 || j > 17 || r < 0 || r > 17 || kMark[std::size_t(r)][std::size_t(j)] != '#')
                    continue;
                fill(canvas, cx + dx, cy + dy, cx + dx + 1, cy + dy + 1, ink);
            }
    }

    // The same mark with its centre at a fraction of a pixel, each pixel covered by as much of the
    // pattern as falls on its samples x samples points and blended by that share.
    void draw_sampled_mark(
        raid_screen::Canvas& canvas, double cx, double cy, double R, int samples, MarkColour colour)
    {
        if (colour == MarkColour::None)
            return;
        raid_screen::Colour ink = colour == MarkColour::Amber ? kAmber : kWhite;
        const std::int64_t reach = std::int64_t(1.5 * R) + 2;
        for (std::int64_t y = std::int64_t(cy) - reach; y <= std::int64_t(cy) + reach; ++y)
            for (std::int64_t x = std::int64_t(cx) - reach; x <= std::int64_t(cx) + reach; ++x) {
                if (x < 0 || y < 0 || x >= std::int64_t(canvas.width) || y >= std::int64_t(canvas.height))
                    continue;
                int hits = 0;
                for (int a = 0; a < samples; ++a)
                    for (int b = 0; b < samples; ++b) {
                        const double px = double(x) + (a + 0.5) / samples - cx;
                        const double py = double(y) + (b + 0.5) / samples - cy;
                        const std::int64_t j = round_half(px * 6.0 / R + 8.5),
                                           r = round_half(py * 6.0 / R + 8.5);
                        hits += j >= 0 && j <= 17 && r >= 0 && r <= 17
                            && kMark[std::size_t(r)][std::size_t(j)] == '#';
                    }
                if (hits == 0)
                    continue;
                const double t = double(hits) / (samples * samples);
                std::uint8_t* p = canvas.bgra.data() + (std::size_t(y) * canvas.width + std::size_t(x)) * 4;
                p[0] = std::uint8_t(std::lround(p[0] * (1 - t) + ink.blue * t));
                p[1] = std::uint8_t(std::lround(p[1] * (1 - t) + ink.green * t));
                p[2] = std::uint8_t(std::lround(p[2] * (1 - t) + ink.red * t));
            }
    }

    struct Painter {
        raid_screen::Canvas& canvas;
        std::uint32_t cell;
        double s;
        std::filesystem::path font_path;
        int spacing = 0;

        std::int64_t scaled(double units) const { return round_half(units * s); }

        // Text right-aligned at `right`, its capitals standing on `baseline`.
        void text_right(const raid_screen::Font& font, std::int64_t right, std::int64_t baseline,
            std::string_view text, raid_screen::Colour colour) const
        {
            font.draw(canvas, int(right) - font.width(text, spacing), int(baseline), text, colour, spacing);
        }

        // One item box on grid lines x0..x1, y0..y1 with its label, count and mark.
        void item(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, const std::string& id,
            const std::string& label, const std::optional<std::string>& count, MarkColour mark,
            Grain grain = Grain::Speckle, bool turned = false, const MarkShape& shape = {},
            bool mark_over_count = false, MarkColour count_speck = MarkColour::None) const
        {
            paint_icon(canvas, std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1 + 1),
                std::uint32_t(y1 + 1), id, 0, count.has_value(), cell, grain, turned);
            const std::int64_t g = std::max<std::int64_t>(round_half(cell / 4.0), 12);
            raid_screen::Font font(font_path, unsigned(std::max<std::int64_t>(round_half(0.72 * g), 8)));
            const std::int64_t cap = font.cap_height();
            text_right(font, x1 - scaled(4), y0 + 2 + (g - 2 + cap) / 2, label, kText);
            if (!count && shape.samples > 0) {
                draw_sampled_mark(canvas, double(x1) - shape.right * s, double(y1) - shape.bottom * s,
                    std::max(shape.size * s, 2.0), shape.samples, mark);
                return;
            }
            std::int64_t mark_y = y1 - scaled(shape.bottom);
            const bool above_count = count && !mark_over_count;
            if (count) {
                raid_screen::Font small(font_path, unsigned(std::max<std::int64_t>(scaled(13), 8)));
                text_right(small, x1 - scaled(4), y1 - scaled(4), *count, kText);
                draw_mark(canvas, x1 - scaled(4) - small.width(*count, spacing) - scaled(6), y1 - scaled(9),
                    std::max<std::int64_t>(scaled(4.5), 2), count_speck);
                // Above the count, clear of the strip it is read from.
                if (above_count)
                    mark_y = y1 - scaled(24) - 2;
            }
            // Where the screen puts it, on odd as well as even pixels (the full scan steps by 2).
            draw_mark(canvas, x1 - scaled(above_count ? 10 : shape.right), mark_y,
                std::max<std::int64_t>(above_count ? scaled(5) : scaled(shape.size), 2), mark);
        }
    };

    void header_word(raid_screen::Canvas& canvas, const std::filesystem::path& font_path,
        std::string_view word, double x_fraction, double y_fraction, double cap_fraction, int spacing)
    {
        const double h = canvas.height;
        raid_screen::Font font(font_path, unsigned(std::max(10.0, cap_fraction * h * 1.4)));
        font.draw(canvas, int(x_fraction * canvas.width), int(y_fraction * h) + font.cap_height(), word,
            kTitle, spacing);
    }

}

std::uint32_t cell_size(std::uint32_t height)
{
    const double c0 = 64.0 * height / 1080.0;
    const std::int64_t from = std::max<std::int64_t>(round_half(0.75 * c0), 24);
    std::int64_t best = from;
    for (std::int64_t size = from; size <= round_half(1.4 * c0); size += 2)
        if (std::abs(double(size) - c0) < std::abs(double(best) - c0))
            best = size;
    return std::uint32_t(best);
}

raid_screen::Canvas render(const Screen& screen)
{
    raid_screen::Canvas canvas { screen.width, screen.height, {} };
    canvas.bgra.resize(std::size_t { screen.width } * screen.height * 4);
    fill(canvas, 0, 0, screen.width, screen.height, kBackground);
    const std::uint32_t c = cell_size(screen.height);
    const std::filesystem::path font_path = raid_screen::font_file(screen.font);
    Painter painter { canvas, c, c / 64.0, font_path, screen.spacing };
    const double W = screen.width, H = screen.height;

    auto word = [&](std::string_view text, const std::optional<WordPlace>& place, WordPlace usual) {
        const WordPlace at = place.value_or(usual);
        header_word(canvas, font_path, text, at.x, at.y, at.cap, screen.spacing);
    };
    const WordPlace stash_place { 0.5 + 1.0 / 6 + 0.02, 0.045, 0.015 }, gear_place { 0.14, 0.012, 0.018 };
    switch (screen.kind) {
    case ScreenKind::Stash:
        word("STASH", screen.header_place, stash_place);
        word(screen.panel_word, screen.panel_place, gear_place);
        break;
    case ScreenKind::StashBack:
        word("BACK", screen.header_place, { 0.5 + 0.02, 0.045, 0.015 });
        word(screen.panel_word, screen.panel_place, gear_place);
        break;
    case ScreenKind::StashPockets:
        // The panel word is drawn last, over whatever lies beneath it.
        word("STASH", screen.header_place, stash_place);
        break;
    case ScreenKind::RaidEnded:
        word("RAID ENDED", screen.raid_place, { 0.40, 0.02, 0.025 });
        break;
    case ScreenKind::ScavTransfer:
        word("SCAV LOOT TRANSFER", screen.raid_place, { 0.37, 0.02, 0.02 });
        break;
    case ScreenKind::Blank:
        break;
    }
    if (!screen.raid_line.empty())
        word(screen.raid_line, screen.raid_line_place, screen.raid_line_place);

    // Equipment slots stack down the left edge; their tops lie on the slot search's row steps.
    const std::int64_t step = std::max<std::int64_t>(round_half(3 * painter.s), 2);
    const std::int64_t first_top = std::int64_t(std::floor(0.27 * H));
    std::int64_t top = first_top + step * ((std::int64_t(0.33 * H) - first_top) / step);
    const std::int64_t slot_left = std::int64_t(0.01 * W);
    raid_screen::Font title_font(font_path, unsigned(std::max<std::int64_t>(painter.scaled(15), 9)));
    for (const auto& slot : screen.slots) {
        const std::int64_t x0 = slot_left, x1 = x0 + std::int64_t(slot.columns * c);
        const std::int64_t y0 = top, y1 = y0 + std::int64_t(slot.rows * c);
        title_font.draw(canvas, int(x0 + painter.scaled(3)), int(y0 - painter.scaled(6)), slot.title, kTitle,
            screen.spacing);
        fill(canvas, x0, y0, x1 + 1, y1 + 1, kCell);
        if (!slot.id.empty())
            painter.item(x0, y0, x1, y1, slot.id, slot.label, std::nullopt, slot.mark, Grain::Speckle, false,
                slot.mark_shape);
        else
            for (auto [a, b, c2, d] :
                { std::array { x0, y0, x1 + 1, y0 + 1 }, std::array { x0, y1, x1 + 1, y1 + 1 },
                    std::array { x0, y0, x0 + 1, y1 + 1 }, std::array { x1, y0, x1 + 1, y1 + 1 } })
                fill(canvas, a, b, c2, d, kLine);
        top = y1 + step * ((std::int64_t(0.9 * c) + step - 1) / step) + step * 10;
    }

    // The inventory grid: 8 columns to the right of the slots, from 20 % of the height down.
    const std::int64_t grid_x = std::int64_t(0.25 * W), grid_y = std::int64_t(0.2 * H);
    const std::uint32_t columns = 8, rows = 8;
    fill(canvas, grid_x, grid_y, grid_x + columns * c + 1, grid_y + rows * c + 1, kCell);
    for (std::uint32_t i = 0; i <= columns; ++i)
        fill(canvas, grid_x + i * c, grid_y, grid_x + i * c + 1, grid_y + rows * c + 1, kLine);
    for (std::uint32_t i = 0; i <= rows; ++i)
        fill(canvas, grid_x, grid_y + i * c, grid_x + columns * c + 1, grid_y + i * c + 1, kLine);
    for (const auto& item : screen.items) {
        const auto [x0, y0, x1, y1] = grid_lines(screen, item);
        painter.item(x0, y0, x1, y1, item.id, item.label, item.count, item.mark, item.grain, item.turned,
            item.mark_shape, item.mark_over_count, item.count_speck);
    }
    if (screen.kind == ScreenKind::StashPockets) {
        raid_screen::Font font(font_path, unsigned(std::max(10.0, 0.012 * H * 1.4)));
        fill(canvas, std::int64_t(screen.word_x * W) - 4, std::int64_t((screen.word_y - 0.004) * H),
            std::max(std::int64_t((screen.word_x + 0.1) * W),
                std::int64_t(screen.word_x * W) + font.width(screen.probe_word, screen.spacing) + 4),
            std::int64_t((screen.word_y + 0.019) * H), kBackground);
        header_word(
            canvas, font_path, screen.probe_word, screen.word_x, screen.word_y, 0.012, screen.spacing);
    }
    for (unsigned pass = 0; pass < screen.blur; ++pass)
        raid_screen::box_blur(canvas);
    if (screen.noise > 0) {
        std::mt19937 random(screen.width * 31 + screen.height);
        raid_screen::add_noise(canvas, screen.noise, random);
    }
    if (screen.jpeg_quality > 0 && !raid_screen::jpeg_round_trip(canvas, screen.jpeg_quality))
        std::abort();
    return canvas;
}

Lines grid_lines(const Screen& screen, const GridItem& item)
{
    const std::int64_t c = cell_size(screen.height);
    const std::int64_t x0 = std::int64_t(0.25 * screen.width) + item.column * c;
    const std::int64_t y0 = std::int64_t(0.2 * screen.height) + item.row * c;
    return { x0, y0, x0 + item.columns * c, y0 + item.rows * c };
}

namespace {

    constexpr const char* kRoubles = "5449016a4bdc2d6f028b456f";
    constexpr const char* kM855 = "54527a984bdc2d4e668b4567";
    constexpr const char* kBp = "56dfef82d2720bbd668b4567";
    constexpr const char* kPmMagazine = "5448c12b4bdc2d02308b456f";
    constexpr const char* kKnifeDamascus = "57e26ea924597715ca604a09";
    constexpr const char* kKnife95Kh18 = "57e26fc7245977162a14b800";
    constexpr const char* kGrenade = "5448be9a4bdc2dfd2f8b456a";
    constexpr const char* kM4a1 = "5447a9cd4bdc2dbd208b4567";
    constexpr const char* kTBag = "56e33680d2720be2748b4576";
    constexpr const char* kGlock17 = "5a7ae0c351dfba0017554310";
    constexpr const char* kHelmet6b47 = "5a7c4850e899ef00150be885";
    constexpr const char* kDollars = "5696686a4bdc2da3298b456a";
    constexpr const char* kAi2 = "5755356824597772cb798962";
    constexpr const char* kSplint = "544fb3364bdc2d34748b456a";
    constexpr const char* kSsd = "590c392f86f77444754deb29";
    constexpr const char* kZibbo = "56742c2e4bdc2d95058b456d";
    constexpr const char* kMalboro = "573476d324597737da2adc13";
    constexpr const char* kPsu = "57347c2e24597744902c94a1";
    constexpr const char* kChainlet = "573474f924597738002c6174";
    constexpr const char* kSaury = "5673de654bdc2d180f8b456d";
    constexpr const char* kWilston = "573476f124597737e04bf328";
    constexpr const char* kHerring = "57347d9c245977448b40fa85";
    constexpr const char* kGpu = "57347ca924597744596b4e71";
    constexpr const char* kMilk = "575146b724597720a27126d5";
    constexpr const char* kHdd = "590a386e86f77429692b27ab";

}

std::vector<Fixture> fixtures(std::uint32_t width, std::uint32_t height, std::string_view font)
{
    std::vector<Fixture> out;
    auto screen = [&](ScreenKind kind) {
        Screen s;
        s.width = width;
        s.height = height;
        s.kind = kind;
        s.font = std::string(font);
        return s;
    };

    Fixture stash { "stash",
        "gear slots and a grid: merged roubles, stack counts, look-alike knives, both mark colours",
        screen(ScreenKind::Stash), {}, 0.5, "" };
    stash.screen.slots = { { "ON SLING", 4, 2, kM4a1, "M4A1", MarkColour::Amber },
        { "BACKPACK", 2, 2, kTBag, "T-Bag", MarkColour::White } };
    stash.screen.items = {
        { kRoubles, "RUB", 0, 0, 1, 1, MarkColour::Amber, std::nullopt },
        { kRoubles, "RUB", 1, 0, 1, 1, MarkColour::White, std::nullopt },
        { kM855, "M855", 2, 0, 1, 1, MarkColour::Amber, "60" },
        { kBp, "BP", 3, 0, 1, 1, MarkColour::Amber, "60/60" },
        { kPmMagazine, "PM", 0, 2, 1, 1, MarkColour::White, std::nullopt },
        { kKnifeDamascus, "A-2607", 2, 2, 2, 1, MarkColour::Amber, std::nullopt },
        { kGrenade, "RGD-5", 5, 2, 1, 1, MarkColour::Amber, std::nullopt },
        // Not found in raid: no mark, not reported, whether or not a count is printed.
        { kM855, "M855", 0, 4, 1, 1, MarkColour::None, std::nullopt },
        { kM855, "M855", 2, 4, 1, 1, MarkColour::None, "60" },
        { kM855, "M855", 4, 4, 1, 1, MarkColour::None, "30" },
        { kBp, "BP", 6, 4, 1, 1, MarkColour::None, "5" },
    };
    stash.items = { { kGrenade, 1 }, { kPmMagazine, 1 }, { kRoubles, 2 }, { kM855, 60 }, { kBp, 1 },
        { kM4a1, 1 }, { kTBag, 1 }, { kKnife95Kh18, 1 } };
    out.push_back(stash);

    Fixture raid { "raid-ended", "raid-end screen: analysed to 62 % of the width",
        screen(ScreenKind::RaidEnded), {}, 0.62, "" };
    raid.screen.items = {
        { kRoubles, "RUB", 0, 1, 1, 1, MarkColour::Amber, std::nullopt },
        { kPmMagazine, "PM", 2, 1, 1, 1, MarkColour::Amber, std::nullopt },
        { kGrenade, "RGD-5", 4, 1, 1, 1, MarkColour::White, std::nullopt },
        { kM855, "M855", 6, 1, 1, 1, MarkColour::Amber, "45" },
    };
    raid.items = { { kGrenade, 1 }, { kPmMagazine, 1 }, { kRoubles, 1 }, { kM855, 45 } };
    out.push_back(raid);

    Fixture back { "stash-back", "only a back word in the header: analysed to 62.5 %",
        screen(ScreenKind::StashBack), {}, 0.625, "" };
    back.screen.items = { { kRoubles, "RUB", 0, 0, 1, 1, MarkColour::Amber, std::nullopt } };
    back.items = { { kRoubles, 1 } };
    out.push_back(back);

    Fixture scav { "scav-transfer", "scav loot transfer counts as a raid-end screen; no marks, no items",
        screen(ScreenKind::ScavTransfer), {}, 0.62, "" };
    out.push_back(scav);

    Fixture gear { "gear-slots", "a pistol in the holster and a helmet on the head, both square slots",
        screen(ScreenKind::Stash), {}, 0.5, "" };
    gear.screen.slots = { { "HOLSTER", 2, 2, kGlock17, "Glock 17", MarkColour::Amber },
        { "HEADWEAR", 2, 2, kHelmet6b47, "6B47", MarkColour::White } };
    gear.items = { { kGlock17, 1 }, { kHelmet6b47, 1 } };
    out.push_back(gear);

    // No gear word: the panel word is looked for in wide crops at 22 % and 34 % of the width, and
    // a crop whose word stands off its start must read it as well as one that starts with it.
    for (double x : { 0.24, 0.29, 0.32 }) {
        Fixture pockets { "stash-pockets-" + std::to_string(int(std::lround(x * 100))),
            "no gear word; the panel word POCKETS inside the probe crops", screen(ScreenKind::StashPockets),
            {}, 0.5, "" };
        pockets.screen.word_x = x;
        out.push_back(pockets);
    }

    // Every column of the grid from edge to edge, boxes beside empty cells, 1 x 1 labels of two to
    // eight characters, items on their side and icons whose grain runs along rows or columns. Most
    // of these items do not stack, and their marks stand in the strip a count would be read from.
    Fixture packed { "packed-grid", "a full grid row, edges, gaps, short and long labels, turned items",
        screen(ScreenKind::Stash), {}, 0.5, "" };
    // In a regular weight, and a face of another kind for each bold one: the other screens are
    // drawn in the bold faces already.
    packed.screen.font = font == kGameFont ? "DejaVuSansCondensed.ttf"
        : font.starts_with("Liberation")   ? "LiberationMono-Regular.ttf"
                                           : "NotoSerif-Regular.ttf";
    packed.reason += " in " + packed.screen.font;
    {
        using G = Grain;
        // Marks a pixel or two from where the other fixtures draw them, a little larger or smaller,
        // and blended: alone in the count strip, some of them read as digits.
        const std::array<MarkShape, 6> shapes { MarkShape {}, MarkShape { 8.5, 9, 7, 1 },
            MarkShape { 12, 11, 7.5, 4 }, MarkShape { 8.5, 11, 7, 1 }, MarkShape { 7, 9, 6, 1 },
            MarkShape { 8.5, 11, 7, 4 } };
        std::size_t drawn = 0;
        auto item = [&](const char* id, const char* label, std::uint32_t column, std::uint32_t row,
                        std::uint32_t columns, std::uint32_t rows, MarkColour mark, G grain = G::Speckle,
                        bool turned = false, std::optional<std::string> count = std::nullopt) {
            GridItem out { id, label, column, row, columns, rows, mark, std::move(count) };
            out.grain = grain;
            out.turned = turned;
            out.mark_shape = shapes[drawn++ % shapes.size()];
            return out;
        };
        const auto A = MarkColour::Amber, Wh = MarkColour::White;
        packed.screen.items = {
            item(kRoubles, "RUB", 0, 0, 1, 1, A),
            item(kRoubles, "RUB", 1, 0, 1, 1, Wh, G::Rows),
            item(kDollars, "USD", 2, 0, 1, 1, A, G::Columns),
            item(kAi2, "AI-2", 3, 0, 1, 1, Wh),
            item(kSplint, "Splint", 4, 0, 1, 1, A, G::Rows),
            item(kSsd, "SSD", 5, 0, 1, 1, A),
            item(kZibbo, "Zibbo", 6, 0, 1, 1, Wh, G::Columns),
            item(kMalboro, "Malboro", 0, 1, 1, 1, A, G::Columns),
            item(kPsu, "PSU", 1, 2, 2, 2, A, G::Rows),
            item(kChainlet, "Chainlet", 4, 1, 1, 1, Wh),
            item(kSaury, "Saury", 6, 2, 1, 1, A, G::Rows),
            item(kWilston, "Wilston", 0, 3, 1, 1, Wh, G::Rows),
            item(kHerring, "Herring", 4, 3, 1, 1, A, G::Columns),
            item(kGpu, "GPU", 5, 4, 1, 2, A, G::Columns, true),
            item(kMilk, "Milk", 6, 6, 1, 2, Wh, G::Rows),
            item(kHdd, "HDD", 0, 7, 2, 1, A),
            item(kRoubles, "RUB", 3, 7, 1, 1, MarkColour::None, G::Speckle, false, "500"),
            item(kDollars, "USD", 3, 5, 1, 1, MarkColour::None, G::Rows, false, "100"),
        };
        packed.items = { { kZibbo, 1 }, { kSplint, 1 }, { kRoubles, 2 }, { kDollars, 1 }, { kSaury, 1 },
            { kPsu, 1 }, { kChainlet, 1 }, { kMalboro, 1 }, { kWilston, 1 }, { kHerring, 1 }, { kGpu, 1 },
            { kMilk, 1 }, { kAi2, 1 }, { kHdd, 1 }, { kSsd, 1 } };
    }
    // Below 1080 lines most of its labels are too small for the text model; the screens above own
    // up to what that size loses.
    if (height >= 1080)
        out.push_back(packed);

    Fixture blank { "blank", "no raid-end, gear or slot words: not an inventory screenshot",
        screen(ScreenKind::Blank), {}, 0.0, "loot.noInventoryScreenshot" };
    blank.screen.items = { { kRoubles, "RUB", 0, 0, 1, 1, MarkColour::Amber, std::nullopt } };
    out.push_back(blank);

    // At 720 lines a label's capitals are 6 to 7 pixels high, and the text model misreads the
    // binarised crops of some ("RUB" as "RIIR", "M855" as "MR55", "BP" as "RP", "6B47" as "6847" or
    // "6R47", "Glock 17" as "6lock 17"); those items are then not reported. Which ones depends on
    // the font.
    if (height < 1080) {
        std::vector<std::string> unread { kM855, kBp };
        if (font == kGameFont)
            unread.insert(unread.end(), { kRoubles, kHelmet6b47 });
        else if (font.starts_with("Noto"))
            unread.insert(unread.end(), { kGlock17, kHelmet6b47 });
        for (auto& fixture : out) {
            bool missed = false;
            for (const auto& item : fixture.items)
                if (std::find(unread.begin(), unread.end(), item.id) != unread.end()) {
                    fixture.misses.push_back(item.id);
                    missed = true;
                }
            if (missed)
                fixture.reason += "; labels too small for the text model are lost";
        }
        // In the game's font the rifle in the sling slot, its mark drawn off the even pixels that
        // the full mark scan visits, is not found at this size.
        if (font == kGameFont) {
            auto& gear = out.front();
            gear.misses.push_back(kM4a1);
            gear.reason += "; the rifle's mark off the even pixels is missed";
        }
    }
    return out;
}

std::vector<Fixture> display_fixtures(std::uint32_t width, std::uint32_t height, std::string_view font)
{
    std::vector<Fixture> out;
    for (auto& fixture : fixtures(width, height, font)) {
        if (fixture.screen.slots.empty())
            continue;
        fixture.name += "-display";
        fixture.screen.spacing = -1;
        fixture.screen.noise = 3;
        fixture.screen.jpeg_quality = 85;
        fixture.reason += "; a pixel tighter, with noise, saved as JPEG";
        // Set this tight, the backpack's "a" runs into its "g" and the text model reads "T-Bcg" at
        // all three thresholds of the label, even from a strip on the box's true top; a label of
        // four characters is taken only by its exact key, so the backpack is not reported.
        if (fixture.name == "stash-display" && height == 1080) {
            fixture.misses.push_back("56e33680d2720be2748b4576");
            fixture.reason += "; the backpack's tight label is misread";
        }
        out.push_back(std::move(fixture));
    }
    return out;
}

}
