#include "client_config/client_config.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

using client_config::ClientConfig;
using client_config::parse;

namespace {

std::string shipped_text()
{
    auto text = test_support::read_file(TB_SOURCE_DIR "/data/client-config.json");
    return text.value_or("");
}

std::string decode_base64(std::string_view text)
{
    std::string out(text.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        return {};
    out.resize(static_cast<std::size_t>(length));
    while (text.ends_with('=')) {
        text.remove_suffix(1);
        out.pop_back();
    }
    return out;
}

bool is_lower_hex(std::string_view text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}

TEST(ClientConfig, LoadGivesTheTextThisBuildCompiledIn)
{
    auto compiled = test_support::read_file(TB_BUILTIN_CLIENT_CONFIG);
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(client_config::builtin_text(), *compiled);
    EXPECT_EQ(client_config::load(), *parse(*compiled));
}

TEST(ClientConfig, TwoLoadsAreEqualAndIndependent)
{
    ClientConfig first = client_config::load();
    ClientConfig second = client_config::load();
    EXPECT_EQ(first, second);
    first.updater.enabled = !first.updater.enabled;
    first.defaults["mapId"] = "factory";
    EXPECT_EQ(client_config::load(), second);
}

TEST(ClientConfig, ShippedTextCarriesTheDeploymentValues)
{
    auto config = parse(shipped_text());
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->channel, "production");
    EXPECT_EQ(config->groupServerUrl, "group.tollenbrook.invalid:8787");
    EXPECT_EQ(client_config::group_server_address(config->groupServerUrl), config->groupServerUrl);
    EXPECT_EQ(config->groupServerFingerprint.size(), 64u);
    EXPECT_TRUE(is_lower_hex(config->groupServerFingerprint));

    EXPECT_TRUE(config->updater.enabled);
    EXPECT_EQ(config->updater.endpoint, "https://tollenbrook.invalid/latest.json");
    EXPECT_EQ(config->updater.checkIntervalMinutes, 1u);
    ASSERT_EQ(config->updater.publicKey.size(), 152u);
    std::string key_file = decode_base64(config->updater.publicKey);
    EXPECT_TRUE(key_file.starts_with("untrusted comment: minisign public key ")) << key_file;
    auto newline = key_file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string key_line = key_file.substr(newline + 1);
    EXPECT_TRUE(key_line.starts_with("RW")) << "an Ed25519 minisign key";
    EXPECT_EQ(key_line, std::string(key_line.substr(0, 56)) + "\n");
}

TEST(ClientConfig, ShippedTextIsLaidOutAsDocumented)
{
    std::string text = shipped_text();
    EXPECT_LT(text.find("\"channel\""), text.find("\"groupServerUrl\""));
    EXPECT_LT(text.find("\"groupServerUrl\""), text.find("\"groupServerFingerprint\""));
    EXPECT_LT(text.find("\"groupServerFingerprint\""), text.find("\"defaults\""));
    EXPECT_LT(text.find("\"defaults\""), text.find("\"updater\""));
    EXPECT_LT(text.find("\"enabled\""), text.find("\"endpoint\""));
    EXPECT_LT(text.find("\"endpoint\""), text.find("\"publicKey\""));
    EXPECT_LT(text.find("\"publicKey\""), text.find("\"checkIntervalMinutes\""));
    EXPECT_TRUE(text.starts_with("{\n  \"channel\": "));
    EXPECT_NE(text.find("\n    \"notifications\": {\n      \"joinRequests\": true,"), std::string::npos);
}

TEST(ClientConfig, ShippedDefaultsHoldEverySettingsFieldButTheOnboardingVersion)
{
    auto config = parse(shipped_text());
    ASSERT_TRUE(config.has_value());
    const auto& d = config->defaults;
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d.size(), 36u);
    EXPECT_FALSE(d.contains("onboardingVersion"));

    using Value = base::json::Value;
    EXPECT_EQ(d["notifications"], Value::parse(R"({"joinRequests":true,"chatMessages":true,"sound":true})"));
    const std::pair<const char*, const char*> texts[] = {
        { "folder", "" },
        { "mapId", "customs" },
        { "captureKey", "PrintScreen" },
        { "captureKeyLabel", "" },
        { "lootKey", "" },
        { "lootKeyLabel", "" },
        { "pauseKey", "F9" },
        { "pauseKeyLabel", "" },
        { "captureMode", "automatic" },
        { "overlayDisplay", "hidden" },
        { "overlayMonitor", "" },
        { "language", "en" },
        { "character", "pmc" },
        { "gameMode", "regular" },
        { "navigationMode", "exit" },
    };
    for (const auto& [key, value] : texts)
        EXPECT_EQ(d[key], value) << key;
    for (const char* key : { "cleanup", "autoZoom", "autoExtract", "showLabels", "showExits", "showTeam" })
        EXPECT_EQ(d[key], true) << key;
    for (const char* key : { "selectedExit", "floor", "selectedPin", "selectedLocation" })
        EXPECT_TRUE(d[key].is_null()) << key;

