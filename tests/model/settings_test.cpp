#include "model/settings.h"

#include "client_config/client_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace json = base::json;
using model::Settings;

namespace {

// The default document as the settings writer lays it out.
constexpr std::string_view kDefaultDocument
    = R"({"onboardingVersion":0,"notifications":{"joinRequests":true,"chatMessages":true,"sound":true},)"
      R"("folder":"","mapId":"customs","captureKey":"PrintScreen","captureKeyLabel":"","lootKey":"",)"
      R"("lootKeyLabel":"","pauseKey":"F9","pauseKeyLabel":"","captureMode":"automatic","overlayDisplay":"hidden",)"
      R"("overlayMonitor":"","overlayX":-1,"overlayY":-1,"intervalSeconds":5.0,"language":"en","character":"pmc",)"
      R"("cleanup":true,"size":340,"opacity":0.96,"zoomMeters":260.0,"autoZoom":true,"autoExtract":true,)"
      R"("showLabels":true,"showExits":true,"showTeam":true,)"
      R"("routeStyle":{"color":"#d9bf7f","width":2.0,"dash":6.0,"speed":24.0,"animated":true},)"
      R"("selectedExit":null,"floor":null,"gameMode":"regular","navigationMode":"exit",)"
      R"("quests":{"amounts":{},"locations":{},"hiddenShared":[],"route":null,"logSync":false,"sources":{},)"
      R"("activeByMode":{},"active":[],"shared":[],"completed":[],"trackedObjective":null,"trackedLocation":null},)"
      R"("markerStyles":{},"pins":[],"selectedPin":null,"selectedLocation":null})";

std::string text_of(const Settings& settings)
{
    std::string out;
    Settings::serialize(settings, out);
    return out;
}

std::string text_error(std::string_view text)
{
    auto result = Settings::from_text(text);
    return result ? std::string("<ok>") : result.error();
}

std::string value_error(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return "<no value: " + value.error() + ">";
    auto result = Settings::from_value(*value);
    return result ? std::string("<ok>") : result.error();
}

json::Value shipped_defaults() { return client_config::load().defaults; }

}

TEST(SettingsDefault, IsTheGoldenDocument)
{
    EXPECT_EQ(text_of(Settings::make_default()), kDefaultDocument);
    EXPECT_EQ(Settings::make_default(), Settings {}) << "the shipped values and the fallbacks agree";
}

TEST(SettingsDefault, WithoutUsableDefaultsEveryFieldFallsBack)
{
    for (const char* defaults : { "null", "[]", "\"defaults\"", "{}", "5" })
        EXPECT_EQ(text_of(Settings::default_from(*json::parse(defaults))), kDefaultDocument) << defaults;
}

TEST(SettingsDefault, EachKeyReadsByItsFieldOrFallsBackAlone)
{
    struct Case {
        const char* key;
        const char* given;
        // Settings that should differ from the default document, applied to it.
        void (*expect)(Settings&);
    };
    const Case cases[] = {
        { "size", "300", [](Settings& s) { s.size = 300; } },
        { "size", "\"300\"", [](Settings&) {} },
        { "size", "300.0", [](Settings&) {} },
        { "size", "-1", [](Settings&) {} },
        { "size", "4294967296", [](Settings&) {} },
        { "overlayX", "2147483647", [](Settings& s) { s.overlayX = 2147483647; } },
        { "overlayX", "-2147483648", [](Settings& s) { s.overlayX = -2147483647 - 1; } },
        { "overlayX", "2147483648", [](Settings&) {} },
        { "overlayX", "5.0", [](Settings&) {} },
        { "intervalSeconds", "2", [](Settings& s) { s.intervalSeconds = 2.0; } },
        { "intervalSeconds", "\"2\"", [](Settings&) {} },
        { "intervalSeconds", "0", [](Settings& s) { s.intervalSeconds = 0.0; } },
        { "cleanup", "0", [](Settings&) {} },
        { "cleanup", "null", [](Settings&) {} },
        { "cleanup", "false", [](Settings& s) { s.cleanup = false; } },
        { "language", "null", [](Settings&) {} },
        { "language", "7", [](Settings&) {} },
        { "language", "\"xx\"", [](Settings& s) { s.language = "xx"; } },
        { "mapId", "\"\"", [](Settings& s) { s.mapId = ""; } },
        { "selectedExit", "\"\"", [](Settings& s) { s.selectedExit = ""; } },
        { "selectedExit", "3", [](Settings&) {} },
        { "selectedExit", "null", [](Settings&) {} },
        { "onboardingVersion", "4", [](Settings&) {} },
        { "routeStyle", R"({"color":5,"width":9})", [](Settings&) {} },
        { "routeStyle", R"({"width":9})", [](Settings& s) { s.routeStyle.width = 9.0; } },
        { "pins", R"([{"id":"a"}])", [](Settings&) {} },
        { "markerStyles", R"({"a":{}})", [](Settings&) {} },
        { "quests", R"({"active":null})", [](Settings&) {} },
        { "quests", R"({"active":["q"]})", [](Settings& s) { s.quests.active = { "q" }; } },
        { "notifications", "null", [](Settings&) {} },
        { "notifications", R"({"sound":false})", [](Settings& s) { s.notifications.sound = false; } },
        { "showTeam", "\"no\"", [](Settings&) {} },
        { "showTeam", "false", [](Settings& s) { s.showTeam = false; } },
    };
    for (const auto& c : cases) {
        json::Value defaults = shipped_defaults();
        // Another field changed beside it shows that one bad key leaves the others alone.
        defaults["mapId"] = std::string(c.key) == "mapId" ? defaults["mapId"] : json::Value("factory");
        defaults[c.key] = *json::parse(c.given);
        Settings expected;
        if (std::string(c.key) != "mapId")
            expected.mapId = "factory";
        c.expect(expected);
        EXPECT_EQ(text_of(Settings::default_from(defaults)), text_of(expected)) << c.key << " = " << c.given;
    }
}

