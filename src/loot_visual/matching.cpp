// The reference table and the choice between label candidates by their icons.

#include "loot_visual/loot_visual.h"

#include "base/embedded.h"
#include "base/gzip.h"
#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>

TB_DECLARE_EMBEDDED(loot_icon_signatures_json_gz);

namespace loot_visual {

namespace {

    constexpr double kInfinity = std::numeric_limits<double>::infinity();

    double luminance(const Rgb& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; }

    // Rows 4 to 11, columns 3 to 12, without rows 8 to 11 of columns 11 and 12.
    std::vector<std::size_t> central_band()
    {
        std::vector<std::size_t> cells;
        for (std::size_t row = 4; row <= 11; ++row)
            for (std::size_t column = 3; column <= 12; ++column)
                if (!(row >= 8 && column >= 11))
                    cells.push_back(row * kGrid + column);
        return cells;
    }

    bool usable(const std::vector<std::uint8_t>& bytes)
    {
        return !bytes.empty() && bytes.size() % kReferenceBytes == 0;
    }

    struct Scored {
        std::size_t index;
        double score;
    };

    using SignatureTable = std::map<std::string, std::vector<std::uint8_t>>;

    // The general reader takes most of a start on the 6 million numbers of the built-in table, so
    // its compact form is scanned here directly: `{"key":[n,...],...}` with plain keys and bytes
    // written shortest. Anything else gives nothing and is left to the general reader, which then
    // decides alone what such a text means.
    std::optional<SignatureTable> read_compact_table(std::string_view text)
    {
        const char* at = text.data();
        const char* const end = at + text.size();
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (at == end || *at++ != '{')
            return std::nullopt;
        SignatureTable table;
        if (at != end && *at == '}') {
            ++at;
        } else {
            for (;;) {
                if (at == end || *at++ != '"')
                    return std::nullopt;
                const char* key = at;
                while (at != end && *at != '"') {
                    auto c = static_cast<unsigned char>(*at);
                    if (c < 0x20 || c > 0x7e || c == '\\')
                        return std::nullopt;
                    ++at;
                }
                if (at == end)
                    return std::nullopt;
                std::string_view name(key, static_cast<std::size_t>(at - key));
                ++at;
                if (end - at < 2 || at[0] != ':' || at[1] != '[')
                    return std::nullopt;
                at += 2;
                const char* close
                    = static_cast<const char*>(std::memchr(at, ']', static_cast<std::size_t>(end - at)));
                if (!close)
                    return std::nullopt;
                std::vector<std::uint8_t> bytes;
                if (at != close) {
                    bytes.reserve(static_cast<std::size_t>(std::count(at, close, ',')) + 1);
                    for (;;) {
                        if (!digit(*at))
                            return std::nullopt;
                        unsigned value = static_cast<unsigned>(*at++ - '0');
                        if (value != 0)
                            for (int more = 0; more < 2 && digit(*at); ++more)
                                value = value * 10 + static_cast<unsigned>(*at++ - '0');
                        if (value > 255)
                            return std::nullopt;
                        bytes.push_back(static_cast<std::uint8_t>(value));
                        // `close` bounds every read: the text ends with a `]` at or after `at`.
                        if (*at == ']')
                            break;
                        if (*at++ != ',')
                            return std::nullopt;
                    }
                }
                at = close + 1;
                // Keys come sorted, so each one goes at the end; a repeated key keeps the later value.
                if (table.empty() || std::prev(table.end())->first < name)
                    table.emplace_hint(table.end(), name, std::move(bytes));
                else
                    table.insert_or_assign(std::string(name), std::move(bytes));
                if (at == end)
                    return std::nullopt;
                char next = *at++;
                if (next == '}')
                    break;
                if (next != ',')
                    return std::nullopt;
            }
        }
        for (; at != end; ++at)
            if (*at != ' ' && *at != '\t' && *at != '\n' && *at != '\r')
                return std::nullopt;
        return table;
    }

    // Orders by score, lowest first; non-numbers last, equal scores in the given order.
    void order(std::vector<Scored>& scored)
    {
        std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
            if (std::isnan(a.score))
                return false;
            if (std::isnan(b.score))
                return true;
            return a.score < b.score;
        });
    }

}

std::map<std::string, std::vector<std::uint8_t>> parse_signature_table(std::span<const std::uint8_t> json)
{
    std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    if (auto table = read_compact_table(text))
        return std::move(*table);
    auto parsed = base::json::from_text<SignatureTable>(text);
    if (!parsed)
        return {};
    return std::move(*parsed);
}

const std::map<std::string, std::vector<std::uint8_t>>& signature_table()
{
    static const auto table = [] {
        auto inflated = base::inflate_gzip(
            base::embedded_bytes(loot_icon_signatures_json_gz, loot_icon_signatures_json_gz_size));
        if (!inflated)
            return std::map<std::string, std::vector<std::uint8_t>> {};
        return parse_signature_table(*inflated);
    }();
    return table;
}

IconSignature reference_grid(std::span<const std::uint8_t> reference, bool rotated)
{
    IconSignature grid {};
    for (std::size_t r = 0; r < kGrid; ++r)
        for (std::size_t c = 0; c < kGrid; ++c)
            grid[r * kGrid + c]
                = rotated ? reference_cell(reference, 15 - c, r) : reference_cell(reference, r, c);
    return grid;
}