    // Numbers are written as integers, except the opacity.
    EXPECT_TRUE(d["overlayX"].is_number_integer() && d["overlayX"] == -1);
    EXPECT_TRUE(d["overlayY"].is_number_integer() && d["overlayY"] == -1);
    EXPECT_TRUE(d["intervalSeconds"].is_number_unsigned() && d["intervalSeconds"] == 5);
    EXPECT_TRUE(d["size"].is_number_unsigned() && d["size"] == 340);
    EXPECT_TRUE(d["zoomMeters"].is_number_unsigned() && d["zoomMeters"] == 260);
    EXPECT_TRUE(d["opacity"].is_number_float() && d["opacity"] == 0.96);
    EXPECT_EQ(d["routeStyle"],
        Value::parse(R"({"color":"#d9bf7f","width":2,"dash":6,"speed":24,"animated":true})"));
    EXPECT_TRUE(d["routeStyle"]["width"].is_number_unsigned());

    EXPECT_EQ(d["quests"],
        Value::parse(
            R"({"active":[],"shared":[],"completed":[],"trackedObjective":null,"trackedLocation":null})"));
    EXPECT_EQ(d["markerStyles"], Value::object());
    EXPECT_EQ(d["pins"], Value::array());
}

TEST(ClientConfig, ChannelRuleTurnsTheUpdaterOffOnlyForExactlyDev)
{
    struct Case {
        const char* channel;
        bool enabled;
    };
    const Case cases[] = {
        { "dev", false },
        { "Dev", true },
        { "dev ", true },
        { "DEV", true },
        { "production", true },
        { "", true },
    };
    for (const auto& c : cases) {
        std::string text = std::string(R"({"channel":")") + c.channel + R"(","updater":{"enabled":true}})";
        auto config = parse(text);
        ASSERT_TRUE(config.has_value()) << config.error();
        EXPECT_EQ(config->updater.enabled, c.enabled) << '"' << c.channel << '"';
    }
    auto disabled = parse(R"({"channel":"production","updater":{"enabled":false}})");
    EXPECT_FALSE(disabled->updater.enabled) << "no channel turns the updater on";
}

TEST(ClientConfig, MissingKeysTakeTheirDefaults)
{
    auto empty = parse("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->channel, "");
    EXPECT_EQ(empty->groupServerUrl, "");
    EXPECT_EQ(empty->groupServerFingerprint, "");
    EXPECT_TRUE(empty->defaults.is_null());
    EXPECT_EQ(empty->updater, (client_config::UpdateConfig { false, "", "", 1 }));

    auto empty_updater = parse(R"({"channel":"production","updater":{}})");
    ASSERT_TRUE(empty_updater.has_value());
    EXPECT_EQ(empty_updater->updater, empty->updater) << "an updater without keys equals a missing updater";

    auto extra = parse(R"({"future":{"nested":[1,2]},"updater":{"enabled":true,"later":0},"channel":"x"})");
    ASSERT_TRUE(extra.has_value()) << extra.error();
    EXPECT_EQ(extra->channel, "x");
    EXPECT_TRUE(extra->updater.enabled);

    auto zero_interval = parse(R"({"updater":{"checkIntervalMinutes":0}})");
    EXPECT_EQ(zero_interval->updater.checkIntervalMinutes, 0u) << "kept as written; callers count 0 as 1";
}

TEST(ClientConfig, TextsThatDoNotReadAreErrors)
{
    struct Case {
        const char* text;
        const char* error_begins;
    };
    const Case cases[] = {
        { R"({"channel":"dev","channel":"production"})", "duplicate field `channel`" },
        { R"({"updater":{"enabled":true,"enabled":false}})", "duplicate field `enabled`" },
        { R"({"channel":"production"} x)", "trailing characters" },
        { R"({"updater":"on"})", "invalid type: string \"on\", expected struct UpdateConfig" },
        { R"([])", "invalid type: sequence, expected struct ClientConfig" },
        { R"({"updater":{"checkIntervalMinutes":-1}})", "invalid value: integer `-1`, expected u64" },
        { R"({"channel":null})", "invalid type: null" },
        { R"({"channel":"production")", "" },
    };
    for (const auto& c : cases) {
        auto config = parse(c.text);
        ASSERT_FALSE(config.has_value()) << c.text;
        EXPECT_TRUE(config.error().starts_with(c.error_begins)) << c.text << " -> " << config.error();
        EXPECT_NE(config.error().find(" at line "), std::string::npos) << config.error();
    }
    EXPECT_TRUE(parse("  {}\r\n\t ").has_value()) << "white space may follow the object";
}

TEST(ClientConfig, CommandAnswerHasTwoSnakeCaseKeysAndTheAddressAsWritten)
{
    ClientConfig config;
    config.channel = "dev";
    config.groupServerUrl = "  Group.EXAMPLE:08787 ";
    config.updater.enabled = false;
    auto answer = client_config::get_client_config(config);
    EXPECT_EQ(answer,
        base::json::Value::parse(R"({"group_server_url":"  Group.EXAMPLE:08787 ","updater_enabled":false})"));

    auto dev = parse(R"({"channel":"dev","groupServerUrl":" A.b:1","updater":{"enabled":true}})");
    EXPECT_EQ(client_config::get_client_config(*dev),
        base::json::Value::parse(R"({"group_server_url":" A.b:1","updater_enabled":false})"));

    auto builtin = client_config::load();
    EXPECT_EQ(client_config::get_client_config(),
        (base::json::Value { { "group_server_url", builtin.groupServerUrl },
            { "updater_enabled", builtin.updater.enabled } }));
}
