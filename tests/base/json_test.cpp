#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace json = base::json;

namespace {

struct Inner {
    bool flag = false;
    std::string name;

    static constexpr auto json_record()
    {
        using json::field;
        return json::record<Inner>("struct Inner", field("flag", &Inner::flag), field("name", &Inner::name));
    }
    bool operator==(const Inner&) const = default;
};

// A record without defaults: every key but the optional and the defaulted one is required.
struct Sample {
    std::uint32_t size = 0;
    std::int32_t offset = 0;
    double scale = 0.0;
    std::string label;
    std::optional<std::string> note;
    std::vector<Inner> items;
    std::map<std::string, Inner> named;
    std::uint64_t stamp = 7;

    static constexpr auto json_record()
    {
        using json::field;
        return json::record<Sample>("struct Sample", field("size", &Sample::size), field("offset", &Sample::offset),
                                    field("scale", &Sample::scale), field("label", &Sample::label),
                                    field("note", &Sample::note), field("items", &Sample::items),
                                    field("named", &Sample::named), field("stamp", &Sample::stamp).or_default())
            .positional();
    }
    bool operator==(const Sample&) const = default;
};

struct WithDefaults {
    std::uint32_t a = 0;
    std::string b;
    std::optional<std::string> c;

    static WithDefaults make() { return {5, "five", "c"}; }
    static constexpr auto json_record()
    {
        using json::field;
        return json::record<WithDefaults>("struct WithDefaults", field("a", &WithDefaults::a),
                                          field("b", &WithDefaults::b), field("c", &WithDefaults::c))
            .positional()
            .with_defaults(&WithDefaults::make);
    }
    bool operator==(const WithDefaults&) const = default;
};

struct Open {
    std::string id;
    json::Value extra;

    static constexpr auto json_record()
    {
        using json::field;
        return json::record<Open>("struct Open", field("id", &Open::id)).keep_unknown(&Open::extra);
    }
};

template <class T>
std::string text_error(std::string_view text)
{
    auto result = json::from_text<T>(text);
    return result ? std::string("<ok>") : result.error();
}

template <class T>
std::string value_error(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return "<no value: " + value.error() + ">";
    auto result = json::from_value<T>(*value);
    return result ? std::string("<ok>") : result.error();
}

constexpr std::string_view kSample = R"({"size":1,"offset":-2,"scale":0.5,"label":"x","note":null,"items":[],"named":{}})";

}

TEST(Json, ReadsADeclaredRecordFromTextAndValue)
{
    auto text = json::from_text<Sample>(kSample);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->size, 1u);
    EXPECT_EQ(text->offset, -2);
    EXPECT_EQ(text->stamp, 7u);
    EXPECT_FALSE(text->note);
    auto value = json::from_value<Sample>(*json::parse(kSample));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*text, *value);
}