TEST(SettingsRead, EmptyFormsReadAsTheDefault)
{
    for (const char* text : { "{}", "[]", " { } \n" }) {
        auto settings = Settings::from_text(text);
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(text_of(*settings), kDefaultDocument);
        auto value = Settings::from_value(*json::parse(text));
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(*value, *settings);
    }
    auto factory = Settings::from_text(R"({"mapId":"factory"})");
    ASSERT_TRUE(factory);
    Settings expected;
    expected.mapId = "factory";
    EXPECT_EQ(*factory, expected);
}

TEST(SettingsRead, ErrorsOnBothPaths)
{
    struct Case {
        const char* why;
        const char* input;
        const char* text_error;
        const char* value_error;
    };
    const Case cases[] = {
        { "a string is no document", R"("settings")",
            R"(invalid type: string "settings", expected struct Settings at line 1 column 10)",
            R"(invalid type: string "settings", expected struct Settings)" },
        { "size as a fraction", R"({"size":340.0})",
            "invalid type: floating point `340.0`, expected u32 at line 1 column 13",
            "invalid type: floating point `340.0`, expected u32" },
        { "size with an exponent", R"({"size":3.4e2})",
            "invalid type: floating point `340.0`, expected u32 at line 1 column 13",
            "invalid type: floating point `340.0`, expected u32" },
        { "negative size", R"({"size":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 10",
            "invalid value: integer `-1`, expected u32" },
        { "overlayX beyond i32", R"({"overlayX":2147483648})",
            "invalid value: integer `2147483648`, expected i32 at line 1 column 22",
            "invalid value: integer `2147483648`, expected i32" },
        { "null for a required text", R"({"folder":null})",
            "invalid type: null, expected a string at line 1 column 14",
            "invalid type: null, expected a string" },
        { "a number for a boolean", R"({"cleanup":1})",
            "invalid type: integer `1`, expected a boolean at line 1 column 12",
            "invalid type: integer `1`, expected a boolean" },
        { "a string for f64", R"({"opacity":"1"})",
            R"(invalid type: string "1", expected f64 at line 1 column 14)",
            R"(invalid type: string "1", expected f64)" },
        { "mapId twice", "{\"mapId\":\"a\",\n \"mapId\":\"b\"}", "duplicate field `mapId` at line 2 column 9",
            "<ok>" },
        { "a nested record names itself", R"({"routeStyle":"x"})",
            R"(invalid type: string "x", expected struct RouteStyle at line 1 column 17)",
            R"(invalid type: string "x", expected struct RouteStyle)" },
        { "pins must be a list", R"({"pins":null})",
            "invalid type: null, expected a sequence at line 1 column 12",
            "invalid type: null, expected a sequence" },
        { "markerStyles must be a map", R"({"markerStyles":null})",
            "invalid type: null, expected a map at line 1 column 20", "invalid type: null, expected a map" },
        { "one bad pin fails the document", R"({"pins":[{"id":"a","mapId":"m","x":1,"z":2}]})",
            "missing field `name` at line 1 column 43", "missing field `name`" },
        { "38 elements",
            "[0,{},\"\",\"m\",\"k\",\"\",\"\",\"\",\"k\",\"\",\"a\",\"h\",\"\",-1,-1,5,\"en\",\"pmc\",true,"
            "340,"
            "1,260,true,true,true,true,true,{},null,null,\"regular\",\"exit\",{},{},[],null,null,null]",
            "trailing characters at line 1 column 153",
            "invalid length 38, expected fewer elements in array" },
        { "first bad key: text order against byte order", R"({"size":-1,"folder":5})",
            "invalid value: integer `-1`, expected u32 at line 1 column 10",
            "invalid type: integer `5`, expected a string" },
        { "unknown keys are still parsed in text", R"({"zzz":[1,]})", "trailing comma at line 1 column 11",
            "<no value: trailing comma at line 1 column 11>" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error(c.input), c.text_error) << c.why;
        EXPECT_EQ(value_error(c.input), c.value_error) << c.why;
    }
}

