// The chain the production start uses: the updater key of the built-in client configuration
// (in test builds, the public half of this build tree's key pair) checks the description.

#include "fixture.h"

#include "client_config/client_config.h"
#include "ui_bundle/ui_bundle.h"

#include <gtest/gtest.h>

namespace test_ui {

namespace {

    TEST(ClientConfigKey, VerifiesASetSignedWithTheBuildKey)
    {
        auto config = client_config::load();
        ASSERT_EQ(config.updater.publicKey.size(), 152u);
        ProgramSet set;
        auto options = set.options();
        options.key = signing::parse_secret_key(read_file(TB_TEST_MINISIGN_SECRET_KEY)).value();
        ASSERT_TRUE(ui_pack::write(fixture_sources(), options));
        auto runtime = ui_bundle::verify_runtime(
            config.updater.publicKey, signing::parse_version("0.10.128").value(), set.program);
        ASSERT_TRUE(runtime) << runtime.error();
        EXPECT_EQ(runtime->version_text, "0.10.129");
    }

}

}
