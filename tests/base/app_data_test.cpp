#include "base/app_data.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

using test_support::ScopedEnvironment;

TEST(AppData, FoldersFollowTheXdgVariablesAndFallBackToHome)
{
    struct Case {
        const char* why;
        std::optional<std::string> home, config, data;
        std::optional<std::string> roaming, local; // nullopt: the folder cannot be determined
    };
    const Case cases[] = {
        { "XDG variables win over HOME", "/home/u", "/cfg", "/dat", "/cfg/local.tollenbrook.desktop",
            "/dat/local.tollenbrook.desktop" },
        { "unset XDG variables fall back to HOME", "/home/u", std::nullopt, std::nullopt,
            "/home/u/.config/local.tollenbrook.desktop", "/home/u/.local/share/local.tollenbrook.desktop" },
        { "empty XDG variables count as unset", "/home/u", "", "",
            "/home/u/.config/local.tollenbrook.desktop", "/home/u/.local/share/local.tollenbrook.desktop" },
        { "relative XDG variables are ignored", "/home/u", "cfg", "./dat",
            "/home/u/.config/local.tollenbrook.desktop", "/home/u/.local/share/local.tollenbrook.desktop" },
        { "XDG variables alone suffice", std::nullopt, "/cfg", "/dat", "/cfg/local.tollenbrook.desktop",
            "/dat/local.tollenbrook.desktop" },
        { "no usable folder at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        { "a relative HOME is no folder", "home", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        ScopedEnvironment home("HOME", c.home);
        ScopedEnvironment config("XDG_CONFIG_HOME", c.config);
        ScopedEnvironment data("XDG_DATA_HOME", c.data);
        auto roaming = base::roaming_app_data_folder();
        auto local = base::local_app_data_folder();
        EXPECT_EQ(roaming.has_value(), c.roaming.has_value()) << c.why;
        EXPECT_EQ(local.has_value(), c.local.has_value()) << c.why;
        if (roaming && c.roaming) {
            EXPECT_EQ(roaming->string(), *c.roaming) << c.why;
        }
        if (local && c.local) {
            EXPECT_EQ(local->string(), *c.local) << c.why;
        }
        if (!roaming) {
            EXPECT_FALSE(roaming.error().empty()) << c.why;
        }
    }
}
