#include "raid_reader/exit_rows.h"

#include "base/encoding.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>
#include <utility>

namespace raid_reader {

namespace {

    constexpr double kFuzzyMinimum = 0.86;
    constexpr double kNearTie = 0.055;

    bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Edit distance over bytes: insertions, deletions and substitutions each cost 1.
    std::size_t edit_distance(std::string_view a, std::string_view b)
    {
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j)
            row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                std::size_t above = row[j];
                std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
                row[j] = std::min({ above + 1, row[j - 1] + 1, substitution });
                diagonal = above;
            }
        }
        return row[b.size()];
    }

    bool eligible(const model::Poi& point, bool transit, std::string_view character)
    {
        if (point.kind != (transit ? "transit" : "exit"))
            return false;
        return !point.faction || *point.faction == "shared" || *point.faction == character;
    }

    bool names_exactly(const model::Poi& point, std::string_view normalized)
    {
        if (normalize(point.name) == normalized)
            return true;
        return std::ranges::any_of(
            point.aliases, [&](const std::string& alias) { return normalize(alias) == normalized; });
    }

    std::string_view other_side(std::string_view character) { return character == "pmc" ? "scav" : "pmc"; }

    struct MapVote {
        double score = 0.0;
        std::uint64_t matched = 0;
        std::uint64_t exact = 0;
        std::uint64_t unique = 0;
        std::uint64_t nonTransit = 0;
        bool strong = false;
        std::set<std::pair<std::string, bool>> counted;
        const MapExits* map = nullptr;
    };

}

base::json::Value DetectedMap::serialize(const DetectedMap& detected)
{
    return { { "map_id", detected.map_id }, { "matches", detected.matches }, { "score", detected.score } };
}

std::string upper_case(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto c = base::decode_utf8_at(text, at);
        std::string_view piece = text.substr(at, c.length);
        at += c.length;
        if (c.length == 1 && c.code < 0x80) {
            char b = piece[0];
            out += (b >= 'a' && b <= 'z') ? static_cast<char>(b - 'a' + 'A') : b;
            continue;
        }
        if (!c.valid) {
            out += piece;
            continue;
        }
        switch (c.code) {
        case 0x0131:
            out += 'I';
            break; // dotless i
        case 0x017F:
            out += 'S';
            break; // long s
        case 0xFB00:
            out += "FF";
            break;
        case 0xFB01:
            out += "FI";
            break;
        case 0xFB02:
            out += "FL";
            break;
        case 0xFB03:
            out += "FFI";
            break;
        case 0xFB04:
            out += "FFL";
            break;
        case 0xFB05:
        case 0xFB06:
            out += "ST";
            break;
        default:
            out += piece;
            break;
        }
    }
    return out;
}

std::optional<ExitRow> parse_exit_row(std::string_view text)
{
    // Only ASCII letters change, so byte positions in the copy are those of the text.
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    ExitRow row;
    std::size_t found = upper.find("TRANSIT");
    std::size_t keyword = 7;
    row.transit = found != std::string::npos;
    if (!row.transit) {
        found = upper.find("EXFIL");
        keyword = 5;
    }
    if (found == std::string::npos) {
        found = upper.find("EXIT");
        keyword = 4;
    }
    if (found == std::string::npos)
        return std::nullopt;
    std::string_view rest = text.substr(found + keyword);
    static constexpr std::string_view kSlashedZeroUpper = "\xC3\x98";
    static constexpr std::string_view kSlashedZeroLower = "\xC3\xB8";
    while (!rest.empty()) {
        if (rest[0] == ' ' || rest[0] == ':' || is_digit(rest[0]))
            rest.remove_prefix(1);
        // The recogniser reads the zero of some fonts as a letter O; only right before a digit or
        // the colon is it one, so a name that begins with O keeps it.
        else if ((rest[0] == 'O' || rest[0] == 'o') && rest.size() > 1
            && (rest[1] == ':' || is_digit(rest[1])))
            rest.remove_prefix(1);
        else if (rest.starts_with(kSlashedZeroUpper) || rest.starts_with(kSlashedZeroLower))
            rest.remove_prefix(2);
        else
            break;
    }
    row.name = std::string(rest);
    return row;
}

std::string normalize(std::string_view text)
{
    bool locker = upper_case(base::trim_unicode_space(text)).starts_with("ZB");
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        auto c = base::decode_utf8_at(text, at);
        at += c.length;
        if (!c.valid)
            continue;
        char32_t code = c.code;
        if (locker && (code == U'I' || code == U'l'))
            out += '1';
        else if (locker && (code == U'O' || code == U'o'))
            out += '0';
        else if (code >= U'A' && code <= U'Z')
            out += static_cast<char>(code - U'A' + U'a');
        else if ((code >= U'a' && code <= U'z') || (code >= U'0' && code <= U'9'))
            out += static_cast<char>(code);
        else if (code == 0x00D8 || code == 0x00F8)
            out += '0';
    }
    return out;
}

double similarity(std::string_view normalized_row, std::string_view candidate)
{
    std::string other = normalize(candidate);
    double longer = static_cast<double>(std::max(normalized_row.size(), other.size()));
    double distance = static_cast<double>(edit_distance(normalized_row, other));
    return 1.0 - distance / longer;
}

