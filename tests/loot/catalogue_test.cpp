#include "loot_recognition/catalogue.h"
#include "loot_recognition/labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

class BuiltInCatalogue : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto read = loot_recognition::read_catalogue();
        ASSERT_TRUE(read) << read.error();
        records = new loot_recognition::Records(std::move(*read));
        index = new loot_recognition::LabelIndex(loot_recognition::build_label_index(*records));
        guns = new loot_recognition::IdSet(loot_recognition::gun_ids(*records));
        wearables = new loot_recognition::IdSet(loot_recognition::wearable_ids(*records));
        weapons = new loot_recognition::LabelIndex(loot_recognition::weapon_index(*index, *guns));
    }
    static inline loot_recognition::Records* records = nullptr;
    static inline loot_recognition::LabelIndex* index = nullptr;
    static inline loot_recognition::LabelIndex* weapons = nullptr;
    static inline loot_recognition::IdSet* guns = nullptr;
    static inline loot_recognition::IdSet* wearables = nullptr;

    static std::set<std::string> keys_of(
        const std::vector<loot_recognition::LabelEntry>& entries, const loot_recognition::LabelIndex& from)
    {
        std::set<std::string> keys;
        for (const auto& [key, list] : from)
            for (const auto& entry : entries)
                if (std::find(list.begin(), list.end(), entry) != list.end())
                    keys.insert(key);
        return keys;
    }
};

TEST(LootCatalogue, NormalisesLabels)
{
    EXPECT_EQ(loot_recognition::normalize_label("AK-74N"), "ak74n");
    EXPECT_EQ(loot_recognition::normalize_label("5.56x45mm M855"), "556x45mmm855");
    EXPECT_EQ(loot_recognition::normalize_label("Mk-18 Mj\xc3\xb6lnir"), "mk18mjlnir");
    EXPECT_EQ(loot_recognition::normalize_label("\xd0\xa2-1"), "1");
}

TEST(LootCatalogue, DamagedMembersFail)
{
    const std::uint8_t garbage[] = { 1, 2, 3 };
    EXPECT_EQ(loot_recognition::read_catalogue(garbage).error(), "loot.failed");
}

