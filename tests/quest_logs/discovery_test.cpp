#include "environment.h"
#include "quest_logs/discovery.h"
#include "support/peak_memory.h"

#include <gmock/gmock.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace quest_logs;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(VdfValues, QuotedPairsInTextOrder)
{
    constexpr std::string_view text = R"("libraryfolders"
{
	"0" { "path"		"C:\\Program Files (x86)\\Steam" "label" "" }
	"1" { "Path"		"/mnt/games/SteamLibrary" }
	"2" { "PATH"		"D:\\\\doubled" }
	"3" { "paths" "not this" "path" "last, unpaired)";
    EXPECT_THAT(vdf_values(text, "path"),
        ElementsAre(
            "C:\\Program Files (x86)\\Steam", "/mnt/games/SteamLibrary", "D:\\\\doubled", "last, unpaired"));
    EXPECT_THAT(vdf_values(R"("installdir" "EFT Live")", "installdir"), ElementsAre("EFT Live"));
    EXPECT_TRUE(vdf_values("no quotes at all", "path").empty());
}

TEST(WinePrefix, DrivePathsMapThroughDosdevices)
{
    EXPECT_EQ(path_in_wine_prefix("C:\\Games\\EFT", "/p"), fs::path("/p/dosdevices/c:/Games/EFT"));
    EXPECT_EQ(path_in_wine_prefix("d:/x", "/p"), fs::path("/p/dosdevices/d:/x"));
    EXPECT_EQ(path_in_wine_prefix("/home/x", "/p"), std::nullopt);
    EXPECT_EQ(path_in_wine_prefix("C:", "/p"), std::nullopt);
}

class Discovery : public quest_logs_test::QuestLogTest {
protected:
    fs::path folder(const fs::path& path)
    {
        fs::create_directories(path);
        return path;
    }
    Result<std::vector<fs::path>> candidates(std::optional<std::string> chosen = std::nullopt)
    {
        return candidate_folders(chosen, app_data(), options.sources);
    }
    void remember(std::string_view text)
    {
        test_support::write_file(app_data() / kRememberedFolderFile, text);
    }
};

TEST_F(Discovery, ChosenFolderAndItsLogSubfolders)
{
    auto game = folder(home / "Games" / "EFT");
    folder(game / "Logs");
    folder(game / "build" / "Logs");
    remember("\"" + folder(home / "elsewhere" / "Logs").string() + "\"");
    EXPECT_THAT(candidates(game.string()).value(), ElementsAre(game, game / "Logs", game / "build" / "Logs"));
    EXPECT_EQ(candidates((home / "missing").string()).error(), "quests.logsNotFound");
    EXPECT_EQ(candidates(std::string(4097, 'x')).error(), "quests.logsNotFound");
}

TEST_F(Discovery, RememberedFolderMustBeOneJsonString)
{
    auto logs = folder(home / "remembered");
    for (auto text : { std::string("{\"folder\":\"") + logs.string() + "\"}", std::string("5"),
             "\"" + logs.string() + "\" \"" + logs.string() + "\"" }) {
        remember(text);
        EXPECT_EQ(remembered_folder(app_data()), std::nullopt) << text;
    }
    remember(" \n\"" + logs.string() + "\"\t\n");
    EXPECT_EQ(remembered_folder(app_data()), logs.string());
    EXPECT_EQ(candidates().value().front(), logs);
}

TEST_F(Discovery, ARememberedFolderFileOfManyTinyValuesIsReadWithinABoundOfMemory)
{
    const std::size_t size = 4 * support::MiB;
    auto filled = [&](std::string_view element) {
        std::string text = "[";
        while (text.size() + element.size() + 2 <= size) {
            if (text.size() > 1)
                text += ',';
            text += element;
        }
        return text + "]";
    };
    const std::pair<const char*, std::string> cases[] = {
        { "empty objects", filled("{}") },
        { "empty arrays", filled("[]") },
    };
    for (const auto& [why, text] : cases) {
        remember(text);
        support::PeakMemory window;
        EXPECT_EQ(remembered_folder(app_data()), std::nullopt) << why;
        // The file's bytes, read once; none of its values is built.
        EXPECT_LE(window.peak(), size + support::MiB) << why;
        std::printf("%s: peak %zu KiB\n", why, window.peak() / 1024);
    }
}

TEST_F(Discovery, ARememberedFolderLongerThanAPathCostsNoMoreThanAPathAndIsSetAside)
{
    auto logs = folder(home / "remembered" / "Logs");
    const std::pair<const char*, std::string> cases[] = {
        // Within the file's limit, but no folder is that long.
        { "one string just longer than a path",
            "\"" + logs.string() + std::string(kMaxChosenFolderBytes, 'x') + "\"" },
        // Refused before it is read whole.
        { "one valid string of 2 MiB", "\"" + std::string(2 * support::MiB, 'x') + "\"" },
        { "damaged", "\"" + logs.string() },
    };
    for (const auto& [why, text] : cases) {
        remember(text);
        testing::internal::CaptureStderr();
        support::PeakMemory window;
        auto found = candidates();
        auto peak = window.peak();
        auto log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(found) << why;
        EXPECT_LE(peak, 256 * 1024) << why;
        EXPECT_FALSE(fs::exists(app_data() / kRememberedFolderFile)) << why;
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(app_data()))
            if (entry.path().filename().string().starts_with(
                    std::string(kRememberedFolderFile) + ".damaged-"))
                aside.push_back(entry.path());
        EXPECT_EQ(aside.size(), 1U) << why;
        if (aside.size() != 1)
            continue;
        EXPECT_EQ(test_support::read_file(aside[0]), text) << why;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << why << ": " << log;
        EXPECT_NE(log.find(kRememberedFolderFile), std::string::npos) << why << ": " << log;
        fs::remove(aside[0]);
    }
}

TEST_F(Discovery, RememberWritesOneJsonStringInPlace)
{
    ASSERT_TRUE(remember_folder(app_data(), "/games/\"EFT\"/Logs"));
    EXPECT_EQ(test_support::read_file(app_data() / kRememberedFolderFile), R"("/games/\"EFT\"/Logs")");
    ASSERT_TRUE(remember_folder(app_data(), "/games/\xFF"));
    EXPECT_EQ(test_support::read_file(app_data() / kRememberedFolderFile), "\"/games/\xEF\xBF\xBD\"");
    EXPECT_FALSE(fs::exists(app_data() / "quest-log-folder.next"));
}

TEST_F(Discovery, SteamLibrariesAndAppManifests)
{
    auto steam = home / "data" / "Steam";
    auto library = home / "mnt" / "SteamLibrary";
    auto second = home / "mnt" / "Second";
    test_support::write_file(steam / "steamapps" / "libraryfolders.vdf",
        "\"libraryfolders\" { \"0\" { \"path\" \"" + library.string() + "\" } \"1\" { \"Path\" \""
            + second.string() + "\" } }");
    // A library's own library file is not followed.
    test_support::write_file(
        library / "steamapps" / "libraryfolders.vdf", "\"path\" \"" + folder(home / "never").string() + "\"");
    auto in_library = folder(library / "steamapps" / "common" / "Escape from Tarkov" / "build" / "Logs");
    test_support::write_file(second / "steamapps" / "appmanifest_3932890.acf",
        R"("AppState" { "installdir" "EFT Live" "installdir" "..\other" "installdir" "C:\x" })");
    auto live = folder(second / "steamapps" / "common" / "EFT Live" / "Logs");
    folder(second / "steamapps" / "other" / "Logs");
    folder(home / "never" / "steamapps" / "common" / "Escape from Tarkov" / "Logs");
    EXPECT_THAT(candidates().value(), ElementsAre(in_library, live));
}

// A library list naming one library over and over, and a manifest naming one folder over and over,
// cost what one of each costs: each library's manifest is read once and each folder is added once.
TEST_F(Discovery, RepeatedLibrariesAndInstallFoldersCostWhatOneOfEachCosts)
{
    auto steam = home / "data" / "Steam";
    auto library = home / "mnt" / "SteamLibrary";
    auto logs = folder(library / "steamapps" / "common" / "EFT Live" / "Logs");
    std::string list = "\"libraryfolders\" {";
    while (list.size() < 60'000)
        list += " \"path\" \"" + library.string() + "\"";
    test_support::write_file(steam / "steamapps" / "libraryfolders.vdf", list + " }");
    std::string manifest = "\"AppState\" {";
    while (manifest.size() < 20'000)
        manifest += " \"installdir\" \"EFT Live\"";
    test_support::write_file(library / "steamapps" / "appmanifest_3932890.acf", manifest + " }");

    support::PeakMemory window;
    auto found = candidates();
    // The two files' text and the values read from one of them at a time.
    EXPECT_LE(window.peak(), 4 * support::MiB);
    std::printf("peak %zu KiB\n", window.peak() / 1024);
    ASSERT_TRUE(found);
    EXPECT_THAT(found.value(), ElementsAre(logs));
}

// Past the retrieval's deadline no further Steam library is looked at.
TEST_F(Discovery, SteamLibrariesPastTheDeadlineAreLeftOut)
{
    auto steam = home / "data" / "Steam";
    auto library = home / "mnt" / "SteamLibrary";
    folder(library / "steamapps" / "common" / "Escape from Tarkov" / "Logs");
    test_support::write_file(
        steam / "steamapps" / "libraryfolders.vdf", "\"path\" \"" + library.string() + "\"");
    ASSERT_TRUE(candidates());
    options.sources.deadline = std::chrono::steady_clock::now();
    auto late = candidates();
    ASSERT_FALSE(late) << late->front();
    EXPECT_EQ(late.error(), "quests.logsNotFound");
}

TEST_F(Discovery, OversizedSteamFileIsIgnored)
{
    auto steam = home / "data" / "Steam";
    auto library = home / "lib";
    folder(library / "steamapps" / "common" / "Escape from Tarkov" / "Logs");
    auto text = "\"path\" \"" + library.string() + "\"";
    test_support::write_file(
        steam / "steamapps" / "libraryfolders.vdf", text + std::string((1u << 20) - text.size(), ' '));
    EXPECT_EQ(candidates().error(), "quests.logsNotFound");
    test_support::write_file(steam / "steamapps" / "libraryfolders.vdf", text);
    EXPECT_TRUE(candidates());
}

TEST_F(Discovery, DriveFallbacksInWineAndProtonPrefixes)
{
    auto wine = home / ".wine";
    folder(wine / "drive_c");
    fs::create_directories(wine / "dosdevices");
    fs::create_directory_symlink("../drive_c", wine / "dosdevices" / "c:");
    auto in_wine = folder(wine / "drive_c" / "Battlestate Games" / "EFT" / "Logs");
    auto proton = home / "data" / "Steam" / "steamapps" / "compatdata" / "3932890" / "pfx";
    auto d_drive = folder(home / "disk-d");
    fs::create_directories(proton / "dosdevices");
    fs::create_directory_symlink(d_drive, proton / "dosdevices" / "d:");
    folder(d_drive / "Games" / "EFT" / "build" / "Logs");
    auto found = candidates().value();
    EXPECT_THAT(found,
        ElementsAre(wine / "dosdevices" / "c:" / "Battlestate Games" / "EFT" / "Logs",
            proton / "dosdevices" / "d:" / "Games" / "EFT" / "build" / "Logs"));
}

TEST_F(Discovery, DriveFallbacksInThePrefixesOfLinuxGameLaunchers)
{
    // A prefix with its C: drive holding the game's logs at the first fallback folder.
    auto prefix = [&](const fs::path& at) {
        folder(at / "drive_c" / "Battlestate Games" / "EFT" / "Logs");
        fs::create_directories(at / "dosdevices");
        fs::create_directory_symlink("../drive_c", at / "dosdevices" / "c:");
        return at / "dosdevices" / "c:" / "Battlestate Games" / "EFT" / "Logs";
    };
    struct Case {
        const char* launcher;
        fs::path prefix;
    };
    const Case cases[] = {
        { "Lutris", home / "Games" / "escape-from-tarkov" },
        { "Heroic, a Wine prefix", home / "Games" / "Heroic" / "Prefixes" / "default" / "Tarkov" },
        { "Heroic, a Proton prefix", home / "Games" / "Heroic" / "Prefixes" / "Tarkov" / "pfx" },
        { "Bottles", home / "data" / "bottles" / "bottles" / "Tarkov" },
        { "Bottles as Flatpak",
            home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles" / "Tarkov" },
    };
    for (const auto& c : cases) {
        fs::remove_all(home / "Games");
        fs::remove_all(home / "data");
        fs::remove_all(home / ".var");
        auto logs = prefix(c.prefix);
        auto found = candidates();
        ASSERT_TRUE(found) << c.launcher << ": " << found.error();
        EXPECT_THAT(*found, ElementsAre(logs)) << c.launcher;
    }
}

TEST_F(Discovery, RunningGameComesFirstAmongInstallsAfterTheRememberedFolder)
{
    auto remembered = folder(home / "remembered");
    remember("\"" + remembered.string() + "\"");
    auto game = folder(home / "Battlestate Games" / "EFT");
    folder(game / "Logs");
    auto registry_install = folder(home / "registry" / "EFT");
    folder(registry_install / "Logs");
    options.sources.running_game_folder = [&] { return std::optional(game); };
    options.sources.registry = [&] {
        return RegistryValues { { registry_install.string(), registry_install.string() }, {} };
    };
    EXPECT_THAT(candidates().value(), ElementsAre(remembered, game / "Logs", registry_install / "Logs"));
}

// A real process whose image has the game's name: its folder is the running game's folder.
TEST_F(Discovery, RunningGameFolderFromTheProcessImage)
{
    auto game = folder(home / "Escape from Tarkov");
    auto image = game / "EscapeFromTarkov.exe";
    fs::copy_file("/bin/sleep", image);
    fs::permissions(image, fs::perms::owner_all);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(image.c_str(), "EscapeFromTarkov.exe", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // The image becomes the child's once exec has happened.
    std::optional<fs::path> found;
    for (int i = 0; i < 200 && !found; ++i) {
        found = game_folder_of_process(child);
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(fs::canonical(*found), fs::canonical(game));
}

}
