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
        return json::record<Sample>("struct Sample", field("size", &Sample::size),
            field("offset", &Sample::offset), field("scale", &Sample::scale), field("label", &Sample::label),
            field("note", &Sample::note), field("items", &Sample::items), field("named", &Sample::named),
            field("stamp", &Sample::stamp).or_default())
            .positional();
    }
    bool operator==(const Sample&) const = default;
};

struct WithDefaults {
    std::uint32_t a = 0;
    std::string b;
    std::optional<std::string> c;

    static WithDefaults make() { return { 5, "five", "c" }; }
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

struct Sparse {
    std::optional<bool> shown;
    std::string id;
    std::optional<double> height;

    static constexpr auto json_record()
    {
        using json::field;
        return json::record<Sparse>("struct Sparse", field("shown", &Sparse::shown).omit_if_absent(),
            field("id", &Sparse::id), field("height", &Sparse::height));
    }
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

template <class T> std::string text_error(std::string_view text)
{
    auto result = json::from_text<T>(text);
    return result ? std::string("<ok>") : result.error();
}

template <class T> std::string value_error(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return "<no value: " + value.error() + ">";
    auto result = json::from_value<T>(*value);
    return result ? std::string("<ok>") : result.error();
}

constexpr std::string_view kSample
    = R"({"size":1,"offset":-2,"scale":0.5,"label":"x","note":null,"items":[],"named":{}})";

}

TEST(Json, ReadsADeclaredRecordFromTextAndValue)
{
    auto text = json::from_text<Sample>(kSample);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->size, 1u);
    EXPECT_EQ(text->offset, -2);
    EXPECT_EQ(text->stamp, 7u) << "a defaulted field keeps its initial value";
    EXPECT_FALSE(text->note);
    auto value = json::from_value<Sample>(*json::parse(kSample));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*text, *value);
}

struct ErrorCase {
    const char* why;
    const char* input;
    const char* text_error; // the text path
    const char* value_error; // the same input parsed to a value first
};

TEST(Json, RecordErrorsOnBothPaths)
{
    const ErrorCase cases[] = {
        { "a string where the record stands", R"("x")",
            R"(invalid type: string "x", expected struct Sample at line 1 column 3)",
            R"(invalid type: string "x", expected struct Sample)" },
        { "null where the record stands", "null",
            "invalid type: null, expected struct Sample at line 1 column 4",
            "invalid type: null, expected struct Sample" },
        { "an integer field takes no fraction", R"({"size":340.0})",
            "invalid type: floating point `340.0`, expected u32 at line 1 column 13",
            "invalid type: floating point `340.0`, expected u32" },
        { "nor an exponent", R"({"size":3.4e2})",
            "invalid type: floating point `340.0`, expected u32 at line 1 column 13",
            "invalid type: floating point `340.0`, expected u32" },
        { "negative zero is floating point", R"({"size":-0})",
            "invalid type: floating point `-0.0`, expected u32 at line 1 column 10",
            "invalid type: floating point `-0.0`, expected u32" },
        { "negative u32", R"({"size":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 10",
            "invalid value: integer `-1`, expected u32" },
        { "u32 overflow", R"({"size":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 18",
            "invalid value: integer `4294967296`, expected u32" },
        { "beyond u64 reads as floating point", R"({"size":18446744073709551616})",
            "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 28",
            "invalid type: floating point `18446744073709552000.0`, expected u32" },
        { "i32 overflow", R"({"offset":2147483648})",
            "invalid value: integer `2147483648`, expected i32 at line 1 column 20",
            "invalid value: integer `2147483648`, expected i32" },
        { "i32 underflow", R"({"offset":-2147483649})",
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 21",
            "invalid value: integer `-2147483649`, expected i32" },
        { "null for a required text", R"({"label":null})",
            "invalid type: null, expected a string at line 1 column 13",
            "invalid type: null, expected a string" },
        { "integer for a text", R"({"label":5})",
            "invalid type: integer `5`, expected a string at line 1 column 10",
            "invalid type: integer `5`, expected a string" },
        { "boolean for a text", R"({"label":true})",
            "invalid type: boolean `true`, expected a string at line 1 column 13",
            "invalid type: boolean `true`, expected a string" },
        { "array for a text", R"({"label":[]})",
            "invalid type: sequence, expected a string at line 1 column 10",
            "invalid type: sequence, expected a string" },
        { "object for a text", R"({"label":{}})", "invalid type: map, expected a string at line 1 column 10",
            "invalid type: map, expected a string" },
        { "string for a double", R"({"scale":"x"})",
            R"(invalid type: string "x", expected f64 at line 1 column 12)",
            R"(invalid type: string "x", expected f64)" },
        { "found strings are quoted with escapes", R"({"scale":"a\"\n"})",
            R"(invalid type: string "a\"\n", expected f64 at line 1 column 16)",
            R"(invalid type: string "a\"\n", expected f64)" },
        { "object for a list", R"({"items":{}})",
            "invalid type: map, expected a sequence at line 1 column 10",
            "invalid type: map, expected a sequence" },
        { "array for a map", R"({"named":[]})", "invalid type: sequence, expected a map at line 1 column 10",
            "invalid type: sequence, expected a map" },
        { "a nested record names itself", R"({"items":[5]})",
            "invalid type: integer `5`, expected struct Inner at line 1 column 11",
            "invalid type: integer `5`, expected struct Inner" },
        { "the first absent required key in declared order", "{}", "missing field `size` at line 1 column 2",
            "missing field `size`" },
        { "a short array", "[1]",
            "invalid length 1, expected struct Sample with 8 elements at line 1 column 3",
            "invalid length 1, expected struct Sample with 8 elements" },
        { "a long array", R"([1,-2,0.5,"x",null,[],{},3,4])", "trailing characters at line 1 column 28",
            "invalid length 9, expected fewer elements in array" },
        { "text reports the first bad key in the text, a value the first in byte order",
            R"({"size":-1,"label":5})", "invalid value: integer `-1`, expected u32 at line 1 column 10",
            "invalid type: integer `5`, expected a string" },
        { "keys match case-sensitively", R"({"Size":1})", "missing field `size` at line 1 column 10",
            "missing field `size`" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<Sample>(c.input), c.text_error) << c.why;
        EXPECT_EQ(value_error<Sample>(c.input), c.value_error) << c.why;
    }
}

