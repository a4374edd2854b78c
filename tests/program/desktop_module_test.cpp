// The desktop back end is a module of its own, loaded only when a display is named: a broken one
// ends the start with its reason, and a start without a display loads none of the toolkit.

#include "program_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using main_test::Child;
using main_test::Installation;
using test_support::TempFolder;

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
        EXPECT_EQ(child.wait_at_most(std::chrono::seconds(60)), 1) << c.name << "\n" << child.errors();
        EXPECT_NE(child.errors().find(
                      "Tollenbrook could not load its desktop module: " + module.string() + c.reason),
            std::string::npos)
            << c.name << "\n"
            << child.errors();
        EXPECT_FALSE(std::filesystem::exists(installation.roaming() / "settings.json")) << c.name;
    }
}

TEST(DesktopModule, AStartWithoutADisplayLoadsNoneOfTheToolkit)
{
    // The program as it ships: the libraries the loader maps at its start (the same in every mode)
    // hold none of the toolkit's.
    TempFolder temp;
    Child listing(TB_PROGRAM, {}, { "LD_TRACE_LOADED_OBJECTS=1" }, temp / "stderr.txt");
    std::string libraries;
    for (std::string line = listing.read_line(); !line.empty(); line = listing.read_line())
        libraries += line + "\n";
    EXPECT_EQ(listing.wait(), 0) << listing.errors();
    EXPECT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
    for (const char* library : { "libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup" })
        EXPECT_EQ(libraries.find(library), std::string::npos) << library << "\n" << libraries;

    // A headless run never loads the module.
    Installation installation;
    installation.write_packs();
    Child child(installation, {});
    ASSERT_TRUE(child.state().is_object()) << child.errors();
    std::ifstream file("/proc/" + std::to_string(child.pid()) + "/maps");
    std::string maps((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(maps.find("libc.so"), std::string::npos);
    EXPECT_EQ(maps.find(Installation::module_name()), std::string::npos);
    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
}

}
