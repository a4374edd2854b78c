#pragma once

// Exit rows of the raid panel as text recognition returns them: the row parser, the name
// normaliser that absorbs the recogniser's character confusions, the match against a map's points
// of interest, and the vote over one reading's rows for the map the exit list belongs to.

#include "model/map_pack.h"
#include "raid_reader/reader_status.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace raid_reader {

struct ExitRow {
    std::string name;
    bool transit = false;

    bool operator==(const ExitRow&) const = default;
};

// One candidate map of the vote: its exits and transits, in catalogue order.
struct MapExits {
    std::string id;
    std::vector<model::Poi> exits;
};

struct DetectedMap {
    std::string map_id;
    std::uint64_t matches = 0;
    double score = 0.0;

    bool operator==(const DetectedMap&) const = default;
    // {"map_id", "matches", "score"}
    static base::json::Value serialize(const DetectedMap& detected);
};

// The name after the first "TRANSIT", else "EXFIL", else "EXIT" (ASCII case ignored), without its
// leading run of spaces, digits, colons and the letter Ø taken for a zero. Nothing when no keyword
// occurs.
std::optional<ExitRow> parse_exit_row(std::string_view text);

// Letters in lower case, digits, Ø as 0, everything else dropped; names that start with "ZB" also
// read I and l as 1 and O and o as 0.
std::string normalize(std::string_view text);

// 1 - edit distance / longer length, between a normalised row and the normalised `candidate`.
// Not a number when both are empty.
double similarity(std::string_view normalized_row, std::string_view candidate);

// The point the row names among the eligible points (kind "exit" or "transit" as the row is, no
// faction, "shared" or `character`): exact name, exact alias, then the fuzzy best unless two
// different exits are nearly as likely.
const model::Poi* match_exit(
    std::string_view name, bool transit, std::span<const model::Poi> points, std::string_view character);

// Rebuilds `reading.entries` from its observed exits against another map's points.
void rematch_exits(ReaderStatus& reading, std::span<const model::Poi> points, std::string_view character);

// The map that the rows belong to when it differs from `current_map_id` and the rows say so
// clearly enough; nothing otherwise.
std::optional<DetectedMap> vote_map(std::span<const ObservedExit> observed,
    std::span<const MapExits> candidates, std::string_view current_map_id, std::string_view character);

// The candidates of the vote: one per map that is not a demo map, with its points of kind "exit"
// or "transit", in catalogue order.
std::vector<MapExits> candidate_maps(std::span<const model::MapPack> maps);

// ASCII upper case with the few other characters whose full upper-case mapping yields ASCII
// letters (dotless i, long s, the Latin ligatures) mapped too, so keyword tests see them.
std::string upper_case(std::string_view text);

}
