#include "loot_recognition/grid.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

namespace loot_recognition {

namespace {

    const std::string kGridSuperseded = "loot.superseded";

    // The found-in-raid mark as it is drawn, 18 x 18 cells, "#" where there is ink.
    constexpr std::array<const char*, 18> kMarkTemplate { "..................", "..................",
        "......####........", "....########..##..", "...###....######..", "..###......#####..",
        "..##.......####...", "..#####...#####...", "..#.###########...", "..#..######.###...",
        "..##...####.###...", "..##....#...##....", "...###.....###....", "...##########.....",
        ".....######.......", "..................", "..................", ".................." };

    // Whether each template cell is inked, and its place among the inked or the blank cells.
    struct TemplateCells {
        std::array<bool, 18 * 18> ink {};
        std::array<std::uint16_t, 18 * 18> slot {};
    };
    constexpr TemplateCells kTemplateCells = [] {
        TemplateCells cells;
        std::uint16_t inked = 0, blank = 0;
        for (std::size_t cell = 0; cell < 18 * 18; ++cell) {
            cells.ink[cell] = kMarkTemplate[cell / 18][cell % 18] == '#';
            cells.slot[cell] = cells.ink[cell] ? inked++ : blank++;
        }
        return cells;
    }();
    constexpr std::size_t kInkedCells
        = std::size_t(std::count(kTemplateCells.ink.begin(), kTemplateCells.ink.end(), true));

    constexpr std::size_t whole_vectors(std::size_t count) { return (count + 15) / 16 * 16; }

    std::uint64_t to_position(double value)
    {
        if (!(value > 0.0))
            return 0;
        if (value >= 18446744073709551615.0)
            return UINT64_MAX;
        return std::uint64_t(value);
    }

    const std::uint8_t* pixel(const Image& image, std::uint64_t x, std::uint64_t y)
    {
        return image.pixels.data() + (y * image.width + x) * 4;
    }

    bool inside(const Image& image, std::int64_t x, std::int64_t y)
    {
        return x >= 0 && y >= 0 && std::uint64_t(x) < image.width && std::uint64_t(y) < image.height;
    }

    // Four times the luminance, which is whole: comparisons on it are exact and cheaper than on
    // the luminance itself. 0 outside the image.
    int luminance4(const Image& image, std::int64_t x, std::int64_t y)
    {
        if (!inside(image, x, y))
            return 0;
        const std::uint8_t* p = pixel(image, std::uint64_t(x), std::uint64_t(y));
        return int(p[0]) + 2 * int(p[1]) + int(p[2]);
    }

    // Contrast across a line at p: the brighter neighbour 3 px to either side differs from p by more
    // than 8 in luminance (32 in four times the luminance).
    bool shows_contrast(const Image& image, std::int64_t x, std::int64_t y, bool horizontal)
    {
        const int here = luminance4(image, x, y);
        int a, b;
        if (horizontal) {
            a = luminance4(image, x, std::max<std::int64_t>(y - 3, 0));
            b = luminance4(image, x, y + 3);
        } else {
            a = luminance4(image, std::max<std::int64_t>(x - 3, 0), y);
            b = luminance4(image, x + 3, y);
        }
        return std::abs(std::max(a, b) - here) > 32;
    }

    bool near(std::span<const std::uint8_t> classes, const Image& image, std::int64_t x, std::int64_t y,
        std::uint8_t target)
    {
        return class_near(classes, image, x, y - 1, target) || class_near(classes, image, x, y, target)
            || class_near(classes, image, x, y + 1, target);
    }

    bool matches(std::uint8_t cls, std::uint8_t target)
    {
        return target == AnyLight ? cls != Other : cls == target;
    }