TEST(Json, DuplicateKeysFailOnlyInText)
{
    constexpr const char* doubled
        = R"({"size":1,"size":2,"offset":0,"scale":0,"label":"","items":[],"named":{}})";
    EXPECT_EQ(text_error<Sample>(doubled), "duplicate field `size` at line 1 column 17");
    // The value keeps the last occurrence, so nothing is doubled any more.
    auto value = json::parse(doubled);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["size"], 2);
    EXPECT_EQ(value_error<Sample>(doubled), "<ok>");
}

TEST(Json, UnknownKeysAreSkippedButStillParsedInText)
{
    std::string base = R"({"size":1,"offset":0,"scale":0,"label":"","items":[],"named":{})";
    EXPECT_EQ(text_error<Sample>(base + R"(,"zzz":{"deep":[1,{"x":null}]}})"), "<ok>");
    EXPECT_EQ(text_error<Sample>(base + R"(,"zzz":[1,}})"), "expected value at line 1 column 74");
    std::string deep = std::string(129, '[') + std::string(129, ']');
    // The record itself is the first level.
    EXPECT_EQ(text_error<Sample>(base + R"(,"zzz":)" + deep + "}"),
        "recursion limit exceeded at line 1 column 198");
    // A value drops unknown keys unread, whatever they hold.
    json::Value value = *json::parse(base + "}");
    value["zzz"] = json::Value::array({ std::nan(""), json::Value::object() });
    EXPECT_TRUE(json::from_value<Sample>(value));
}

TEST(Json, PositionalFormReadsInDeclaredOrder)
{
    auto text = json::from_text<Sample>(
        R"([1,-2,0.5,"x","n",[{"flag":true,"name":"i"}],{"k":{"flag":false,"name":"m"}}])");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->label, "x");
    EXPECT_EQ(text->note, "n");
    EXPECT_EQ(text->items, (std::vector<Inner> { { true, "i" } }));
    EXPECT_EQ(text->named.at("k").name, "m");
    // Records without the option refuse arrays.
    EXPECT_EQ(text_error<Sample>(R"([1,-2,0.5,"x",null,[],{"k":[false,"m"]}])"),
        "invalid type: sequence, expected struct Inner at line 1 column 28");
}

