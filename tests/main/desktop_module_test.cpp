// The desktop back end is a module of its own, loaded only when a display is named: a broken one
// ends the start with its reason, and a start without a display maps none of the toolkit.

#include "program_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using main_test::Child;
using main_test::Installation;

TEST(DesktopModule, AMissingOrForeignModuleEndsTheStartWithItsReason)
{
    struct Case {
        const char* name;
        void (*damage)(const std::filesystem::path& module);
        const char* reason;
    };
    const Case cases[] = {
        { "missing", [](const std::filesystem::path& module) { std::filesystem::remove(module); },
            ": No such file or directory" },
        { "of another build",
            [](const std::filesystem::path& module) {
                auto original = std::filesystem::read_symlink(module);
                std::filesystem::remove(module);
                std::filesystem::copy_file(original, module);
                std::ofstream(module, std::ios::binary | std::ios::app) << '\0';
            },
            ": the library is not the one expected" },
    };
    for (const auto& c : cases) {
        Installation installation;
        installation.write_packs();
        installation.desktop = true;
        // Named, never opened: the module is refused before any connection.
        installation.extra.push_back("DISPLAY=:65000");
        auto module = installation.program.parent_path() / Installation::module_name();
        c.damage(module);
        Child child(installation, {});
        EXPECT_EQ(child.wait(), 1) << c.name << "\n" << child.errors();
        EXPECT_NE(child.errors().find(
                      "Tollenbrook could not load its desktop module: " + module.string() + c.reason),
            std::string::npos)
            << c.name << "\n"
            << child.errors();
        EXPECT_FALSE(std::filesystem::exists(installation.roaming() / "settings.json")) << c.name;
    }
}

TEST(DesktopModule, AStartWithoutADisplayMapsNoneOfTheToolkit)
{
    Installation installation;
    installation.write_packs();
    Child child(installation, {});
    ASSERT_TRUE(child.state().is_object()) << child.errors();

    std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
    const std::string module = Installation::module_name();
    std::string line;
    int mapped = 0;
    while (std::getline(maps, line)) {
        ++mapped;
        for (const char* library : { module.c_str(), "libgtk-3", "libwebkit2gtk" })
            EXPECT_EQ(line.find(library), std::string::npos) << line;
    }
    EXPECT_GT(mapped, 0) << "the running program's maps were read";
    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
}

}