TEST_F(BuiltInCatalogue, KeepsTheRecordsThatRecognitionNames)
{
    for (const char* id :
        { "57e26fc7245977162a14b800", "57e26ea924597715ca604a09", "5448c12b4bdc2d02308b456f",
            "5449016a4bdc2d6f028b456f", "5448be9a4bdc2dfd2f8b456a", "customdogtags12345678910" })
        EXPECT_NE(loot_recognition::find_item(*records, id), nullptr) << id;
    EXPECT_EQ(loot_recognition::item_stack_limit(
                  *loot_recognition::find_item(*records, "5449016a4bdc2d6f028b456f")),
        99'999U);
    const auto& grenade = *loot_recognition::find_item(*records, "5448be9a4bdc2dfd2f8b456a");
    EXPECT_TRUE(loot_recognition::is_ammo(grenade));
    EXPECT_EQ(loot_recognition::item_stack_limit(grenade), 1U);
    EXPECT_TRUE(loot_recognition::magazine_ids(*records).contains("5448c12b4bdc2d02308b456f"));
    EXPECT_TRUE(guns->contains("5447a9cd4bdc2dbd208b4567"));
    EXPECT_FALSE(wearables->contains("5447a9cd4bdc2dbd208b4567")) << "guns are not in the wearable set";
    EXPECT_TRUE(wearables->contains("57e26fc7245977162a14b800"));
}

TEST_F(BuiltInCatalogue, IndexEntries)
{
    // A preset gives no key of its own but adds its size to its gun.
    const auto& shotgun = index->at("mp133");
    std::set<std::pair<std::uint64_t, std::uint64_t>> sizes;
    for (const auto& entry : shotgun)
        sizes.insert({ entry.width, entry.height });
    EXPECT_TRUE(sizes.contains({ 3, 1 }));
    EXPECT_TRUE(sizes.contains({ 5, 1 }));
    for (const auto& [key, entries] : *index)
        for (const auto& entry : entries)
            ASSERT_NE(entry.id, "customdogtags12345678910") << "the dog tag is an item set: " << key;
    EXPECT_EQ(index->at("a2607").size(), 2U);
    EXPECT_EQ(weapons->count("a2607"), 0U);
    EXPECT_GE(weapons->at("m4a1").size(), 1U);
}

TEST_F(BuiltInCatalogue, LookupTable)
{
    struct Case {
        const char* reason;
        const char* text;
        bool prefix;
        loot_recognition::MatchKind kind;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        { "an exact key wins even with prefix mode", "m4a1", true, loot_recognition::MatchKind::Exact,
            { "m4a1" } },
        { "four characters that are no key give nothing", "m4ai", true, loot_recognition::MatchKind::Fuzzy,
            {} },
        { "one extra character", "ak74nx", false, loot_recognition::MatchKind::Fuzzy, { "ak74n" } },
        { "one replaced character", "corrugatedhoze", false, loot_recognition::MatchKind::Fuzzy,
            { "corrugatedhose" } },
        { "key l read as 1", "roub1es", false, loot_recognition::MatchKind::Fuzzy, { "roubles" } },
        { "key 1 read as i, digits differ", "m855ai", false, loot_recognition::MatchKind::Fuzzy,
            { "m855a1" } },
        { "key s read as 5 is no listed pair", "rouble5", false, loot_recognition::MatchKind::Fuzzy, {} },
        { "rn folds to m", "factoryernergencyexitkey", false, loot_recognition::MatchKind::Fuzzy,
            { "factoryemergencyexitkey" } },
    };
    for (const auto& c : cases) {
        auto [entries, kind] = loot_recognition::lookup_label(*index, c.text, c.prefix);
        EXPECT_EQ(kind, c.kind) << c.reason;
        auto keys = keys_of(entries, *index);
        for (const auto& key : c.keys)
            EXPECT_TRUE(keys.contains(key)) << c.reason;
        if (c.keys.empty()) {
            EXPECT_TRUE(entries.empty()) << c.reason;
        }
    }
}

TEST_F(BuiltInCatalogue, GlockPrefixAndFuzzy)
{
    auto [prefixed, kind] = loot_recognition::lookup_label(*index, "glock", true);
    EXPECT_EQ(kind, loot_recognition::MatchKind::Prefix);
    auto keys = keys_of(prefixed, *index);
    for (const char* key : { "glock17", "glock18c" })
        EXPECT_TRUE(keys.contains(key)) << key;
    auto [fuzzy, fuzzy_kind] = loot_recognition::lookup_label(*index, "glock", false);
    EXPECT_EQ(fuzzy_kind, loot_recognition::MatchKind::Fuzzy);
    auto fuzzy_keys = keys_of(fuzzy, *index);
    EXPECT_TRUE(fuzzy_keys.contains("clock") || fuzzy_keys.contains("glok"));
    EXPECT_FALSE(fuzzy_keys.contains("glock17"));
}

TEST(LootCatalogue, FitsContextAndKnifePair)
{
    loot_recognition::IdSet guns { "gun" }, wearables { "vest" };
    struct Case {
        const char* reason;
        loot_recognition::LabelEntry entry;
        loot_recognition::LabelContext context;
        bool fits;
    };
    const Case cases[] = {
        { "a 2 x 1 item lies turned in a 1 x 2 box", { "x", 2, 1 }, { false, false, 1, 2 }, true },
        { "the same item in a 2 x 2 box", { "x", 2, 1 }, { false, false, 2, 2 }, false },
        { "a weapon slot keeps guns whatever their size", { "gun", 1, 1 }, { true, true, 5, 2 }, true },
        { "a weapon slot refuses wearables", { "vest", 5, 2 }, { true, true, 5, 2 }, false },
        { "another slot keeps wearables", { "vest", 3, 3 }, { true, false, 2, 2 }, true },
        { "another slot refuses guns", { "gun", 2, 2 }, { true, false, 2, 2 }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(loot_recognition::fits_context(c.entry, c.context, guns, wearables), c.fits) << c.reason;

    const std::string a { loot_recognition::kKnife95Kh18 }, b { loot_recognition::kKnifeDamascus };
    EXPECT_EQ(loot_recognition::resolve_knife_pair(std::nullopt, std::vector { a, b }), a);
    EXPECT_EQ(loot_recognition::resolve_knife_pair(std::nullopt, std::vector { b, a }), a);
    EXPECT_EQ(loot_recognition::resolve_knife_pair(std::nullopt, std::vector { b, std::string("other") }),
        std::nullopt);
    EXPECT_EQ(loot_recognition::resolve_knife_pair(std::nullopt, std::vector { a, b, std::string("other") }),
        std::nullopt);
    EXPECT_EQ(loot_recognition::resolve_knife_pair(b, std::vector { a, b }), b)
        << "a choice already made stands";
}

}