const model::Poi* match_exit(
    std::string_view name, bool transit, std::span<const model::Poi> points, std::string_view character)
{
    std::string n = normalize(name);
    if (n.size() < 2)
        return nullptr;
    std::vector<const model::Poi*> candidates;
    for (const auto& point : points)
        if (eligible(point, transit, character))
            candidates.push_back(&point);
    for (const auto* point : candidates)
        if (normalize(point->name) == n)
            return point;
    for (const auto* point : candidates)
        for (const auto& alias : point->aliases)
            if (normalize(alias) == n)
                return point;
    if (n.size() < 4 || candidates.empty())
        return nullptr;

    std::vector<std::pair<double, const model::Poi*>> scored;
    for (const auto* point : candidates) {
        double best = 0.0;
        // A comparison with NaN is false, so an undefined similarity never raises the maximum.
        auto raise = [&](double value) {
            if (value > best)
                best = value;
        };
        raise(similarity(n, point->name));
        for (const auto& alias : point->aliases)
            raise(similarity(n, alias));
        scored.emplace_back(best, point);
    }
    std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.first > b.first; });
    if (scored[0].first < kFuzzyMinimum)
        return nullptr;
    if (scored.size() > 1 && scored[0].first - scored[1].first < kNearTie
        && normalize(scored[0].second->name) != normalize(scored[1].second->name))
        return nullptr;
    return scored[0].second;
}

void rematch_exits(ReaderStatus& reading, std::span<const model::Poi> points, std::string_view character)
{
    reading.entries.clear();
    for (const auto& observed : reading.observedExits) {
        const model::Poi* point = match_exit(observed.name, observed.transit, points, character);
        if (!point)
            continue;
        bool listed = std::ranges::any_of(
            reading.entries, [&](const model::RaidExit& e) { return e.id == point->id; });
        if (!listed)
            reading.entries.push_back({ point->id, observed.status });
    }
}

std::optional<DetectedMap> vote_map(std::span<const ObservedExit> observed,
    std::span<const MapExits> candidates, std::string_view current_map_id, std::string_view character)
{
    const double maps = static_cast<double>(candidates.size());
    std::vector<MapVote> votes(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        votes[i].map = &candidates[i];
    std::uint64_t rows = 0;
    std::set<std::pair<std::string, bool>> seen;

    for (const auto& row : observed) {
        std::string n = normalize(row.name);
        if (n.size() < 2 || !seen.emplace(n, row.transit).second)
            continue;
        std::vector<const model::Poi*> matches(candidates.size(), nullptr);
        std::size_t k = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const model::Poi* point = match_exit(row.name, row.transit, candidates[i].exits, character);
            if (!point)
                point = match_exit(row.name, row.transit, candidates[i].exits, other_side(character));
            matches[i] = point;
            k += point ? 1 : 0;
        }
        if (k == 0)
            continue;
        ++rows;
        // A row that fits few maps weighs more.
        double weight = 1.0 + std::log((maps + 1.0) / (static_cast<double>(k) + 1.0));
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const model::Poi* point = matches[i];
            if (!point)
                continue;
            MapVote& vote = votes[i];
            // Each exit of a map counts once.
            if (!vote.counted.emplace(normalize(point->name), row.transit).second)
                continue;
            bool exact = names_exactly(*point, n);
            double x = exact ? weight : 0.7 * weight;
            if (row.transit)
                x *= 0.45;
            vote.score += x;
            vote.matched += 1;
            vote.exact += exact ? 1 : 0;
            vote.unique += k == 1 ? 1 : 0;
            vote.nonTransit += row.transit ? 0 : 1;
            if (exact && k == 1 && n.size() >= 8 && !row.transit)
                vote.strong = true;
        }
    }

    std::ranges::stable_sort(
        votes, [](const MapVote& a, const MapVote& b) { return std::strong_order(a.score, b.score) > 0; });
    if (votes.empty())
        return std::nullopt;
    const MapVote& winner = votes[0];
    if (winner.map->id == current_map_id || winner.nonTransit == 0)
        return std::nullopt;
    if (10 * winner.matched < 7 * rows)
        return std::nullopt;
    if (!(winner.matched > 1 || (rows == 1 && winner.strong)))
        return std::nullopt;
    if (!(winner.matched > 2 || winner.exact > 0))
        return std::nullopt;
    if (votes.size() > 1) {
        const MapVote& second = votes[1];
        if (winner.score - second.score < std::max(0.22 * winner.score, 1.0))
            return std::nullopt;
        if (winner.matched == second.matched && winner.unique == 0)
            return std::nullopt;
    }
    return DetectedMap { winner.map->id, winner.matched, winner.score };
}

std::vector<MapExits> candidate_maps(std::span<const model::MapPack> maps)
{
    std::vector<MapExits> out;
    for (const auto& map : maps) {
        if (map.demo)
            continue;
        MapExits candidate { map.id, {} };
        for (const auto& point : map.pois)
            if (point.kind == "exit" || point.kind == "transit")
                candidate.exits.push_back(point);
        out.push_back(std::move(candidate));
    }
    return out;
}

}