    // Four times the luminance of the lines first - 3 (at least 0) to last + 3, each at the same
    // places along it, in `storage`. An edge search reads every candidate line at those places and
    // the lines 3 to either side for its contrast test, so each pixel is read once here.
    class LineTable {
    public:
        LineTable(const Image& image, std::uint64_t first, std::uint64_t last,
            std::span<const std::uint64_t> places, bool horizontal, std::vector<int>& storage)
            : m_base(sub0(first, 3))
            , m_count(places.size())
            , m_values(storage)
        {
            m_values.resize((last + 3 - m_base + 1) * m_count);
            int* out = m_values.data();
            for (std::uint64_t line = m_base; line <= last + 3; ++line)
                for (std::uint64_t at : places)
                    *out++ = horizontal ? luminance4(image, std::int64_t(at), std::int64_t(line))
                                        : luminance4(image, std::int64_t(line), std::int64_t(at));
        }

        std::span<const int> line(std::uint64_t i) const
        {
            return { m_values.data() + (i - m_base) * m_count, m_count };
        }

        // The places of line i where the brighter of the lines 3 to either side differs from it by
        // more than 8 in luminance (32 here), as `shows_contrast` tests one place.
        std::uint64_t contrast_hits(std::uint64_t i) const
        {
            auto here = line(i), before = line(sub0(i, 3)), after = line(i + 3);
            std::uint64_t hits = 0;
            for (std::size_t j = 0; j < m_count; ++j)
                hits += std::abs(std::max(before[j], after[j]) - here[j]) > 32 ? 1 : 0;
            return hits;
        }

    private:
        std::uint64_t m_base;
        std::size_t m_count;
        std::vector<int>& m_values;
    };

    // The best edge score over the lines first to last, 0 when there is none.
    double best_edge_score(const Image& image, std::uint64_t first, std::uint64_t last, std::uint64_t start,
        std::uint64_t end, bool horizontal)
    {
        const std::uint64_t limit = std::min(end, horizontal ? image.width : image.height);
        if (first > last || start >= limit)
            return 0.0;
        // Buffers each thread keeps.
        thread_local std::vector<std::uint64_t> places;
        thread_local std::vector<int> storage, values;
        places.clear();
        for (std::uint64_t at = start; at < limit; at += 3)
            places.push_back(at);
        const LineTable table(image, first, last, places, horizontal, storage);
        const std::size_t n = places.size();
        double best = 0.0;
        for (std::uint64_t i = first; i <= last; ++i) {
            // Only two order statistics are needed; the low one lies in the part left of the high
            // one. A spread above 180 in four times the luminance is one above 45.
            auto here = table.line(i);
            values.assign(here.begin(), here.end());
            const auto high = values.begin() + std::ptrdiff_t(9 * n / 10);
            const auto low = values.begin() + std::ptrdiff_t(n / 10);
            std::nth_element(values.begin(), high, values.end());
            std::nth_element(values.begin(), low, high);
            if (*high - *low > 180)
                continue;
            best = std::max(best, double(table.contrast_hits(i)) / double(n < 2 ? 1 : n));
        }
        return best;
    }

    double best_edge_over(const Image& image, std::uint64_t around, std::uint64_t r, std::uint64_t limit,
        std::uint64_t start, std::uint64_t end, bool horizontal)
    {
        return best_edge_score(image, sub0(around, r), std::min(around + r, limit), start, end, horizontal);
    }