TEST(SettingsRead, AcceptedForms)
{
    struct Case {
        const char* why;
        const char* input;
        void (*expect)(Settings&);
    };
    const Case cases[] = {
        { "size as an integer", R"({"size":340})", [](Settings&) {} },
        { "an integer for f64", R"({"intervalSeconds":5})", [](Settings&) {} },
        { "null means absent for an optional text", R"({"selectedExit":null})", [](Settings&) {} },
        { "an optional text", R"({"selectedExit":"e1","floor":""})",
            [](Settings& s) {
                s.selectedExit = "e1";
                s.floor = "";
            } },
        { "only the exact key counts", R"({"mapId":"factory","MapId":"woods","other":{"a":[1]}})",
            [](Settings& s) { s.mapId = "factory"; } },
        { "two elements set the first two fields", R"([3,{"sound":false}])",
            [](Settings& s) {
                s.onboardingVersion = 3;
                s.notifications.sound = false;
            } },
        { "a key given twice inside markerStyles keeps the last",
            R"({"markerStyles":{"a":{"color":"#000000","size":1,"shape":"s","icon":"i"},)"
            R"("a":{"color":"#111111","size":2,"shape":"s","icon":"i"}}})",
            [](Settings& s) {
                s.markerStyles["a"] = { std::nullopt, "#111111", 2.0, "s", "i" };
            } },
    };
    for (const auto& c : cases) {
        Settings expected;
        c.expect(expected);
        auto text = Settings::from_text(c.input);
        ASSERT_TRUE(text) << c.why << ": " << text.error();
        EXPECT_EQ(*text, expected) << c.why;
        auto value = Settings::from_value(*json::parse(c.input));
        ASSERT_TRUE(value) << c.why << ": " << value.error();
        EXPECT_EQ(*value, expected) << c.why;
    }
}

TEST(SettingsWrite, UnknownKeysAreGoneAndFormsAreExact)
{
    auto settings = Settings::from_text(R"({"MapId":"woods","intervalSeconds":5,"other":1})");
    ASSERT_TRUE(settings);
    EXPECT_EQ(text_of(*settings), kDefaultDocument);

    Settings s;
    s.folder = "line\nfeed \xc3\xa9 and \x01";
    s.markerStyles["b"] = { std::nullopt, "#000000", 1.0, "circle", "dot" };
    s.markerStyles["a"] = { true, "#ffffff", 2.5, "square", "star" };
    std::string text = text_of(s);
    EXPECT_NE(text.find(R"("folder":"line\nfeed )"
                        "\xc3\xa9"
                        R"( and \u0001")"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(R"("markerStyles":{"a":{"showName":true,"color":"#ffffff","size":2.5,"shape":"square",)"
                  R"("icon":"star"},"b":{"color":"#000000","size":1.0,"shape":"circle","icon":"dot"}})"),
        std::string::npos)
        << text;

    auto value = Settings::to_value(s);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), 37u);
    EXPECT_EQ(json::to_text(*value).substr(0, 25), R"({"autoExtract":true,"auto)")
        << "a value lists keys by byte";
}

namespace {

// Random but readable documents: any text (UTF-8, controls included), any finite number.
class Generator {
public:
    explicit Generator(std::uint64_t seed)
        : m_random(seed)
    {
    }