TEST(Json, RecordsWithDefaults)
{
    struct Case {
        const char* why;
        const char* input;
        WithDefaults expected;
    };
    const Case cases[] = {
        { "an empty object is the default", "{}", { 5, "five", "c" } },
        { "an empty array is the default", "[]", { 5, "five", "c" } },
        { "a short array keeps the rest", "[1]", { 1, "five", "c" } },
        { "null means absent and takes no default", R"({"c":null})", { 5, "five", std::nullopt } },
        { "given keys win", R"({"b":"x","a":2})", { 2, "x", "c" } },
    };
    for (const auto& c : cases) {
        auto text = json::from_text<WithDefaults>(c.input);
        ASSERT_TRUE(text) << c.why << ": " << text.error();
        EXPECT_EQ(*text, c.expected) << c.why;
        auto value = json::from_value<WithDefaults>(*json::parse(c.input));
        ASSERT_TRUE(value) << c.why << ": " << value.error();
        EXPECT_EQ(*value, c.expected) << c.why;
    }
    EXPECT_EQ(text_error<WithDefaults>(R"([1,"x",null,4])"), "trailing characters at line 1 column 13");
    EXPECT_EQ(
        value_error<WithDefaults>(R"([1,"x",null,4])"), "invalid length 4, expected fewer elements in array");
}

TEST(Json, RecordThatKeepsUnknownKeysWritesThemBack)
{
    auto open = json::from_text<Open>(R"({"z":[1],"id":"a","b":{"y":2,"x":1}})");
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(json::to_text(*open), R"({"id":"a","b":{"x":1,"y":2},"z":[1]})");
    EXPECT_EQ(json::to_text(json::to_value(*open)), R"({"b":{"x":1,"y":2},"id":"a","z":[1]})");
}

TEST(Json, WritesRecordsInDeclaredOrderAndValuesInByteOrder)
{
    Sample sample { 3, -4, 260.0, "l\n\x01\xc3\xa9", std::nullopt, { { true, "i" } },
        { { "b", {} }, { "a", {} } }, 9 };
    constexpr std::string_view expected
        = R"({"size":3,"offset":-4,"scale":260.0,"label":"l\n\u0001é","note":null,"items":[{"flag":true,"name":"i"}],)"
          R"("named":{"a":{"flag":false,"name":""},"b":{"flag":false,"name":""}},"stamp":9})";
    EXPECT_EQ(json::to_text(sample), expected);
    EXPECT_EQ(json::to_text(json::to_value(sample)),
        R"({"items":[{"flag":true,"name":"i"}],"label":"l\n\u0001é","named":{"a":{"flag":false,"name":""},)"
        R"("b":{"flag":false,"name":""}},"note":null,"offset":-4,"scale":260.0,"size":3,"stamp":9})");

    auto back = json::from_text<Sample>(expected);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, sample);
    auto from_value = json::from_value<Sample>(json::to_value(sample));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, sample);
}

TEST(Json, OmittedKeysOfAbsentOptionals)
{
    EXPECT_EQ(json::to_text(Sparse { std::nullopt, "a", std::nullopt }), R"({"id":"a","height":null})");
    EXPECT_EQ(json::to_text(Sparse { false, "a", 1.0 }), R"({"shown":false,"id":"a","height":1.0})");
    EXPECT_EQ(json::to_text(json::to_value(Sparse { std::nullopt, "a", std::nullopt })),
        R"({"height":null,"id":"a"})");
}

TEST(Json, StringEscapes)
{
    const std::pair<std::string, std::string> cases[] = {
        { "plain", R"("plain")" },
        { "q\"b\\s/", R"("q\"b\\s/")" },
        { "\b\t\n\f\r", R"("\b\t\n\f\r")" },
        { std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"" },
        { "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"" },
    };
    for (const auto& [text, expected] : cases) {
        std::string out;
        json::write_string(out, text);
        EXPECT_EQ(out, expected);
        auto back = json::parse(out);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->get<std::string>(), text);
    }
}

