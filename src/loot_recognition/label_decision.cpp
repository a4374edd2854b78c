#include "loot_recognition/label_decision.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace loot_recognition {

namespace {

    // Gradient magnitudes of the luminance over the compared rows, without the stack-count corner.
    std::vector<double> gradients(const loot_visual::IconSignature& grid)
    {
        auto y = [&](std::size_t row, std::size_t column) {
            const auto& c = grid[row * loot_visual::kGrid + column];
            return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue;
        };
        std::vector<double> out;
        for (std::size_t row = 4; row <= 11; ++row) {
            std::size_t last = row <= 7 ? 13 : 10;
            for (std::size_t column = 2; column <= last; ++column) {
                double gx = y(row, column + 1) - y(row, column - 1);
                double gy = y(row + 1, column) - y(row - 1, column);
                out.push_back(std::sqrt(gx * gx + gy * gy));
            }
        }
        return out;
    }

}

double gradient_dissimilarity(const loot_visual::IconSignature& a, const loot_visual::IconSignature& b)
{
    auto ga = gradients(a), gb = gradients(b);
    double dot = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < ga.size(); ++i) {
        dot += ga[i] * gb[i];
        aa += ga[i] * ga[i];
        bb += gb[i] * gb[i];
    }
    if (aa < 25.0 || bb < 25.0)
        return 1.0;
    return 1.0 - dot / std::sqrt(aa * bb);
}

const Catalogue* shared_catalogue()
{
    static const std::optional<Catalogue> shared = []() -> std::optional<Catalogue> {
        auto records = read_catalogue();
        if (!records)
            return std::nullopt;
        Catalogue catalogue;
        catalogue.records = std::move(*records);
        catalogue.index = build_label_index(catalogue.records);
        catalogue.guns = gun_ids(catalogue.records);
        catalogue.wearables = wearable_ids(catalogue.records);
        catalogue.magazines = magazine_ids(catalogue.records);
        catalogue.weapons = weapon_index(catalogue.index, catalogue.guns);
        return catalogue;
    }();
    return shared ? &*shared : nullptr;
}

IconComparison compare_icon(std::span<const loot_visual::IconSignature> detailed, const std::string& id)
{
    IconComparison result;
    const auto& table = loot_visual::signature_table();
    auto reference = table.find(id);
    if (reference != table.end() && !reference->second.empty()
        && reference->second.size() % loot_visual::kReferenceBytes == 0 && !detailed.empty()) {
        result.has_icon = true;
        double best = std::numeric_limits<double>::infinity();
        const auto& bytes = reference->second;
        for (const auto& signature : detailed)
            for (std::size_t at = 0; at < bytes.size(); at += loot_visual::kReferenceBytes) {
                std::span<const std::uint8_t> block(bytes.data() + at, loot_visual::kReferenceBytes);
                for (bool rotated : { false, true }) {
                    double d = loot_visual::signature_distance(signature, block, rotated);
                    double e = gradient_dissimilarity(signature, loot_visual::reference_grid(block, rotated));
                    if (d + 0.1 * e < best) {
                        best = d + 0.1 * e;
                        result.distance = d;
                        result.gradient = e;
                    }
                }
            }
    }
    return result;
}

std::vector<std::string> kept_ids(const Catalogue& catalogue, const std::string& text, bool prefix,
    bool weapon, const LabelContext& context, MatchKind& kind)
{
    const LabelIndex& index = weapon ? catalogue.weapons : catalogue.index;
    auto [entries, found_kind] = lookup_label(index, text, prefix);
    kind = found_kind;
    std::vector<std::string> ids;
    auto keep = [&](const std::vector<LabelEntry>& list) {
        for (const auto& entry : list)
            if (fits_context(entry, context, catalogue.guns, catalogue.wearables)
                && std::find(ids.begin(), ids.end(), entry.id) == ids.end())
                ids.push_back(entry.id);
    };
    keep(entries);
    if (ids.empty() && text.size() >= 4) {
        // A label cut short may be the start of a longer name that fits the box.
        keep(prefix_matches(index, text));
        if (!ids.empty())
            kind = MatchKind::Fuzzy;
    }
    return ids;
}

std::optional<LabelReading> decide_label(const Catalogue& catalogue,
    const std::array<std::string, 3>& readings, bool runs_to_edge, bool weapon, const LabelContext& context,
    double mark_score, bool has_icon, const IconLookup& icon_of)
{
    const bool grid = !context.slot;
    std::array<std::string, 3> normalised;
    for (std::size_t i = 0; i < 3; ++i)
        normalised[i] = normalize_label(readings[i]);
    std::vector<LabelReading> qualifying;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& t = normalised[i];
        if (t.size() < 2)
            continue;
        LabelReading reading;
        reading.text = readings[i];
        reading.normalised = t;
        std::vector<std::string> ids = kept_ids(catalogue, t, runs_to_edge, weapon, context, reading.kind);
        for (std::size_t j = 0; j < 3; ++j) {
            if (weapon) {
                if (normalised[j].size() < 2)
                    continue;
                MatchKind ignored;
                auto theirs = kept_ids(catalogue, normalised[j], false, weapon, context, ignored);
                if (std::any_of(theirs.begin(), theirs.end(), [&](const std::string& id) {
                        return std::find(ids.begin(), ids.end(), id) != ids.end();
                    }))
                    ++reading.support;
            } else if (normalised[j] == t) {
                ++reading.support;
            }
        }
        double best_icon = 1.0;
        for (const auto& id : ids) {
            IconComparison icon = icon_of(id);
            if (icon.has_icon)
                best_icon = std::min(best_icon, icon.distance + 0.1 * icon.gradient);
            bool accept = false;
            if (weapon) {
                accept = reading.kind == MatchKind::Exact && reading.support >= 2 && has_icon;
            } else if (!icon.has_icon) {
                accept = false;
            } else if (catalogue.magazines.contains(id) && reading.support >= 2 && grid && t.size() >= 5) {
                accept = icon.distance < 0.2 && icon.gradient < 0.7;
            } else if (grid) {
                accept = reading.kind == MatchKind::Exact ? icon.distance < 0.14 && icon.gradient < 0.6
                                                          : icon.distance < 0.1 && icon.gradient < 0.46;
            } else {
                accept = reading.support >= 2 && reading.kind != MatchKind::Fuzzy && icon.distance < 0.2
                    && icon.gradient < 0.68;
            }
            if (accept)
                reading.accepted.push_back(id);
        }
        reading.best_icon = weapon ? 1.0 : best_icon;
        if (reading.accepted.empty())
            continue;
        const bool strong = reading.support >= 2 && t.size() > 4
            && (any_magazine(reading.accepted, catalogue.magazines) || reading.kind == MatchKind::Exact
                || mark_score >= 0.68);
        const bool fallback
            = mark_score >= 0.68 || (reading.support >= 2 && reading.kind == MatchKind::Exact);
        if (strong || fallback)
            qualifying.push_back(std::move(reading));
    }
    if (qualifying.empty())
        return std::nullopt;
    auto better = [](const LabelReading& a, const LabelReading& b) {
        if (match_rank(a.kind) != match_rank(b.kind))
            return match_rank(a.kind) > match_rank(b.kind);
        if (a.support != b.support)
            return a.support > b.support;
        return a.best_icon < b.best_icon;
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < qualifying.size(); ++i)
        if (better(qualifying[i], qualifying[best]))
            best = i;
    return qualifying[best];
}

}
