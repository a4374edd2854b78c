#pragma once

// What the screenshot analysis decides from the readings of one label, for the analysis and for
// tests that walk a screen their own way: the catalogue as the analysis keeps it, the comparison
// of a box's icon with an item's stored references and the choice of the reading that decides.

#include "loot_recognition/catalogue.h"
#include "loot_recognition/labels.h"
#include "loot_visual/loot_visual.h"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace loot_recognition {

// The built-in table and what is derived from it.
struct Catalogue {
    Records records;
    LabelIndex index;
    LabelIndex weapons;
    IdSet guns;
    IdSet wearables;
    IdSet magazines;
};

// Read once a process, as it never changes; null when the built-in table cannot be read.
const Catalogue* shared_catalogue();

struct IconComparison {
    bool has_icon = false;
    double distance = 1.0;
    double gradient = 1.0;
};

double gradient_dissimilarity(const loot_visual::IconSignature& a, const loot_visual::IconSignature& b);
// The box's signatures that show detail against the id's stored references: no icon when there
// are none of either.
IconComparison compare_icon(std::span<const loot_visual::IconSignature> detailed, const std::string& id);

struct LabelReading {
    std::string text;
    std::string normalised;
    MatchKind kind = MatchKind::Fuzzy;
    std::vector<std::string> accepted;
    unsigned support = 0;
    double best_icon = 1.0;
};

// The ids of a normalised reading that fit the box, and how the reading matched.
std::vector<std::string> kept_ids(const Catalogue& catalogue, const std::string& text, bool prefix,
    bool weapon, const LabelContext& context, MatchKind& kind);

using IconLookup = std::function<IconComparison(const std::string& id)>;
// The deciding reading of a label's three, or none when no reading qualifies; `has_icon` tells
// whether the box holds an icon and `icon` compares it with an id's references.
std::optional<LabelReading> decide_label(const Catalogue& catalogue,
    const std::array<std::string, 3>& readings, bool runs_to_edge, bool weapon, const LabelContext& context,
    double mark_score, bool has_icon, const IconLookup& icon);

}
