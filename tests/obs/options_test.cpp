#include "fixture.h"

#include "platform/protected_file.h"

#include <fstream>

namespace obs_test {
namespace {

    using obs::Value;

    Value defaults_with(Value changes)
    {
        Value options = obs::default_options();
        for (auto& [key, value] : changes.items())
            options[key] = value;
        return options;
    }

    struct Case {
        const char* name;
        const char* input;
        const char* changed; // the options that differ from the defaults; null: "obs.options"
    };

    const Case kCases[] = {
        { "width_420_is_the_default_not_the_upper_bound", R"({"width":420})", R"({"width":320})" },
        { "width_421_clamps_to_380", R"({"width":421})", R"({"width":380})" },
        { "width_0_clamps_to_280", R"({"width":0})", R"({"width":280})" },
        { "negative_width_keeps_the_default", R"({"width":-5})", "{}" },
        { "duration_0_clamps_to_5", R"({"duration":0})", R"({"duration":5})" },
        { "duration_3600_clamps_to_60", R"({"duration":3600})", R"({"duration":60})" },
        { "fractional_duration_keeps_the_default", R"({"duration":12.5})", "{}" },
        { "max_items_0_becomes_1", R"({"maxItems":0})", R"({"maxItems":1})" },
        { "max_items_99_caps_at_15", R"({"maxItems":99})", R"({"maxItems":15})" },
        { "upper_case_accent_is_kept", R"({"accent":"#ABCDEF"})", R"({"accent":"#ABCDEF"})" },
        { "three_digit_accent_fails", R"({"accent":"#abc"})", nullptr },
        { "accent_without_hash_fails", R"({"accent":"abcdef1"})", nullptr },
        { "accent_with_a_non_hex_digit_fails", R"({"accent":"#abcdeg"})", nullptr },
        { "numeric_accent_keeps_the_default", R"({"accent":123456})", "{}" },
        { "capitalised_theme_fails", R"({"theme":"Glass"})", nullptr },
        { "unknown_language_fails", R"({"language":"fr"})", nullptr },
        { "unknown_position_fails", R"({"position":"top"})", nullptr },
        { "each_allowed_word_is_taken", R"({"theme":"midnight","language":"de","position":"left"})",
            R"({"theme":"midnight","language":"de","position":"left"})" },
        { "label_loses_controls_and_surrounding_space", "{\"label\":\"  \\tLOOT\\n \"}",
            R"({"label":"LOOT"})" },
        { "label_of_spaces_is_the_default", R"({"label":"    "})", "{}" },
        { "label_keeps_its_first_32_characters", R"({"label":"abcdefghijklmnopqrstuvwxyz0123456789ABCD"})",
            R"({"label":"abcdefghijklmnopqrstuvwxyz012345"})" },
        { "label_counts_characters_not_bytes", R"({"label":"ééééééééééééééééééééééééééééééééééé"})",
            R"({"label":"éééééééééééééééééééééééééééééééé"})" },
        { "label_of_controls_of_the_second_range_is_the_default", "{\"label\":\"\\u0085\\u009f\"}", "{}" },
        { "booleans_are_taken_and_other_types_ignored", R"({"enabled":true,"showCount":true,"motion":"no"})",
            R"({"enabled":true,"showCount":true})" },
        { "unknown_keys_are_dropped", R"({"enabled":true,"extra":1})", R"({"enabled":true})" },
        { "null_gives_the_defaults", "null", "{}" },
        { "an_array_gives_the_defaults", R"([{"enabled":true}])", "{}" },
    };

    TEST(Options, NormaliseTable)
    {
        for (const auto& row : kCases) {
            SCOPED_TRACE(row.name);
            auto normalized = obs::normalize_options(Value::parse(row.input));
            if (!row.changed) {
                ASSERT_FALSE(normalized);
                EXPECT_EQ(normalized.error(), "obs.options");
                continue;
            }
            ASSERT_TRUE(normalized) << normalized.error();
            EXPECT_EQ(*normalized, defaults_with(Value::parse(row.changed)));
        }
    }

    TEST(Options, DefaultsAndTheirWrittenOrder)
    {
        EXPECT_EQ(base::json::to_text(obs::default_options()),
            R"({"accent":"#cfbd82","duration":15,"enabled":false,"label":"RAID WRAP","language":"en",)"
            R"("maxItems":7,"motion":true,"position":"right","showBreakdown":true,"showCount":false,)"
            R"("showItems":true,"theme":"olive","width":320})");
    }

    TEST(Options, TokensChannelIdsAndShareCodes)
    {
        const std::string token(43, 'a');
        EXPECT_TRUE(obs::is_token(token));
        EXPECT_TRUE(obs::is_token("AZaz09-_" + std::string(35, 'x')));
        EXPECT_FALSE(obs::is_token(std::string(42, 'a')));
        EXPECT_FALSE(obs::is_token(std::string(44, 'a')));
        EXPECT_FALSE(obs::is_token(std::string(42, 'a') + "."));
        for (const char* id : { "0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                 "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e" })
            EXPECT_TRUE(obs::is_channel_id(id)) << id;
        EXPECT_FALSE(obs::is_channel_id("0f8fad5b-d9cb-469f-a165-70867728950"));
        EXPECT_FALSE(obs::is_channel_id(""));
        EXPECT_TRUE(obs::is_share_code("Ab3-_xYz0912"));
        EXPECT_FALSE(obs::is_share_code("Ab3-_xYz0912a"));
        EXPECT_FALSE(obs::is_share_code("Ab3-_xYz091."));
    }

    // The pairing file as start-up reads it.
    class PairingFile : public ObsTest {
    protected:
        void write(const std::string& text)
        {
            auto written
                = platform::write_protected_file(app_data() / "obs-channel.bin", "obs-channel.bin", text);
            ASSERT_TRUE(written) << written.error();
        }
    };

    const std::string kChannel = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string kRead(43, 'r');
    const std::string kWrite(43, 'w');

    std::string record_text(const std::string& channel, const std::string& read, const std::string& write,
        const std::string& options)
    {
        return R"({"channel":")" + channel + R"(","readToken":")" + read + R"(","writeToken":")" + write
            + R"(","options":)" + options + "}";
    }

    TEST_F(PairingFile, StartUpTable)
    {
        struct Row {
            const char* name;
            std::string text;
            bool paired;
            const char* changed; // options that differ from the defaults
        };
        const Row rows[] = {
            { "valid_pairing", record_text(kChannel, kRead, kWrite, R"({"theme":"glass","enabled":true})"),
                true, R"({"theme":"glass","enabled":true})" },
            { "array_form", "[\"" + kChannel + "\",\"" + kRead + "\",\"" + kWrite + "\",{}]", true, "{}" },
            { "white_space_around", "  \n" + record_text(kChannel, kRead, kWrite, "{}") + " \n", true, "{}" },
            { "unpaired_keeps_its_options", record_text("", "", "", R"({"theme":"glass"})"), false,
                R"({"theme":"glass"})" },
            { "write_token_of_42_characters", record_text(kChannel, kRead, std::string(42, 'w'), "{}"), false,
                "{}" },
            { "read_token_of_42_characters",
                record_text(kChannel, std::string(42, 'r'), kWrite, R"({"theme":"glass"})"), false, "{}" },
            { "channel_that_is_no_uuid", record_text("channel-1", kRead, kWrite, "{}"), false, "{}" },
            { "only_a_channel", record_text(kChannel, "", "", "{}"), false, "{}" },
            { "options_that_fail_normalisation", record_text(kChannel, kRead, kWrite, R"({"theme":"neon"})"),
                true, "{}" },
            { "key_given_twice", R"({"channel":"","channel":"","readToken":"","writeToken":"","options":{}})",
                false, "{}" },
            { "missing_options", R"({"channel":"","readToken":"","writeToken":""})", false, "{}" },
            { "array_of_three", "[\"\",\"\",\"\"]", false, "{}" },
            { "array_of_five", "[\"\",\"\",\"\",{\"theme\":\"glass\"},1]", false, "{}" },
            { "trailing_text", record_text("", "", "", R"({"theme":"glass"})") + "x", false, "{}" },
            { "not_json", "obs", false, "{}" },
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            write(row.text);
            auto loaded = obs::load(app_data());
            EXPECT_EQ(loaded.path, app_data() / "obs-channel.bin");
            EXPECT_EQ(loaded.record.paired(), row.paired);
            if (row.paired) {
                EXPECT_EQ(loaded.record.channel, kChannel);
                EXPECT_EQ(loaded.record.readToken, kRead);
                EXPECT_EQ(loaded.record.writeToken, kWrite);
            } else {
                EXPECT_EQ(loaded.record.readToken, "");
                EXPECT_EQ(loaded.record.writeToken, "");
            }
            EXPECT_EQ(loaded.record.options, defaults_with(Value::parse(row.changed)));
        }
    }

    TEST_F(PairingFile, MissingOrForeignFilesStartUnpaired)
    {
        auto missing = obs::load(app_data());
        EXPECT_FALSE(missing.record.paired());
        EXPECT_EQ(missing.record.options, obs::default_options());
        // Plain text where the encrypted file belongs.
        std::filesystem::create_directories(app_data());
        std::ofstream(app_data() / "obs-channel.bin") << record_text(kChannel, kRead, kWrite, "{}");
        EXPECT_FALSE(obs::load(app_data()).record.paired());
        // Written for another role.
        ASSERT_TRUE(platform::write_protected_file(
            app_data() / "obs-channel.bin", "group-session.bin", record_text(kChannel, kRead, kWrite, "{}")));
        EXPECT_FALSE(obs::load(app_data()).record.paired());
        // No data folder: the bare name in the working folder.
        EXPECT_EQ(obs::load(std::nullopt).path, std::filesystem::path("obs-channel.bin"));
    }

    TEST_F(PairingFile, SavedRecordIsCompactInFieldOrderAndReadBack)
    {
        auto state = open(false);
        obs::Stored record { kChannel, kRead, kWrite, defaults_with(Value::parse(R"({"theme":"glass"})")) };
        ASSERT_TRUE(obs::save_channel(*state, record));
        auto text = platform::read_protected_file(app_data() / "obs-channel.bin", "obs-channel.bin");
        ASSERT_TRUE(text);
        EXPECT_EQ(*text,
            record_text(kChannel, kRead, kWrite,
                R"({"accent":"#cfbd82","duration":15,"enabled":false,"label":"RAID WRAP","language":"en",)"
                R"("maxItems":7,"motion":true,"position":"right","showBreakdown":true,"showCount":false,)"
                R"("showItems":true,"theme":"glass","width":320})"));
        EXPECT_FALSE(std::filesystem::exists(app_data() / "obs-channel.next"));
        auto view = obs::status(*state);
        EXPECT_TRUE(view.paired);
        EXPECT_EQ(view.url, service().site + "/obs#" + kChannel + "." + kRead);
        EXPECT_EQ(view.status, "ready");
        EXPECT_EQ(base::json::to_text(view).substr(0, 16), R"({"paired":true,")");
        auto reloaded = obs::load(app_data());
        EXPECT_EQ(reloaded.record.channel, kChannel);
        EXPECT_EQ(reloaded.record.options["theme"], "glass");
    }

    TEST_F(PairingFile, AFailedSaveKeepsTheSharedRecordAndTheOldFile)
    {
        auto state = open(false);
        obs::Stored first { kChannel, kRead, kWrite, obs::default_options() };
        ASSERT_TRUE(obs::save_channel(*state, first));
        // A damaged key of the protected files: nothing protected can be written.
        auto key = app_data().parent_path() / "local" / "local.tollenbrook.desktop" / "protected-files.key";
        auto good_key = test_support::read_file(key);
        ASSERT_TRUE(good_key.has_value());
        test_support::write_file(key, "too short");
        obs::Stored second { "", "", "", obs::default_options() };
        auto saved = obs::save_channel(*state, second);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "obs.save");
        EXPECT_TRUE(obs::status(*state).paired);
        test_support::write_file(key, *good_key);
        EXPECT_EQ(obs::load(app_data()).record.channel, kChannel);
    }

}
}