double trimmed_mean(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t drop = values.size() / 5;
    if (values.size() <= 2 * drop)
        return 0.0;
    double sum = std::accumulate(values.begin() + drop, values.end() - drop, 0.0);
    return sum / double(values.size() - 2 * drop);
}

namespace {

    Rgb trimmed_colour(const IconSignature& grid, std::span<const std::size_t> cells)
    {
        std::vector<double> red, green, blue;
        for (std::size_t cell : cells) {
            red.push_back(grid[cell].red);
            green.push_back(grid[cell].green);
            blue.push_back(grid[cell].blue);
        }
        return { trimmed_mean(red), trimmed_mean(green), trimmed_mean(blue) };
    }

}

Rgb background(const IconSignature& grid)
{
    std::vector<std::size_t> sides;
    for (std::size_t row = 4; row <= 11; ++row) {
        sides.push_back(row * kGrid + 1);
        sides.push_back(row * kGrid + 14);
    }
    return trimmed_colour(grid, sides);
}

ColorFeatures color_features(const IconSignature& grid, std::span<const std::size_t> cells)
{
    Rgb c = trimmed_colour(grid, cells);
    double sum = std::max(c.red + c.green + c.blue, 30.0);
    ColorFeatures f;
    f.chroma_red = c.red / sum;
    f.chroma_green = c.green / sum;
    f.chroma_blue = c.blue / sum;
    double high = std::max({ c.red, c.green, c.blue, 0.0 });
    double low = std::min({ c.red, c.green, c.blue, 255.0 });
    f.saturation = (high - low) / (high + 30.0);
    double y = luminance(c);
    double yb = luminance(background(grid));
    f.contrast = std::clamp((y - yb) / (yb + 50.0), -1.0, 3.0);
    f.luminance = y / 255.0;
    return f;
}

std::vector<std::size_t> foreground_cells(
    std::span<const IconSignature> grids, std::span<const Rgb> backgrounds)
{
    std::vector<std::size_t> out;
    for (std::size_t cell : central_band()) {
        for (std::size_t i = 0; i < grids.size() && i < backgrounds.size(); ++i) {
            const Rgb& c = grids[i][cell];
            const Rgb& b = backgrounds[i];
            double difference
                = std::abs(c.red - b.red) + std::abs(c.green - b.green) + std::abs(c.blue - b.blue);
            if (c.red + c.green + c.blue > 54.0 && difference > 35.0) {
                out.push_back(cell);
                break;
            }
        }
    }
    return out;
}

double feature_distance(const ColorFeatures& a, const ColorFeatures& b)
{
    return 0.5
        * (std::abs(a.chroma_red - b.chroma_red) + std::abs(a.chroma_green - b.chroma_green)
            + std::abs(a.chroma_blue - b.chroma_blue))
        + 0.18 * std::abs(a.saturation - b.saturation) + 0.25 * std::abs(a.contrast - b.contrast)
        + 0.07 * std::abs(a.luminance - b.luminance);
}

std::optional<std::string> best_match(
    const ImageView& image, const Box& box, std::span<const std::string> candidates)
{
    return best_match(image, box, candidates, signature_table());
}

std::optional<std::string> best_match(const ImageView& image, const Box& box,
    std::span<const std::string> candidates, const std::map<std::string, std::vector<std::uint8_t>>& table)
{
    if (candidates.size() < 2)
        return std::nullopt;
    std::vector<const std::vector<std::uint8_t>*> references;
    for (const auto& id : candidates) {
        auto found = table.find(id);
        if (found == table.end() || !usable(found->second))
            return std::nullopt;
        references.push_back(&found->second);
    }
    std::vector<IconSignature> signatures;
    for (auto& signature : box_signatures(image, box))
        if (has_detail(signature))
            signatures.push_back(signature);
    if (signatures.empty())
        return std::nullopt;

    // Feature phase: colour features over the cells where some candidate's icon shows.
    std::vector<Scored> scored;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        scored.push_back({ i, kInfinity });
    for (bool rotated : { false, true }) {
        std::vector<IconSignature> grids;
        std::vector<Rgb> backgrounds;
        for (const auto* reference : references) {
            grids.push_back(reference_grid(*reference, rotated));
            backgrounds.push_back(background(grids.back()));
        }
        auto cells = foreground_cells(grids, backgrounds);
        if (cells.size() < 12)
            continue;
        for (const auto& signature : signatures) {
            ColorFeatures seen = color_features(signature, cells);
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                if (signature_distance(signature, *references[i], rotated) < 0.2)
                    scored[i].score
                        = std::min(scored[i].score, feature_distance(seen, color_features(grids[i], cells)));
            }
        }
    }
    order(scored);
    if (scored[0].score < 0.24 && std::isfinite(scored[1].score) && scored[1].score > scored[0].score + 0.08)
        return candidates[scored[0].index];

    // Full scan: every reference of every candidate, both orientations.
    std::vector<Scored> full;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        double best = kInfinity;
        const auto& bytes = *references[i];
        for (std::size_t at = 0; at + kReferenceBytes <= bytes.size(); at += kReferenceBytes) {
            std::span<const std::uint8_t> reference(bytes.data() + at, kReferenceBytes);
            for (const auto& signature : signatures)
                for (bool rotated : { false, true }) {
                    double d = signature_distance(signature, reference, rotated);
                    if (!std::isnan(d))
                        best = std::min(best, d);
                }
        }
        full.push_back({ i, best });
    }
    order(full);
    if (full[0].score < 0.16 && full[1].score > full[0].score + 0.018)
        return candidates[full[0].index];
    return std::nullopt;
}

}
