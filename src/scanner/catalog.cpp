#include "scanner/catalog.h"

#include "base/embedded.h"
#include "base/json.h"

#include <algorithm>
#include <limits>

TB_DECLARE_EMBEDDED(tb_scanner_items_json);

namespace scanner {

namespace {

    std::uint32_t cells(const base::json::Value& item, const char* key)
    {
        auto found = item.find(key);
        if (found == item.end() || !found->is_number_unsigned())
            return 1;
        auto value = found->get<std::uint64_t>();
        return value > std::numeric_limits<std::uint32_t>::max() ? 1 : static_cast<std::uint32_t>(value);
    }

}

std::vector<CatalogItem> parse_catalogue(std::string_view text)
{
    std::vector<CatalogItem> items;
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_array())
        return items;
    for (const auto& element : *parsed) {
        if (!element.is_object())
            continue;
        auto id = element.find("id");
        auto name = element.find("name");
        if (id == element.end() || !id->is_string() || name == element.end() || !name->is_string())
            continue;
        items.push_back(CatalogItem { id->get<std::string>(), name->get<std::string>(),
            { cells(element, "width"), cells(element, "height") } });
    }
    return items;
}

std::uint32_t largest_extent(std::span<const CatalogItem> items)
{
    if (items.empty())
        return 8;
    std::uint32_t largest = 0;
    for (const auto& item : items)
        largest = std::max({ largest, item.slots[0], item.slots[1] });
    return largest;
}

std::span<const CatalogItem> catalog()
{
    // Never destroyed: a recognition thread may still name its result while the program ends.
    static const auto* items = new std::vector<CatalogItem>(
        parse_catalogue(base::embedded_text(tb_scanner_items_json, tb_scanner_items_json_size)));
    return *items;
}

std::optional<std::string> catalog_name(std::string_view id)
{
    for (const auto& item : catalog()) {
        if (item.id == id)
            return item.name;
    }
    return std::nullopt;
}

std::uint32_t largest_icon_extent()
{
    static const std::uint32_t extent = largest_extent(catalog());
    return extent;
}

}