    std::string text()
    {
        static const char* pieces[] = { "a", "Z", "0", " ", "\n", "\t", "\x01", "\x1f", "\"", "\\", "/",
            "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", "quest-pin:", ":" };
        std::string out;
        for (int n = pick(0, 6); n > 0; --n)
            out += pieces[pick(0, std::size(pieces) - 1)];
        return out;
    }
    std::optional<std::string> maybe_text() { return chance() ? std::optional(text()) : std::nullopt; }
    double number()
    {
        switch (pick(0, 3)) {
        case 0:
            return static_cast<double>(pick(0, 1000));
        case 1:
            return std::uniform_real_distribution<double>(-1e4, 1e4)(m_random);
        case 2: {
            double d = std::bit_cast<double>(m_random());
            return std::isfinite(d) ? d : 0.5;
        }
        default:
            return -0.0;
        }
    }
    std::optional<double> maybe_number() { return chance() ? std::optional(number()) : std::nullopt; }
    bool chance() { return pick(0, 1) == 1; }
    std::size_t pick(std::size_t low, std::size_t high)
    {
        return std::uniform_int_distribution<std::size_t>(low, high)(m_random);
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (auto n = pick(0, 3); n > 0; --n)
            out.push_back(text());
        return out;
    }

    model::MarkerStyle style()
    {
        return { chance() ? std::optional(chance()) : std::nullopt, text(), number(), text(), text() };
    }

    Settings settings()
    {
        Settings s;
        s.onboardingVersion = static_cast<std::uint32_t>(m_random());
        s.notifications = { chance(), chance(), chance() };
        s.folder = text();
        s.mapId = text();
        s.captureKey = text();
        s.captureKeyLabel = text();
        s.lootKey = text();
        s.pauseKey = text();
        s.captureMode = text();
        s.overlayX = static_cast<std::int32_t>(m_random());
        s.overlayY = static_cast<std::int32_t>(m_random());
        s.intervalSeconds = number();
        s.language = text();
        s.cleanup = chance();
        s.size = static_cast<std::uint32_t>(m_random());
        s.opacity = number();
        s.zoomMeters = number();
        s.showTeam = chance();
        s.routeStyle = { text(), number(), number(), number(), chance() };
        s.selectedExit = maybe_text();
        s.floor = maybe_text();
        s.gameMode = text();
        s.selectedPin = maybe_text();
        s.selectedLocation = maybe_text();
        for (auto n = pick(0, 3); n > 0; --n)
            s.markerStyles[text()] = style();
        for (auto n = pick(0, 3); n > 0; --n) {
            s.pins.push_back({ text(), text(), text(), number(), number(), maybe_number(), maybe_number(),
                maybe_number(), maybe_text(), chance() ? std::optional(style()) : std::nullopt });
        }
        auto& q = s.quests;
        for (auto n = pick(0, 2); n > 0; --n) {
            q.amounts[text()] = static_cast<std::uint32_t>(m_random());
            q.locations[text()] = texts();
            q.activeByMode[text()] = texts();
            q.sources[text()] = { chance() ? std::optional(chance()) : std::nullopt, text(), maybe_text(),
                maybe_text(), chance() ? std::optional(m_random()) : std::nullopt, maybe_text() };
        }
        if (chance())
            q.route = model::QuestRoute { text(), text(), texts() };
        q.logSync = chance();
        q.hiddenShared = texts();
        q.active = texts();
        q.shared = texts();
        q.completed = texts();
        q.trackedObjective = maybe_text();
        q.trackedLocation = maybe_text();
        return s;
    }

private:
    std::mt19937_64 m_random;
};

}

TEST(SettingsRoundTrip, RandomDocumentsReadBackEqual)
{
    Generator generate(424242);
    for (int i = 0; i < 300; ++i) {
        Settings original = generate.settings();
        std::string text = text_of(original);
        auto from_text = Settings::from_text(text);
        ASSERT_TRUE(from_text) << text << "\n" << from_text.error();
        ASSERT_EQ(*from_text, original) << text;
        EXPECT_EQ(text_of(*from_text), text);

        auto value = Settings::to_value(original);
        ASSERT_TRUE(value);
        auto from_value = Settings::from_value(*value);
        ASSERT_TRUE(from_value) << from_value.error();
        ASSERT_EQ(*from_value, original) << text;
    }
}
