#include "loot_recognition/record.h"

namespace base::json {

void Codec<loot_recognition::LootItem>::write(Writer& w, const loot_recognition::LootItem& value)
{
    w.begin_object();
    w.key("item");
    w.string(value.item);
    w.key("count");
    w.number(std::uint64_t { value.count });
    w.key("price");
    if (value.price)
        w.number(*value.price);
    else
        w.null();
    w.key("priceAt");
    w.string(value.priceAt);
    w.key("confidence");
    w.number(value.confidence);
    w.key("text");
    w.string(value.text);
    w.key("confirmed");
    w.boolean(value.confirmed);
    if (!value.candidates.empty()) {
        w.key("candidates");
        w.begin_array();
        for (const auto& id : value.candidates)
            w.string(id);
        w.end_array();
    }
    w.key("firVerified");
    w.boolean(value.firVerified);
    w.end_object();
}

Value Codec<loot_recognition::LootItem>::to_value(const loot_recognition::LootItem& value)
{
    std::string text;
    Writer w(text);
    write(w, value);
    return Value::parse(text);
}

}

namespace loot_recognition {

Result<LootItem> LootItem::deserialize(std::string_view json)
{
    return base::json::from_text<LootItem>(json);
}

std::string LootItem::serialize() const { return base::json::to_text(*this); }

Result<RaidLoot> RaidLoot::deserialize(std::string_view json)
{
    return base::json::from_text<RaidLoot>(json);
}

std::string RaidLoot::serialize() const { return base::json::to_text(*this); }

void RaidLoot::serialize(std::string& out) const { base::json::write(out, *this); }

}