    std::uint64_t band_radius(const Image& image)
    {
        return std::uint64_t(std::ceil(3.0 * double(image.height) / 1080.0));
    }

}

std::uint64_t box_area(const Box& box)
{
    if (box.right < box.left || box.bottom < box.top)
        return 0;
    return (box.right - box.left) * (box.bottom - box.top);
}

double luminance(const Image& image, std::int64_t x, std::int64_t y)
{
    if (!inside(image, x, y))
        return 0.0;
    const std::uint8_t* p = pixel(image, std::uint64_t(x), std::uint64_t(y));
    return (double(p[0]) + 2.0 * p[1] + p[2]) / 4.0;
}

std::uint8_t pixel_class(const std::uint8_t* bgr)
{
    int b = bgr[0], g = bgr[1], r = bgr[2];
    if (g >= b + 12 && g >= 85 && r >= 105 && r >= b + 22 && 100 * g >= 62 * r && 100 * g <= 115 * r
        && 100 * b <= 90 * g)
        return WarmHighlight;
    int low = std::min({ b, g, r }), high = std::max({ b, g, r });
    if (low >= 50 && high - low < 50)
        return Neutral;
    return Other;
}

std::vector<std::uint8_t> pixel_classes(const Image& image)
{
    std::vector<std::uint8_t> classes(image.width * image.height);
    for (std::uint64_t i = 0; i < classes.size(); ++i)
        classes[i] = pixel_class(image.pixels.data() + i * 4);
    return classes;
}

bool class_near(std::span<const std::uint8_t> classes, const Image& image, std::int64_t x, std::int64_t y,
    std::uint8_t target)
{
    for (std::int64_t dx = -1; dx <= 1; ++dx)
        if (inside(image, x + dx, y)
            && matches(classes[std::uint64_t(y) * image.width + std::uint64_t(x + dx)], target))
            return true;
    return false;
}

double mark_agreement(const Image& image, std::span<const std::uint8_t> classes, std::uint64_t x,
    std::uint64_t y, std::uint64_t size, std::uint8_t target, int mid)
{
    const double R = double(size);
    const std::int64_t cx = std::int64_t(x), cy = std::int64_t(y);
    auto count_near = [&](std::span<const std::pair<double, double>> points) {
        int count = 0;
        for (auto [dx, dy] : points)
            count += near(classes, image, cx + round_half(dx * R), cy + round_half(dy * R), target) ? 1 : 0;
        return count;
    };
    static constexpr std::array<std::pair<double, double>, 8> ring { { { -1, 0 }, { -0.87, -0.5 },
        { -0.5, -0.87 }, { 0, -1 }, { -0.87, 0.5 }, { -0.5, 0.87 }, { 0, 1 }, { 0.7, 0.7 } } };
    static constexpr std::array<std::pair<double, double>, 4> stroke { { { -0.35, 0 }, { 0, 0.4 },
        { 0.5, -0.05 }, { 1, -0.7 } } };
    if (count_near(ring) < 6 || count_near(stroke) < 3)
        return 0.0;
    // The template's cells sit on a square lattice: row r and column j take the same offset.
    std::array<std::int64_t, 18> offsets {};
    for (std::size_t j = 0; j < 18; ++j)
        offsets[j] = round_half((double(j) - 8.5) * R / 6.0);
    // Each template cell's value, or -1 where the pixel is outside or of another class, listed
    // apart for inked and blank cells. The lists are padded with -2, which no threshold lights,
    // to whole vectors for the counts below.
    std::array<int, whole_vectors(kInkedCells)> inked;
    std::array<int, whole_vectors(18 * 18 - kInkedCells)> blank;
    inked.fill(-2);
    blank.fill(-2);
    for (std::size_t r = 0; r < 18; ++r) {
        const std::int64_t py = cy + offsets[r];
        for (std::size_t j = 0; j < 18; ++j) {
            const std::int64_t px = cx + offsets[j];
            int value = -1;
            if (inside(image, px, py)
                && matches(classes[std::uint64_t(py) * image.width + std::uint64_t(px)], target)) {
                const std::uint8_t* p = pixel(image, std::uint64_t(px), std::uint64_t(py));
                value = target == Neutral ? std::min({ p[0], p[1], p[2] }) : p[2];
            }
            const std::size_t cell = r * 18 + j;
            (kTemplateCells.ink[cell] ? inked.data() : blank.data())[kTemplateCells.slot[cell]] = value;
        }
    }
    double best = 0.0;
    for (int v : { 65, 85, 115, 145, 165, 185, 205, mid }) {
        int hits = 0, strays = 0;
        for (int value : inked)
            hits += value >= v ? 1 : 0;
        for (int value : blank)
            strays += value >= v ? 1 : 0;
        const int misses = int(kInkedCells) - hits;
        int denominator = 2 * hits + misses + strays;
        best = std::max(best, 2.0 * hits / double(denominator < 2 ? 1 : denominator));
    }
    return best;
}

std::expected<std::vector<Mark>, std::string> find_fir_marks(const Image& image,
    std::span<const std::uint8_t> classes, double scale, const std::optional<Box>& search,
    const StillCurrent& still_current)
{
    const std::uint64_t m = std::uint64_t(std::max<std::int64_t>(round_half(2.5 * scale), 2));
    const std::uint64_t o
        = std::max<std::uint64_t>(std::uint64_t(std::max<std::int64_t>(round_half(7 * scale), 0)), m);
    const std::uint64_t t = 2 * o;
    const std::uint64_t W = image.width, H = image.height;
    std::uint64_t x_from, x_to, y_from, y_to, step;
    std::vector<std::uint8_t> targets;
    double acceptance;
    if (!search) {
        x_from = t;
        x_to = sub0(W, t);
        y_from = std::max(H / 9, t);
        y_to = std::min(sub0(H, t), 43 * H / 50);
        step = 2;
        targets = { Neutral, WarmHighlight };
        acceptance = 0.6;
    } else {
        x_from = std::max(search->left, t);
        x_to = std::min(sub0(W, t), search->right);
        y_from = std::max(search->top, t);
        y_to = std::min(sub0(H, t), search->bottom);
        step = 1;
        targets = { Neutral, WarmHighlight, AnyLight };
        acceptance = 0.62;
    }
    const std::int64_t half = round_half(-double(o) / 2.0);
    const std::array<std::int64_t, 5> offsets { -std::int64_t(o), half, 0, -half, std::int64_t(o) };
    std::vector<Mark> marks;
    for (std::uint64_t y = y_from; y < y_to; y += step) {
        if (!still_current())
            return std::unexpected(kGridSuperseded);
        for (std::uint64_t x = x_from; x < x_to; x += step) {
            std::int64_t ix = std::int64_t(x), iy = std::int64_t(y);
            if (!near(classes, image, ix, iy + 2, Neutral)
                && !near(classes, image, ix, iy + 2, WarmHighlight))
                continue;
            int high = 0, low = 255;
            for (std::int64_t dy : offsets)
                for (std::int64_t dx : offsets) {
                    int value = 0;
                    if (inside(image, ix + dx, iy + dy)) {
                        const std::uint8_t* p = pixel(image, std::uint64_t(ix + dx), std::uint64_t(iy + dy));
                        value = (p[0] + 2 * p[2] + p[1]) / 4;
                    }
                    high = std::max(high, value);
                    low = std::min(low, value);
                }
            if (high - low < 35)
                continue;
            const int mid = (high + low) / 2;
            for (std::uint64_t R = m; R <= o; ++R) {
                for (std::uint8_t target : targets) {
                    double score = mark_agreement(image, classes, x, y, R, target, mid);
                    if (score < acceptance)
                        continue;
                    auto close = std::find_if(marks.begin(), marks.end(), [&](const Mark& other) {
                        auto dx = other.x > x ? other.x - x : x - other.x;
                        auto dy = other.y > y ? other.y - y : y - other.y;
                        return dx < 2 * R + 2 && dy < 2 * R + 2;
                    });
                    if (close == marks.end())
                        marks.push_back({ x, y, R, score });
                    else if (score > close->score)
                        *close = { x, y, R, score };
                }
            }
        }
    }
    std::stable_sort(
        marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.score > b.score; });
    if (marks.size() > 160)
        marks.resize(160);
    std::stable_sort(marks.begin(), marks.end(),
        [](const Mark& a, const Mark& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return marks;
}

bool in_mark_footprint(const Mark& mark, std::int64_t x, std::int64_t y)
{
    if (mark.size == 0)
        return false;
    // Template cells lie size / 6 pixels apart around the centre, at (cell - 8.5) steps.
    const double step = double(mark.size) / 6.0;
    const double column = double(x - std::int64_t(mark.x)) / step + 8.5;
    const double row = double(y - std::int64_t(mark.y)) / step + 8.5;
    const double reach = 2.0 / step + 0.5;
    const auto first = [&](double at) { return std::max<std::int64_t>(round_half(at - reach), 0); };
    const auto last = [&](double at) { return std::min<std::int64_t>(round_half(at + reach), 17); };
    for (std::int64_t r = first(row); r <= last(row); ++r)
        for (std::int64_t j = first(column); j <= last(column); ++j)
            if (kTemplateCells.ink[std::size_t(r * 18 + j)])
                return true;
    return false;
}

double edge_score(
    const Image& image, std::uint64_t fixed, std::uint64_t start, std::uint64_t end, bool horizontal)
{
    return best_edge_score(image, fixed, fixed, start, end, horizontal);
}

double box_score(const Image& image, const Box& box)
{
    const auto [x0, y0, x1, y1] = box;
    if (!(x0 + 8 < x1 && y0 + 8 < y1 && x1 < image.width && y1 < image.height))
        return 0.0;
    const std::uint64_t r = band_radius(image);
    std::array<double, 4> sides {};
    if (x0 + 8 < x1 - 3) {
        sides[0] = best_edge_over(image, y0, r, image.height - 3, x0 + 3, x1 - 3, true);
        sides[1] = best_edge_over(image, y1, r, image.height - 3, x0 + 3, x1 - 3, true);
    }
    if (y0 + 8 < y1 - 3) {
        sides[2] = best_edge_over(image, x0, r, image.width - 3, y0 + 3, y1 - 3, false);
        sides[3] = best_edge_over(image, x1, r, image.width - 3, y0 + 3, y1 - 3, false);
    }
    std::sort(sides.begin(), sides.end());
    if (sides[1] < 0.2)
        return 0.0;
    return (sides[1] + sides[2] + sides[3]) / 3.0;
}

double horizontal_line_score(
    const Image& image, std::uint64_t row, std::uint64_t right, double cell, std::uint64_t expected)
{
    const std::uint64_t start = sub0(right, std::uint64_t(std::max<std::int64_t>(round_half(0.8 * cell), 0)));
    const std::uint64_t end = sub0(right, std::uint64_t(std::max<std::int64_t>(round_half(0.15 * cell), 0)));
    double line = 0.0;
    if (start + 5 < end) {
        const std::uint64_t r = band_radius(image);
        const std::uint64_t limit = std::min(end, image.width);
        for (std::uint64_t y = sub0(row, r); y <= std::min(row + r, sub0(image.height, 3)); ++y) {
            std::uint64_t n = 0, hits = 0;
            for (std::uint64_t x = start; x < limit; x += 3) {
                ++n;
                hits += shows_contrast(image, std::int64_t(x), std::int64_t(y), true) ? 1 : 0;
            }
            line = std::max(line, double(hits) / double(n < 2 ? 1 : n));
        }
    }
    const double distance = row > expected ? double(row - expected) : double(expected - row);
    return line - 0.01 * distance;
}

std::uint64_t find_vertical_edge(const Image& image, std::uint64_t x, std::uint64_t y, double scale)
{
    const std::uint64_t e = x + std::uint64_t(std::max<std::int64_t>(round_half(10 * scale), 0));
    const std::uint64_t reach = std::uint64_t(std::ceil(5 * scale));
    const std::uint64_t from = sub0(e, reach);
    const std::uint64_t to = std::min(e + reach, sub0(image.width, 3));
    if (from > to)
        return std::min(image.width, e);
    const std::uint64_t top = sub0(y, to_position(std::trunc(35 * scale)));
    const std::uint64_t bottom = sub0(y, to_position(std::trunc(12 * scale)));
    const std::uint64_t span = sub0(bottom, top);
    const std::uint64_t k = (span + 1) / 2;
    std::uint64_t best_column = from;
    double best = -INFINITY;
    for (std::uint64_t column = from; column <= to; ++column) {
        double distance = column > e ? double(column - e) : double(e - column);
        double score = -0.004 * distance;
        if (span > 0) {
            std::uint64_t hits = 0;
            for (std::uint64_t row = top; row < bottom; row += 2)
                hits += shows_contrast(image, std::int64_t(column), std::int64_t(row), false) ? 1 : 0;
            score += double(hits) / double(k < 2 ? 1 : k);
        }
        if (score > best) {
            best = score;
            best_column = column;
        }
    }
    return best_column;
}

std::uint64_t refine_edge(const Image& image, std::uint64_t start, std::uint64_t from, std::uint64_t to,
    std::uint64_t radius, bool horizontal)
{
    if (from + 6 >= to)
        return start;
    const std::uint64_t across = horizontal ? image.height : image.width;
    const std::uint64_t q = radius == 0 ? 1 : radius;
    const std::uint64_t first = sub0(start, radius), last = std::min(start + radius, sub0(across, 4));
    if (first > last)
        return start;
    std::array<std::uint64_t, 24> along {};
    for (std::uint64_t k = 0; k < 24; ++k)
        along[k] = from + k * (to - from - 1) / 23;
    // A buffer each thread keeps.
    thread_local std::vector<int> storage;
    const LineTable table(image, first, last, along, horizontal, storage);
    std::uint64_t best_at = start;
    double best = -1.0;
    for (std::uint64_t i = first; i <= last; ++i) {
        // The spread between the third least and the third greatest of the 24 values, in four
        // times the luminance: one above 180 is one above 45.
        std::array<int, 3> least { INT_MAX, INT_MAX, INT_MAX }, greatest { INT_MIN, INT_MIN, INT_MIN };
        for (int value : table.line(i)) {
            if (value < least[2]) {
                least[2] = value;
                if (least[2] < least[1])
                    std::swap(least[1], least[2]);
                if (least[1] < least[0])
                    std::swap(least[0], least[1]);
            }
            if (value > greatest[2]) {
                greatest[2] = value;
                if (greatest[2] > greatest[1])
                    std::swap(greatest[1], greatest[2]);
                if (greatest[1] > greatest[0])
                    std::swap(greatest[0], greatest[1]);
            }
        }
        double line = greatest[2] - least[2] > 180 ? 0.0 : double(table.contrast_hits(i)) / 24.0;
        double distance = i > start ? double(i - start) : double(start - i);
        double score = line - 0.025 * distance / double(q);
        if (score > best) {
            best = score;
            best_at = i;
        }
    }
    return best_at;
}

std::expected<double, std::string> measure_cell_size(
    const Image& image, std::span<const Mark> marks, const StillCurrent& still_current)
{
    const double c0 = 64.0 * double(image.height) / 1080.0;
    const std::int64_t from = std::max<std::int64_t>(round_half(0.75 * c0), 24);
    const std::int64_t to = round_half(1.4 * c0);
    std::vector<const Mark*> strong;
    for (const auto& mark : marks)
        if (mark.score >= 0.68 && strong.size() < 64)
            strong.push_back(&mark);
    struct Tally {
        std::int64_t size;
        int count;
        double sum;
    };
    std::optional<Tally> best;
    for (std::int64_t S = from; S <= to; S += 2) {
        if (!still_current())
            return std::unexpected(kGridSuperseded);
        const double r = double(S) / 64.0;
        const std::uint64_t band = std::uint64_t(std::ceil(3 * r));
        Tally tally { S, 0, 0.0 };
        for (const Mark* mark : strong) {
            const std::uint64_t right = find_vertical_edge(image, mark->x, mark->y, r);
            double better = 0.0;
            for (int offset : { 9, 24 }) {
                const std::uint64_t expected = mark->y + std::uint64_t(round_half(offset * r));
                const std::uint64_t low = sub0(expected, band);
                const std::uint64_t high = std::min(expected + band, sub0(image.height, 4));
                std::uint64_t bottom = std::min(sub0(image.height, 1), expected);
                if (low <= high) {
                    double best_line = -INFINITY;
                    for (std::uint64_t row = low; row <= high; ++row) {
                        double score = horizontal_line_score(image, row, right, double(S), expected);
                        if (score >= best_line) {
                            best_line = score;
                            bottom = row;
                        }
                    }
                }
                const std::uint64_t size = std::uint64_t(S);
                if (right > size && bottom > size)
                    better
                        = std::max(better, box_score(image, { right - size, bottom - size, right, bottom }));
            }
            if (better >= 0.45) {
                ++tally.count;
                tally.sum += better;
            }
        }
        // Every size within the box score's few pixels of tolerance of the true one scores alike on
        // a clean grid; such ties go to the size nearest the nominal one, not to the smallest.
        if (!best || tally.count > best->count || (tally.count == best->count && tally.sum > best->sum)
            || (tally.count == best->count && tally.sum == best->sum
                && std::abs(double(tally.size) - c0) < std::abs(double(best->size) - c0)))
            best = tally;
    }
    if (!best || best->count < 3)
        return c0;
    return double(best->size);
}

unsigned count_edge_columns(const Image& image, std::uint64_t left, std::uint64_t right,
    std::span<const unsigned> quarters, std::uint64_t row, std::uint64_t half_range)
{
    unsigned count = 0;
    for (unsigned k : quarters) {
        const std::uint64_t column = left + sub0(right, left) * k / 4;
        for (std::uint64_t y = sub0(row, half_range); y <= std::min(row + half_range, sub0(image.height, 4));
             ++y) {
            if (shows_contrast(image, std::int64_t(column), std::int64_t(y), true)) {
                ++count;
                break;
            }
        }
    }
    return count;
}

std::uint64_t refine_line(
    const Image& image, std::uint64_t right, std::uint64_t predicted, double cell, double scale)
{
    const std::uint64_t r = std::uint64_t(std::ceil(3 * scale));
    const std::uint64_t low = sub0(predicted, r);
    const std::uint64_t high = std::min(predicted + r, sub0(image.height, 4));
    if (low > high)
        return std::min(predicted, sub0(image.height, 1));
    std::uint64_t best_row = low;
    double best = -INFINITY;
    for (std::uint64_t row = low; row <= high; ++row) {
        double score = horizontal_line_score(image, row, right, cell, predicted);
        if (score >= best) {
            best = score;
            best_row = row;
        }
    }
    return best_row;
}

double box_outline_score(const Image& image, const Box& box)
{
    const auto [x0, y0, x1, y1] = box;
    if (x0 + 12 >= x1 || y0 + 12 >= y1 || x1 >= image.width || y1 >= image.height)
        return 0.0;
    const std::uint64_t r = band_radius(image);
    std::array<double, 4> sides {};
    // The box fails once one side is under 0.28 or two are under 0.48, so the sides left unscored
    // then cannot change the outcome.
    int weak = 0;
    for (std::size_t side = 0; side < sides.size(); ++side) {
        sides[side] = side < 2
            ? best_edge_over(image, side == 0 ? y0 : y1, r, image.height - 3, x0 + 3, x1 - 3, true)
            : best_edge_over(image, side == 2 ? x0 : x1, r, image.width - 3, y0 + 3, y1 - 3, false);
        weak += sides[side] < 0.48 ? 1 : 0;
        if (sides[side] < 0.28 || weak >= 2)
            return 0.0;
    }
    std::sort(sides.begin(), sides.end());
    if (sides[0] < 0.28 || sides[1] < 0.48)
        return 0.0;
    return (sides[0] + sides[1] + sides[2] + sides[3]) / 4.0;
}

double overlap_share(const Box& a, const Box& b)
{
    Box common { std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
        std::min(a.bottom, b.bottom) };
    std::uint64_t smaller = std::min(box_area(a), box_area(b));
    return double(box_area(common)) / double(smaller == 0 ? 1 : smaller);
}

bool overlaps_accepted(const PlacedBox& candidate, std::span<const PlacedBox> accepted, double cell)
{
    for (const auto& other : accepted) {
        if (overlap_share(candidate.box, other.box) > 0.35)
            return true;
        double dx = std::abs(double(candidate.mark_x) - double(other.mark_x));
        double dy = std::abs(double(candidate.mark_y) - double(other.mark_y));
        if (dx < 0.28 * cell && dy < 0.28 * cell)
            return true;
    }
    return false;
}

bool slot_taken_by_gun(
    const Box& slot, std::span<const std::pair<Box, std::string>> candidates, const IdSet& guns)
{
    return std::any_of(candidates.begin(), candidates.end(), [&](const auto& candidate) {
        return guns.contains(candidate.second) && overlap_share(slot, candidate.first) > 0.35;
    });
}

std::optional<std::size_t> matching_weapon_slot(const Box& candidate, std::span<const Box> slots, double cell)
{
    auto close
        = [&](std::uint64_t a, std::uint64_t b) { return std::abs(double(a) - double(b)) < 0.28 * cell; };
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Box& slot = slots[i];
        if (close(slot.left, candidate.left) && close(slot.top, candidate.top)
            && close(slot.right, candidate.right) && close(slot.bottom, candidate.bottom))
            return i;
    }
    return std::nullopt;
}

bool holds_foreign_mark(const Image& image, const Box& candidate, std::uint64_t mark_x, std::uint64_t mark_y,
    std::uint64_t label_height, std::span<const Mark> marks, double cell, ForeignMarkCache* cache)
{
    const double s = cell / 64.0;
    const std::int64_t k = round_half(cell);
    ForeignMarkCache own;
    if (!cache)
        cache = &own;
    cache->marks.resize(std::max(cache->marks.size(), marks.size()));
    constexpr std::array<int, 2> kOffsets { 9, 24 };
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const Mark& mark = marks[i];
        if (mark.score < 0.78)
            continue;
        if (!(mark.x > candidate.left + 3 && mark.x + 3 < candidate.right
                && mark.y > candidate.top + label_height && mark.y + 3 < candidate.bottom))
            continue;
        if (std::abs(double(mark.x) - double(mark_x)) < 0.3 * cell
            && std::abs(double(mark.y) - double(mark_y)) < 0.3 * cell)
            continue;
        auto& edges = cache->marks[i];
        if (!edges) {
            edges.emplace();
            edges->right = std::int64_t(find_vertical_edge(image, mark.x, mark.y, s));
            for (std::size_t o = 0; o < kOffsets.size(); ++o) {
                const std::uint64_t predicted = mark.y + std::uint64_t(round_half(kOffsets[o] * s));
                edges->bottoms[o]
                    = std::int64_t(refine_line(image, std::uint64_t(edges->right), predicted, cell, s));
            }
        }
        const std::int64_t p = edges->right;
        for (std::size_t o = 0; o < kOffsets.size(); ++o) {
            const std::int64_t b = edges->bottoms[o];
            if (!(k < p && k < b && p <= std::int64_t(candidate.right) + 3
                    && b <= std::int64_t(candidate.bottom) + 3 && p - k >= std::int64_t(candidate.left) - 3
                    && b - k >= std::int64_t(candidate.top) - 3))
                continue;
            auto& outline = edges->outlines[o];
            if (!outline)
                outline = box_outline_score(image,
                    { std::uint64_t(p - k), std::uint64_t(b - k), std::uint64_t(p), std::uint64_t(b) });
            if (*outline >= 0.6)
                return true;
        }
    }
    return false;
}

std::optional<Mark> best_mark_in_box(const Box& slot, std::span<const Mark> marks, double cell)
{
    std::optional<Mark> best;
    const std::uint64_t floor_row = slot.top + to_position(std::trunc(0.35 * cell));
    for (const auto& mark : marks) {
        if (!(slot.left < mark.x && mark.x < slot.right && mark.y < slot.bottom && mark.y > floor_row))
            continue;
        double ox = double(slot.right - mark.x) / cell, oy = double(slot.bottom - mark.y) / cell;
        if (ox < 0.045 || ox > 0.58 || oy < 0.045 || oy > 1.1)
            continue;
        if (!best || mark.score >= best->score)
            best = mark;
    }
    return best;
}

}
