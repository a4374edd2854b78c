#pragma once

// The scanner's built-in list of the game's items with their inventory sizes; it names the items
// the scan engine identifies and fixes the size of the crop the engine receives.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scanner {

struct CatalogItem {
    std::string id;
    std::string name;
    // Width and height in inventory cells.
    std::uint32_t slots[2] = { 1, 1 };
};

// The built-in catalogue in its stored order, parsed on first use.
std::span<const CatalogItem> catalog();

// The name of the first entry whose id equals `id` byte for byte.
std::optional<std::string> catalog_name(std::string_view id);

// The largest width or height over all entries; 8 for an empty catalogue.
std::uint32_t largest_icon_extent();

// The parse of a catalogue text, as catalog() does it: elements without a text "id" and "name" are
// skipped, a missing or unusable size counts as 1, text that is no JSON array gives no entries.
std::vector<CatalogItem> parse_catalogue(std::string_view text);
std::uint32_t largest_extent(std::span<const CatalogItem> items);

}
