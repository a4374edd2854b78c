#include "client_config/client_config.h"

#include "support/temp_folder.h"

#include <cstdlib>
#include <gtest/gtest.h>

// This program links the test configuration in place of the shipped one.

namespace {

std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}

TEST(TestingClientConfig, LoadGivesLoopbackServicesAndThisBuildsKey)
{
    auto config = client_config::load();
    EXPECT_EQ(client_config::builtin_text(), test_support::read_file(TB_TEST_CLIENT_CONFIG));
    EXPECT_EQ(config.channel, "production");
    EXPECT_EQ(client_config::group_server_address(config.groupServerUrl),
        "127.0.0.1:" + std::to_string(TB_TEST_GROUP_SERVER_PORT));
    EXPECT_EQ(config.groupServerFingerprint.size(), 64u);
    EXPECT_TRUE(config.updater.endpoint.starts_with("https://127.0.0.1:"));
    EXPECT_TRUE(config.updater.endpoint.ends_with("/latest.json"));
    EXPECT_EQ(config.updater.publicKey.size(), 152u);
    EXPECT_TRUE(config.defaults.is_object());

    auto shipped = test_support::read_file(TB_SOURCE_DIR "/data/client-config.json");
    ASSERT_TRUE(shipped.has_value());
    auto shipped_config = client_config::parse(*shipped);
    ASSERT_TRUE(shipped_config.has_value());
    EXPECT_EQ(config.defaults, shipped_config->defaults) << "only the deployment values differ";
    EXPECT_NE(config.updater.publicKey, shipped_config->updater.publicKey);
}

TEST(TestingClientConfig, SecretKeySignsWhatThePublicKeyOfTheConfigurationVerifies)
{
    test_support::TempFolder temp;
    auto message = temp / "latest.json";
    test_support::write_file(message, R"({"version":"0.10.129"})");
    auto public_key = temp / "configured.pub";
    test_support::write_file(temp / "configured.b64", client_config::load().updater.publicKey);

    std::string sign = "minisign -S -s " + shell_quote(TB_TEST_MINISIGN_SECRET_KEY) + " -m "
        + shell_quote(message) + " </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0) << "a key made without a password signs without asking";
    std::string decode
        = "base64 -d " + shell_quote(temp / "configured.b64") + " > " + shell_quote(public_key);
    ASSERT_EQ(std::system(decode.c_str()), 0);
    std::string verify
        = "minisign -V -p " + shell_quote(public_key) + " -m " + shell_quote(message) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0);

    test_support::write_file(message, R"({"version":"9.9.9"})");
    EXPECT_NE(std::system(verify.c_str()), 0) << "a changed manifest fails";
}
