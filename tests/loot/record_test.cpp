#include "loot_recognition/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr std::string_view kItem
    = R"({"item":"5449016a4bdc2d6f028b456f","count":3,"price":12.5,"priceAt":"2026-01-01","confidence":0.9,"text":"RUB","confirmed":true,"firVerified":true})";

std::string record_with(std::string_view items, std::string_view extra = "")
{
    return std::string(R"({"analysisVersion":10,"id":"a","at":5,"mode":"pve","filename":"s.png","items":)")
        + std::string(items) + R"(,"expenses":0.0,"cropRight":0.62)" + std::string(extra) + "}";
}

TEST(LootRecord, WritesKeysInOrderAndLeavesOutEmptyCandidates)
{
    loot_recognition::RaidLoot record { 10, "id-1", 1700, "regular", "shot.png", {}, 12.0, 0.5 };
    loot_recognition::LootItem item { "abc", 2, std::nullopt, "", 0.78, "Text \"q\"", false, {}, true };
    record.items.push_back(item);
    item.candidates = { "x", "y" };
    item.price = 3.0;
    record.items.push_back(item);
    EXPECT_EQ(record.serialize(),
        R"({"analysisVersion":10,"id":"id-1","at":1700,"mode":"regular","filename":"shot.png","items":[)"
        R"({"item":"abc","count":2,"price":null,"priceAt":"","confidence":0.78,"text":"Text \"q\"","confirmed":false,"firVerified":true},)"
        R"({"item":"abc","count":2,"price":3.0,"priceAt":"","confidence":0.78,"text":"Text \"q\"","confirmed":false,"candidates":["x","y"],"firVerified":true}],)"
        R"("expenses":12.0,"cropRight":0.5})");
    auto back = loot_recognition::RaidLoot::deserialize(record.serialize());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);
}

TEST(LootRecord, WritesNonFiniteNumbersAsNull)
{
    loot_recognition::LootItem item;
    item.price = std::numeric_limits<double>::infinity();
    item.confidence = std::numeric_limits<double>::quiet_NaN();
    std::string text = item.serialize();
    EXPECT_NE(text.find(R"("price":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("confidence":null)"), std::string::npos) << text;
    // And a reader refuses the null confidence rather than inventing a value.
    EXPECT_FALSE(loot_recognition::LootItem::deserialize(text));
}

struct ItemCase {
    const char* reason;
    std::string json;
    bool readable;
};

TEST(LootRecord, ItemReadingTable)
{
    const std::string base
        = R"("item":"a","count":1,"priceAt":"","confidence":0.5,"text":"t","confirmed":true)";
    const ItemCase cases[] = {
        { "all keys", std::string(kItem), true },
        { "price, candidates and firVerified are optional", "{" + base + "}", true },
        { "price may be null", "{" + base + R"(,"price":null})", true },
        { "unknown keys are skipped whatever their value", "{" + base + R"(,"extra":{"deep":[1,2]}})", true },
        { "a key given twice is an error", "{" + base + R"(,"text":"again"})", false },
        { "count of -1 does not fit",
            R"({"item":"a","count":-1,"priceAt":"","confidence":0.5,"text":"t","confirmed":true})", false },
        { "count of 2^32 does not fit",
            R"({"item":"a","count":4294967296,"priceAt":"","confidence":0.5,"text":"t","confirmed":true})",
            false },
        { "count of 2^32-1 fits",
            R"({"item":"a","count":4294967295,"priceAt":"","confidence":0.5,"text":"t","confirmed":true})",
            true },
        { "a missing required key",
            R"({"item":"a","count":1,"priceAt":"","confidence":0.5,"confirmed":true})", false },
        { "text must be text",
            R"({"item":1,"count":1,"priceAt":"","confidence":0.5,"text":"t","confirmed":true})", false },
        { "candidates must be strings", "{" + base + R"(,"candidates":[1]})", false },
        { "the nine values as an array", R"(["a",1,null,"",0.5,"t",true,[],true])", true },
    };
    for (const auto& c : cases) {
        auto read = loot_recognition::LootItem::deserialize(c.json);
        EXPECT_EQ(bool(read), c.readable) << c.reason << (read ? "" : ": " + read.error());
    }
}

TEST(LootRecord, ItemDefaults)
{
    auto read = loot_recognition::LootItem::deserialize(
        R"({"item":"a","count":1,"price":null,"priceAt":"","confidence":0.5,"text":"t","confirmed":true})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->firVerified);
    EXPECT_FALSE(read->price);
    EXPECT_TRUE(read->candidates.empty());
}

TEST(LootRecord, RecordReadingTable)
{
    const ItemCase cases[] = {
        { "a full record", record_with(std::string("[") + std::string(kItem) + "]"), true },
        { "no expenses is unreadable", R"({"id":"a","at":5,"mode":"pve","filename":"s.png","items":[]})",
            false },
        { "a bad item rejects the whole record", record_with(R"([{"item":"a"}])"), false },
        { "at must be a non-negative integer",
            R"({"id":"a","at":-5,"mode":"m","filename":"f","items":[],"expenses":0})", false },
        { "null expenses is refused",
            R"({"id":"a","at":5,"mode":"m","filename":"f","items":[],"expenses":null})", false },
        { "analysisVersion beyond 32 bits",
            R"({"analysisVersion":4294967296,"id":"a","at":5,"mode":"m","filename":"f","items":[],"expenses":0})",
            false },
        { "a key twice", record_with("[]", R"(,"mode":"regular")"), false },
        { "an unknown key", record_with("[]", R"(,"note":[null])"), true },
        { "the eight values as an array", R"([10,"a",5,"m","f",[],1.5,0.62])", true },
    };
    for (const auto& c : cases) {
        auto read = loot_recognition::RaidLoot::deserialize(c.json);
        EXPECT_EQ(bool(read), c.readable) << c.reason << (read ? "" : ": " + read.error());
    }
}

TEST(LootRecord, RecordDefaults)
{
    auto read = loot_recognition::RaidLoot::deserialize(
        R"({"id":"a","at":5,"mode":"m","filename":"f","items":[],"expenses":2})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->analysisVersion, 0U);
    EXPECT_DOUBLE_EQ(read->cropRight, 0.55);
    EXPECT_DOUBLE_EQ(read->expenses, 2.0);
}

TEST(LootRecord, ReaderNamesTheRecord)
{
    auto read = loot_recognition::RaidLoot::deserialize("[1]");
    ASSERT_FALSE(read);
    auto item = loot_recognition::LootItem::deserialize("5");
    ASSERT_FALSE(item);
    EXPECT_NE(item.error().find("struct LootItem"), std::string::npos) << item.error();
}

}
