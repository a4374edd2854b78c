// Any bytes found in the loot folder, as the history file (a list of records) and as the draft
// waiting for review (one record): what reads is written back into text that reads as the same.

#include "loot_recognition/record.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto history = base::json::from_text<std::vector<loot_recognition::RaidLoot>>(text)) {
        std::string written = base::json::to_text(*history);
        auto back = base::json::from_text<std::vector<loot_recognition::RaidLoot>>(written);
        check(back && *back == *history);
    }
    if (auto draft = loot_recognition::RaidLoot::deserialize(text)) {
        std::string written = draft->serialize();
        auto back = loot_recognition::RaidLoot::deserialize(written);
        check(back && *back == *draft && back->serialize() == written);
    }
    if (auto item = loot_recognition::LootItem::deserialize(text)) {
        auto back = loot_recognition::LootItem::deserialize(item->serialize());
        check(back && *back == *item);
    }
    return 0;
}
