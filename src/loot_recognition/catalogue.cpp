#include "loot_recognition/catalogue.h"

#include "base/embedded.h"
#include "base/encoding.h"
#include "base/gzip.h"

#include <algorithm>

TB_DECLARE_EMBEDDED(loot_items_json_gz);

namespace loot_recognition {

namespace {

    const std::string kCatalogueFailed = "loot.failed";

    bool has_type(const base::json::Value& record, std::string_view type)
    {
        auto types = record.find("types");
        if (types == record.end() || !types->is_array())
            return false;
        return std::any_of(types->begin(), types->end(), [&](const base::json::Value& t) {
            return t.is_string() && t.get_ref<const std::string&>() == type;
        });
    }

    const std::string* text_of(const base::json::Value& record, const char* key)
    {
        auto found = record.find(key);
        if (found == record.end() || !found->is_string())
            return nullptr;
        return &found->get_ref<const std::string&>();
    }

    std::uint64_t cells(const base::json::Value& record, const char* key)
    {
        auto found = record.find(key);
        if (found == record.end() || !found->is_number_unsigned())
            return 1;
        return found->get<std::uint64_t>();
    }

    bool non_negative_integer(const base::json::Value& value)
    {
        return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    }

}

Result<Records> read_catalogue()
{
    return read_catalogue(base::embedded_bytes(loot_items_json_gz, loot_items_json_gz_size));
}

Result<Records> read_catalogue(std::span<const std::uint8_t> gzip_member)
{
    auto inflated = base::inflate_gzip(gzip_member);
    if (!inflated)
        return std::unexpected(kCatalogueFailed);
    std::string_view text(reinterpret_cast<const char*>(inflated->data()), inflated->size());
    if (!base::check_utf8(text))
        return std::unexpected(kCatalogueFailed);
    auto parsed = base::json::Value::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return std::unexpected(kCatalogueFailed);
    Records records;
    records.reserve(parsed.size());
    for (auto& record : parsed)
        records.push_back(std::move(record));
    return records;
}

std::string normalize_label(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z')
            out.push_back(char(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out.push_back(c);
    }
    return out;
}

LabelIndex build_label_index(const Records& records)
{
    std::unordered_map<std::string_view, const base::json::Value*> by_name;
    for (const auto& record : records)
        if (const std::string* name = text_of(record, "name"))
            by_name.try_emplace(*name, &record);
    LabelIndex index;
    for (const auto& record : records) {
        const std::string* id = text_of(record, "id");
        if (!id || has_type(record, "preset"))
            continue;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes { { cells(record, "width"),
            cells(record, "height") } };
        const std::string* name = text_of(record, "name");
        if (has_type(record, "gun")) {
            // The assembled weapon often takes more cells than the bare gun.
            auto preset = by_name.find((name ? *name : std::string()) + " Default");
            if (preset != by_name.end())
                sizes.emplace_back(cells(*preset->second, "width"), cells(*preset->second, "height"));
        }
        const std::string* short_name = text_of(record, "shortName");
        for (const std::string* text : { short_name, name }) {
            std::string key = normalize_label(text ? *text : std::string());
            if (key.size() < 2)
                continue;
            auto& entries = index[key];
            for (auto [width, height] : sizes) {
                LabelEntry entry { *id, width, height };
                if (std::find(entries.begin(), entries.end(), entry) == entries.end())
                    entries.push_back(std::move(entry));
            }
        }
    }
    return index;
}

LabelIndex weapon_index(const LabelIndex& index, const IdSet& guns)
{
    LabelIndex out;
    for (const auto& [key, entries] : index) {
        std::vector<LabelEntry> kept;
        for (const auto& entry : entries)
            if (guns.contains(entry.id))
                kept.push_back(entry);
        if (!kept.empty())
            out.emplace(key, std::move(kept));
    }
    return out;
}

IdSet gun_ids(const Records& records)
{
    IdSet out;
    for (const auto& record : records)
        if (const std::string* id = text_of(record, "id"); id && has_type(record, "gun"))
            out.insert(*id);
    return out;
}

IdSet wearable_ids(const Records& records)
{
    IdSet out;
    for (const auto& record : records)
        if (const std::string* id = text_of(record, "id");
            id && has_type(record, "wearable") && !has_type(record, "gun"))
            out.insert(*id);
    return out;
}

IdSet magazine_ids(const Records& records)
{
    IdSet out;
    for (const auto& record : records) {
        const std::string* id = text_of(record, "id");
        auto capacity = record.find("capacity");
        if (id && capacity != record.end() && non_negative_integer(*capacity))
            out.insert(*id);
    }
    return out;
}

const base::json::Value* find_item(const Records& records, std::string_view id)
{
    for (const auto& record : records)
        if (const std::string* own = text_of(record, "id"); own && *own == id)
            return &record;
    return nullptr;
}

bool is_ammo(const base::json::Value& record) { return has_type(record, "ammo"); }

std::uint32_t item_stack_limit(const base::json::Value& record)
{
    auto found = record.find("stackMaxSize");
    if (found == record.end() || !non_negative_integer(*found))
        return 1;
    return std::uint32_t(std::min<std::uint64_t>(found->get<std::uint64_t>(), 99'999));
}

bool fits_context(
    const LabelEntry& entry, const LabelContext& context, const IdSet& guns, const IdSet& wearables)
{
    if (context.slot)
        return context.weapon_slot ? guns.contains(entry.id) : wearables.contains(entry.id);
    return (entry.width == context.columns && entry.height == context.rows)
        || (entry.width == context.rows && entry.height == context.columns);
}

bool any_magazine(std::span<const std::string> ids, const IdSet& magazines)
{
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return magazines.contains(id); });
}

std::optional<std::string> resolve_knife_pair(
    const std::optional<std::string>& chosen, std::span<const std::string> candidates)
{
    if (chosen || candidates.size() != 2)
        return chosen;
    bool pair = (candidates[0] == kKnife95Kh18 && candidates[1] == kKnifeDamascus)
        || (candidates[0] == kKnifeDamascus && candidates[1] == kKnife95Kh18);
    return pair ? std::optional<std::string>(kKnife95Kh18) : chosen;
}

}
