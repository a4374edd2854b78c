#pragma once

// The loot record: one analysed end-of-raid screenshot and the items recognised in it, in the JSON
// form shared by the history file, the draft file, the loot snapshot and the commit command.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loot_recognition {

// The version every record made or re-made by this analysis carries; older drafts are stale.
inline constexpr std::uint32_t kAnalysisVersion = 10;

struct LootItem {
    std::string item;
    std::uint32_t count = 1;
    std::optional<double> price;
    std::string priceAt;
    double confidence = 0.0;
    std::string text;
    bool confirmed = false;
    std::vector<std::string> candidates;
    bool firVerified = true;

    static Result<LootItem> deserialize(std::string_view json);
    std::string serialize() const;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<LootItem>("struct LootItem", field("item", &LootItem::item),
            field("count", &LootItem::count), field("price", &LootItem::price).or_default(),
            field("priceAt", &LootItem::priceAt), field("confidence", &LootItem::confidence),
            field("text", &LootItem::text), field("confirmed", &LootItem::confirmed),
            field("candidates", &LootItem::candidates).or_default(),
            field("firVerified", &LootItem::firVerified).or_default())
            .positional();
    }

    bool operator==(const LootItem&) const = default;
};

}

namespace base::json {

// An item leaves out "candidates" while the list is empty; everything else is the declared record.
template <> struct Codec<loot_recognition::LootItem> {
    static Result<void> read(Input& in, loot_recognition::LootItem& out)
    {
        return detail::read_record(in, out);
    }
    static void write(Writer& w, const loot_recognition::LootItem& value);
    static Value to_value(const loot_recognition::LootItem& value);
};

}

namespace loot_recognition {

struct RaidLoot {
    std::uint32_t analysisVersion = 0;
    std::string id;
    std::uint64_t at = 0;
    std::string mode;
    std::string filename;
    std::vector<LootItem> items;
    double expenses = 0.0;
    double cropRight = 0.55;

    static Result<RaidLoot> deserialize(std::string_view json);
    std::string serialize() const;
    void serialize(std::string& out) const;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<RaidLoot>("struct RaidLoot",
            field("analysisVersion", &RaidLoot::analysisVersion).or_default(), field("id", &RaidLoot::id),
            field("at", &RaidLoot::at), field("mode", &RaidLoot::mode),
            field("filename", &RaidLoot::filename), field("items", &RaidLoot::items),
            field("expenses", &RaidLoot::expenses), field("cropRight", &RaidLoot::cropRight).or_default())
            .positional();
    }

    bool operator==(const RaidLoot&) const = default;
};

}
