#pragma once

// The built-in loot item catalogue, the label index built from it and the item-class sets.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace loot_recognition {

struct LabelEntry {
    std::string id;
    std::uint64_t width = 1;
    std::uint64_t height = 1;

    bool operator==(const LabelEntry&) const = default;
};

// Normalised label text to the entries it may name, in the order they were added.
using LabelIndex = std::unordered_map<std::string, std::vector<LabelEntry>>;
using IdSet = std::unordered_set<std::string>;
using Records = std::vector<base::json::Value>;

inline constexpr std::string_view kKnife95Kh18 = "57e26fc7245977162a14b800";
inline constexpr std::string_view kKnifeDamascus = "57e26ea924597715ca604a09";

// The built-in table's records, or "loot.failed".
Result<Records> read_catalogue();
// The same from a gzip member (tests hand in damaged ones).
Result<Records> read_catalogue(std::span<const std::uint8_t> gzip_member);

// ASCII letters and digits only, letters in lower case.
std::string normalize_label(std::string_view text);

LabelIndex build_label_index(const Records& records);
LabelIndex weapon_index(const LabelIndex& index, const IdSet& guns);
IdSet gun_ids(const Records& records);
IdSet wearable_ids(const Records& records);
IdSet magazine_ids(const Records& records);

const base::json::Value* find_item(const Records& records, std::string_view id);
bool is_ammo(const base::json::Value& record);
std::uint32_t item_stack_limit(const base::json::Value& record);

// Where a label was found: in an equipment slot (a weapon slot or another) or on the grid, with the
// box's footprint in cells.
struct LabelContext {
    bool slot = false;
    bool weapon_slot = false;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
};

bool fits_context(
    const LabelEntry& entry, const LabelContext& context, const IdSet& guns, const IdSet& wearables);
bool any_magazine(std::span<const std::string> ids, const IdSet& magazines);
// The two look-alike knives cannot be told apart on screen; with no choice made, the 95Kh18 stands.
std::optional<std::string> resolve_knife_pair(
    const std::optional<std::string>& chosen, std::span<const std::string> candidates);

}
