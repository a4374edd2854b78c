#include "scanner/catalog.h"

#include <gtest/gtest.h>

namespace {

TEST(Catalog, BuiltInNamesTheDogTagAndComparesIdsByteForByte)
{
    EXPECT_EQ(scanner::catalog_name("customdogtags12345678910"), "Dogtag");
    EXPECT_EQ(scanner::catalog_name("5447a9cd4bdc2dbd208b4567"), "Colt M4A1 5.56x45 assault rifle");
    EXPECT_EQ(scanner::catalog_name("5447A9CD4BDC2DBD208B4567"), std::nullopt);
    EXPECT_EQ(scanner::catalog().size(), 5497u);
    EXPECT_EQ(scanner::largest_icon_extent(), 8u);
}

TEST(Catalog, ParseSkipsUnnamedElementsAndCountsMissingSizesAsOneCell)
{
    auto items = scanner::parse_catalogue(R"([
        {"id":"a","name":"Wide","width":5,"height":2},
        {"id":"b","name":"No width","height":3},
        {"id":"c","name":"Negative","width":-2,"height":1.5},
        {"id":"d"},
        {"name":"no id"},
        7,
        {"id":"a","name":"Second a"}])");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].slots[0], 5u);
    EXPECT_EQ(items[1].slots[0], 1u);
    EXPECT_EQ(items[1].slots[1], 3u);
    EXPECT_EQ(items[2].slots[0], 1u);
    EXPECT_EQ(items[2].slots[1], 1u);
    EXPECT_EQ(scanner::largest_extent(items), 5u);
}

TEST(Catalog, TextThatIsNoArrayGivesAnEmptyCatalogueOfExtentEight)
{
    for (const char* text : { "", "{}", "[1,", "\"x\"" }) {
        auto items = scanner::parse_catalogue(text);
        EXPECT_TRUE(items.empty()) << text;
        EXPECT_EQ(scanner::largest_extent(items), 8u) << text;
    }
}

}