TEST(Json, DoubleForms)
{
    const std::pair<double, const char*> cases[] = {
        { 260.0, "260.0" },
        { 5.0, "5.0" },
        { 0.96, "0.96" },
        { 0.1, "0.1" },
        { -1.5, "-1.5" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { 1e15, "1000000000000000.0" },
        { 1e16, "1e16" },
        { 1.5e16, "1.5e16" },
        { 123456789012345678.0, "1.2345678901234568e17" },
        { 1e300, "1e300" },
        { 0.00001, "0.00001" },
        { 1e-6, "1e-6" },
        { 1e-7, "1e-7" },
        { 1.5e-7, "1.5e-7" },
        { std::numeric_limits<double>::max(), "1.7976931348623157e308" },
        { std::numeric_limits<double>::denorm_min(), "5e-324" },
        // The longest texts a double takes.
        { -std::numeric_limits<double>::min(), "-2.2250738585072014e-308" },
        { -0.000012345678901234567, "-0.000012345678901234568" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
        { std::nan(""), "null" },
    };
    for (const auto& [number, expected] : cases) {
        std::string out;
        json::write_double(out, number);
        EXPECT_EQ(out, expected) << number;
    }
    EXPECT_EQ(json::to_value(std::numeric_limits<double>::infinity()), json::Value(nullptr));
}

TEST(Json, DoublesReadBackBitExact)
{
    std::mt19937_64 random(20260101);
    int checked = 0;
    for (int i = 0; i < 200000; ++i) {
        // Half raw bit patterns (every exponent), half ordinary magnitudes.
        double number = i % 2 ? std::bit_cast<double>(random())
                              : std::uniform_real_distribution<double>(-1e6, 1e6)(random);
        if (!std::isfinite(number))
            continue;
        std::string out;
        json::write_double(out, number);
        ASSERT_LE(out.size(), json::kDoubleRoom) << out;
        auto back = json::parse(out);
        ASSERT_TRUE(back) << out << ": " << back.error();
        ASSERT_TRUE(back->is_number_float()) << out << " keeps a fraction or an exponent";
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(number))
            << out;
        ++checked;
    }
    EXPECT_GT(checked, 150000);
}

TEST(Json, NumbersKeepTheirKind)
{
    struct Case {
        const char* text;
        json::Value::value_t kind;
    };
    const Case cases[] = {
        { "5", json::Value::value_t::number_unsigned },
        { "18446744073709551615", json::Value::value_t::number_unsigned },
        { "18446744073709551616", json::Value::value_t::number_float },
        { "-5", json::Value::value_t::number_integer },
        { "-9223372036854775808", json::Value::value_t::number_integer },
        { "-9223372036854775809", json::Value::value_t::number_float },
        { "-0", json::Value::value_t::number_float },
        { "5.0", json::Value::value_t::number_float },
        { "5e0", json::Value::value_t::number_float },
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error();
        EXPECT_EQ(value->type(), c.kind) << c.text;
    }
    EXPECT_EQ(
        json::parse("-9223372036854775808")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

TEST(Json, TextReaderBoundaries)
{
    struct Case {
        const char* why;
        std::string text;
        const char* error; // nullptr: reads
    };
    const Case cases[] = {
        { "128 levels of nesting", std::string(128, '[') + std::string(128, ']'), nullptr },
        { "129 levels", std::string(129, '[') + std::string(129, ']'),
            "recursion limit exceeded at line 1 column 129" },
        { "objects count as levels",
            std::string(64, '[') + "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}"
                + std::string(64, ']'),
            "recursion limit exceeded at line 1 column 133" },
        { "no infinity from text", "1e400", "number out of range at line 1 column 5" },
        { "nor a negative one", "[-1e400]", "number out of range at line 1 column 7" },
        { "a long mantissa still overflows",
            "179769313486231580793728971405303415079934132710037826936173778980444968"
            "29287667.0e300",
            "number out of range at line 1 column 86" },
        { "underflow is zero", "1e-400", nullptr },
        { "the largest double", "1.7976931348623157e308", nullptr },
        { "white space after the document", "{} \t\r\n", nullptr },
        { "anything else after it", "{} x", "trailing characters at line 1 column 4" },
        { "a second document", "1 2", "trailing characters at line 1 column 3" },
        { "empty input", "", "EOF while parsing a value at line 1 column 0" },
        { "lines are counted", "{\n\"a\":\n  tru}", "expected ident at line 3 column 6" },
        { "unterminated string", "\"abc", "EOF while parsing a string at line 1 column 4" },
        { "raw control character", "\"a\tb\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
        { "invalid UTF-8", "\"a\xff\"", "invalid unicode code point at line 1 column 3" },
        { "overlong UTF-8", "\"\xc0\x80\"", "invalid unicode code point at line 1 column 2" },
        { "UTF-8 surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2" },
        { "truncated UTF-8", "\"\xe2\x82\"", "invalid unicode code point at line 1 column 2" },
        { "escaped surrogate pair", "\"\\ud83d\\ude00\"", nullptr },
        { "lone low surrogate", "\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 8" },
        { "lone high surrogate", "\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8" },
        { "unknown escape", "\"\\x\"", "invalid escape at line 1 column 3" },
        { "leading zero", "01", "invalid number at line 1 column 2" },
        { "bare minus", "-", "invalid number at line 1 column 1" },
        { "fraction without digits", "1.", "invalid number at line 1 column 2" },
        { "trailing comma in array", "[1,]", "trailing comma at line 1 column 4" },
        { "trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8" },
        { "missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6" },
        { "non-string key", "{1:2}", "key must be a string at line 1 column 2" },
        { "missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4" },
        { "unclosed object", "{\"a\":1", "EOF while parsing an object at line 1 column 6" },
        { "unclosed array", "[1", "EOF while parsing a list at line 1 column 2" },
        { "single quotes", "'a'", "expected value at line 1 column 1" },
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.text);
        if (!c.error)
            EXPECT_TRUE(value) << c.why << ": " << value.error();
        else
            EXPECT_EQ(value ? std::string("<ok>") : value.error(), c.error) << c.why;
    }
    EXPECT_EQ(json::parse("\"\\ud83d\\ude00\\u00e9\"")->get<std::string>(), "\xf0\x9f\x98\x80\xc3\xa9");
    EXPECT_EQ(json::parse(R"("\"\\\/\b\f\n\r\t")")->get<std::string>(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(std::signbit(json::parse("-1e-400")->get<double>()), true);
    EXPECT_EQ(json::parse(R"({"a":1,"a":2})")->at("a"), 2) << "a value keeps the last of a doubled key";
}

TEST(Json, RecordNames)
{
    EXPECT_EQ(json::record_name<Sample>(), "struct Sample");
    EXPECT_EQ(json::record_name<Inner>(), "struct Inner");
}

TEST(Json, ABudgetedParseCountsArrayElementsAndObjectMembersAlike)
{
    struct Case {
        const char* why;
        const char* text;
        std::size_t budget;
        const char* error; // nullptr: the document reads
    };
    const Case cases[] = {
        { "a scalar costs nothing", "5", 0, nullptr },
        { "empty containers cost nothing", "[{},[]]", 2, nullptr },
        { "elements within the budget", "[1,2,3]", 3, nullptr },
        { "one element over", "[1,2,3,4]", 3, "too many elements in the document at line 1 column 7" },
        { "members within the budget", R"({"a":1,"b":2})", 2, nullptr },
        { "one member over", R"({"a":1,"b":2,"c":3})", 2,
            "too many elements in the document at line 1 column 17" },
        { "nested values count at every level", R"({"a":[1,{"b":2}]})", 3,
            "too many elements in the document at line 1 column 13" },
        { "a doubled key costs each time", R"({"a":1,"a":2})", 1,
            "too many elements in the document at line 1 column 11" },
        { "trailing text still fails", "[1] x", 5, "trailing characters at line 1 column 5" },
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.text, c.budget);
        if (!c.error) {
            ASSERT_TRUE(value) << c.why << ": " << value.error();
            EXPECT_EQ(*value, *json::parse(c.text)) << c.why;
        } else {
            EXPECT_EQ(value ? std::string("<ok>") : value.error(), c.error) << c.why;
        }
    }
}

TEST(Json, AListReadEntryByEntryDropsOnlyTheEntriesThatDoNotRead)
{
    struct Case {
        const char* why;
        const char* text;
        std::vector<std::string> kept; // names
        std::size_t dropped;
        const char* error; // nullptr: the list reads
    };
    const Case cases[] = {
        { "every entry reads", R"([{"flag":true,"name":"a"}, {"flag":false,"name":"b"}])", { "a", "b" }, 0,
            nullptr },
        { "a wrong type among good ones",
            R"([{"flag":true,"name":"a"},{"flag":"yes","name":"b"},{"flag":false,"name":"c"}])", { "a", "c" },
            1, nullptr },
        { "a key given twice", R"([{"flag":true,"name":"a","name":"b"},{"flag":false,"name":"c"}])", { "c" },
            1, nullptr },
        { "an entry of another kind", R"([5,{"flag":false,"name":"c"},"x"])", { "c" }, 2, nullptr },
        { "unknown members are passed over, not counted",
            R"([{"flag":true,"name":"a","x":[1,2,3]},{"flag":false,"name":"c"}])", { "a", "c" }, 0, nullptr },
        { "a syntax error anywhere fails the whole list", R"([{"flag":true,"name":"a"},{"flag":)", {}, 0,
            "EOF while parsing a value at line 1 column 34" },
        { "text after the list", R"([] x)", {}, 0, "trailing characters at line 1 column 4" },
        { "not a list", R"({"flag":true,"name":"a"})", {}, 0,
            "invalid type: map, expected a sequence at line 1 column 1" },
        { "more entries than allowed", "[1,2,3,4]", {}, 0,
            "too many elements in the document at line 1 column 7" },
    };
    for (const auto& c : cases) {
        auto read = json::entries_from_text<Inner>(c.text, 3, 2);
        if (c.error) {
            EXPECT_EQ(read ? std::string("<ok>") : read.error(), c.error) << c.why;
            continue;
        }
        ASSERT_TRUE(read) << c.why << ": " << read.error();
        std::vector<std::string> names;
        for (const auto& entry : read->kept)
            names.push_back(entry.name);
        EXPECT_EQ(names, c.kept) << c.why;
        EXPECT_EQ(read->dropped, c.dropped) << c.why;
        EXPECT_EQ(read->first_error.empty(), c.dropped == 0) << c.why;
    }
    auto read = json::entries_from_text<Inner>(R"([{"flag":true,"name":"a"},{"flag":1,"name":"b"}])", 3, 2);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first_error, "entry 2: invalid type: integer `1`, expected a boolean at line 1 column 9");

    // The element budget holds for all the entries together; an entry that would pass it is left
    // out, and a later one that fits in what is left is still read.
    using Names = std::vector<std::string>;
    auto lists = json::entries_from_text<Names>(R"([["a","b"],["c","d"],[],["e"]])", 10, 3);
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->kept, (std::vector<Names> { { "a", "b" }, {}, { "e" } }));
    EXPECT_EQ(lists->dropped, 1u);
}

TEST(Json, ABudgetedTypedReadCountsTheMembersOfMapsAndKeptValues)
{
    // A record's own members are fixed by its type and cost nothing; a map's and a kept value's are
    // as many as the text holds.
    EXPECT_TRUE((json::from_text<Inner>(R"({"flag":true,"name":"a"})", 0)));
    using Map = std::map<std::string, std::uint32_t>;
    EXPECT_TRUE((json::from_text<Map>(R"({"a":1,"b":2})", 2)));
    auto map = json::from_text<Map>(R"({"a":1,"b":2,"c":3})", 2);
    EXPECT_EQ(
        map ? std::string("<ok>") : map.error(), "too many elements in the document at line 1 column 17");
    EXPECT_TRUE((json::from_text<json::Value>(R"({"a":{"b":1}})", 2)));
    auto value = json::from_text<json::Value>(R"({"a":{"b":1,"c":2}})", 2);
    EXPECT_EQ(
        value ? std::string("<ok>") : value.error(), "too many elements in the document at line 1 column 16");
    auto nested = json::from_text<std::vector<Map>>(R"([{"a":1},{"b":2}])", 3);
    EXPECT_EQ(nested ? std::string("<ok>") : nested.error(),
        "too many elements in the document at line 1 column 14");
}
