// The settings store on real files: first start, first save, restart, the damage table, failures put
// in the way of a save, and the map look-ups.

#include "settings_store/settings_store.h"
#include "settings_store/store_folder.h"
#include "support/json_text.h"
#include "support/peak_memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using model::Settings;
using test_support::StoreFolder;

using test_support::text_of;

// A document that differs from the defaults in a few fields of each kind.
Settings edited_document()
{
    Settings settings = Settings::make_default();
    settings.onboardingVersion = 2;
    settings.folder = "D:\\Games\\Screenshots";
    settings.mapId = "woods";
    settings.captureKey = "F12";
    settings.captureKeyLabel = "F12";
    settings.language = "de";
    settings.intervalSeconds = 7.5;
    settings.selectedExit = "woods-exit";
    model::UserPin pin;
    pin.id = "pin-1";
    pin.mapId = "woods";
    pin.name = "Stash";
    pin.x = 10.5;
    pin.z = -3.0;
    settings.pins.push_back(pin);
    return settings;
}

TEST(SettingsStore, FirstStartSaveAndRestartOnRealFiles)
{
    StoreFolder store;

    // First start: nothing on disk gives the defaults, and the load creates nothing.
    Settings first = settings_store::load(store.place);
    EXPECT_EQ(first, Settings::make_default());
    EXPECT_EQ(first.onboardingVersion, 0u);
    EXPECT_FALSE(std::filesystem::exists(store.folder()));

    // First save: the folder and both files appear, holding the compact document.
    ASSERT_TRUE(settings_store::save(edited_document(), store.place));
    auto golden = test_support::read_file(TB_SOURCE_DIR "/tests/settings_store/golden/edited-document.json");
    ASSERT_TRUE(golden);
    EXPECT_EQ(store.read("settings.json"), *golden);
    EXPECT_EQ(store.read("settings.backup.json"), *golden);
    EXPECT_EQ(store.entries(), (std::vector<std::string> { "settings.backup.json", "settings.json" }));

    // Restart: the same document comes back.
    EXPECT_EQ(settings_store::load(store.place), edited_document());
    EXPECT_TRUE(store.log.empty());
}

TEST(SettingsStore, TheDefaultPlaceIsTheRoamingApplicationDataFolder)
{
    StoreFolder store;
    ASSERT_TRUE(settings_store::save(edited_document()));
    EXPECT_EQ(store.read("settings.json"), text_of(edited_document()));
    EXPECT_EQ(settings_store::load(), edited_document());
}

TEST(SettingsStore, NoResolvableFolderGivesTheDefaultsAndNoSave)
{
    StoreFolder store;
    store.write("settings.json", text_of(edited_document()));
    store.place.folder
        = [] { return Result<std::filesystem::path>(std::unexpected(std::string("no folder"))); };
    EXPECT_EQ(settings_store::load(store.place), Settings::make_default());
    auto saved = settings_store::save(edited_document(), store.place);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "error.save");
}

TEST(SettingsStore, AnEditedFileOfManyTinyValuesCostsABoundOfMemoryAtStart)
{
    StoreFolder store;
    const std::size_t size = 4 * test_support::MiB;
    auto filled = [&](std::string_view head) {
        std::string text = std::string(head) + "[" + test_support::repeated("[]", size / 3) + "]}";
        return text;
    };
    struct Case {
        const char* why;
        std::string text;
        std::string language; // what the start takes from it
    };
    const Case cases[] = {
        // Keys the merge cannot take are checked and passed over, never built.
        { "an unknown key", filled(R"({"language":"de","junk":)"), "de" },
        // A known key holding more than any settings document does: the file is skipped.
        { "a known key", filled(R"({"language":"de","pins":)"), "en" },
    };
    for (const auto& c : cases) {
        for (const char* name : { "settings.json", "settings.backup.json" })
            store.write(name, c.text);
        test_support::PeakMemory window;
        auto loaded = settings_store::load(store.place);
        auto peak = window.peak();
        EXPECT_EQ(loaded.language, c.language) << c.why;
        // The two files' bytes, read one after the other, and no tree of their values.
        EXPECT_LE(peak, 2 * size + 4 * test_support::MiB) << c.why;
        std::printf("%s: peak %zu KiB\n", c.why, peak / 1024);
    }
}

struct Damage {
    const char* name;
    std::optional<std::string> backup;
    std::optional<std::string> main;
    Settings expected;
};

Settings with_onboarding(Settings settings, std::uint32_t version)
{
    settings.onboardingVersion = version;
    return settings;
}

TEST(SettingsStore, DamageTable)
{
    const Settings defaults = Settings::make_default();
    Settings backup = edited_document();
    backup.intervalSeconds = 9.0;
    const std::string backup_text = text_of(backup);
    Settings main = backup;
    main.language = "fr";
    main.folder = "E:\\Shots";
    const std::string main_text = text_of(main);

    Settings migrated = with_onboarding(defaults, 1);
    migrated.captureKeyLabel = "";

    Settings spare_pause = with_onboarding(defaults, 1);
    spare_pause.captureKey = "F9";
    spare_pause.pauseKey = "F10";

    Settings range_checked = with_onboarding(backup, backup.onboardingVersion);
    range_checked.language = "it";

    const std::vector<Damage> cases = {
        { "no files", std::nullopt, std::nullopt, defaults },
        { "only the backup", backup_text, std::nullopt, backup },
        { "main over backup", backup_text, main_text, main },
        { "truncated main: the backup wins", backup_text, main_text.substr(0, main_text.size() / 2), backup },
        { "empty main", backup_text, "", backup },
        { "main holds an array", backup_text, "[1,2,3]", backup },
        { "main with a byte-order mark", backup_text, "\xEF\xBB\xBF" + main_text, backup },
        { "both damaged: the defaults", "{\"language\":", "nul", defaults },
        { "KeyM capture key", std::nullopt, R"({"captureKey":"KeyM","captureKeyLabel":"M"})", migrated },
        { "unparsable capture key", std::nullopt, R"({"captureKey":"Shift+","captureKeyLabel":"?"})",
            migrated },
        { "capture and pause both F9: the pause key moves to F10", std::nullopt,
            R"({"captureKey":"F9","pauseKey":"F9","pauseKeyLabel":"F9"})", spare_pause },
        { "no onboardingVersion counts as 1", std::nullopt, R"({"language":"en"})",
            with_onboarding(defaults, 1) },
        { "onboardingVersion 3 stays 3", std::nullopt, R"({"onboardingVersion":3})",
            with_onboarding(defaults, 3) },
        { "one out-of-range key keeps the backup's value", backup_text,
            R"({"onboardingVersion":2,"intervalSeconds":99999.0,"language":"it"})", range_checked },
        { "unknown and wrongly cased keys are dropped", std::nullopt,
            R"({"onboardingVersion":0,"MapId":"woods","legacy":{"a":[1]}})", defaults },
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFolder store;
        if (c.backup)
            store.write("settings.backup.json", *c.backup);
        if (c.main)
            store.write("settings.json", *c.main);
        auto before = store.entries();

        EXPECT_EQ(text_of(settings_store::load(store.place)), text_of(c.expected));

        // The load repairs nothing: the files and the folder stay as they were.
        EXPECT_EQ(store.entries(), before);
        EXPECT_EQ(store.read("settings.backup.json"), c.backup);
        EXPECT_EQ(store.read("settings.json"), c.main);
    }
}

TEST(SettingsStore, AKeyUnknownToTheDocumentIsGoneAfterTheNextSave)
{
    StoreFolder store;
    store.write("settings.json", R"({"onboardingVersion":1,"legacyZoom":3,"language":"de"})");
    Settings loaded = settings_store::load(store.place);
    EXPECT_EQ(loaded.language, "de");
    ASSERT_TRUE(settings_store::save(loaded, store.place));
    EXPECT_EQ(store.read("settings.json")->find("legacyZoom"), std::string::npos);
}

TEST(SettingsStore, RefusedKeysAndSkippedFilesAreLogged)
{
    StoreFolder store;
    store.write("settings.backup.json", "{\"pins\":");
    store.write("settings.json",
        R"({"onboardingVersion":1,"language":"xx","pins":[{"id":"a","mapId":"woods","name":"","x":0.0,"z":0.0,"floor":null}]})");
    Settings loaded = settings_store::load(store.place);
    EXPECT_EQ(text_of(loaded), text_of(with_onboarding(Settings::make_default(), 1)));
    EXPECT_EQ(store.log,
        (std::vector<std::string> {
            "settings: settings.backup.json skipped: not a JSON object",
            "settings: settings.json: refused stored key `language`: error.language",
            "settings: settings.json: refused stored key `pins`: error.pin",
        }));
}

// Only a regular file is read: a FIFO in its place would hang the start, a folder cannot be read.
TEST(SettingsStore, SomethingOtherThanARegularFileWhereTheMainFileShouldBeIsSkipped)
{
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> cases = {
        { "a folder", [](const std::filesystem::path& path) { std::filesystem::create_directories(path); } },
        { "a FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); } },
    };
    for (const auto& [why, make] : cases) {
        SCOPED_TRACE(why);
        StoreFolder store;
        store.write("settings.backup.json", text_of(edited_document()));
        make(store.file("settings.json"));
        EXPECT_EQ(settings_store::load(store.place), edited_document());
        ASSERT_EQ(store.log.size(), 1u);
        EXPECT_TRUE(store.log[0].starts_with("settings: settings.json skipped: cannot read")) << store.log[0];
    }
}

TEST(SettingsStore, AnInvalidDocumentIsRefusedBeforeTheDiskIsTouched)
{
    StoreFolder store;
    Settings invalid = edited_document();
    invalid.language = "xx";
    auto saved = settings_store::save(invalid, store.place);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "error.language");
    EXPECT_FALSE(std::filesystem::exists(store.folder()));
}

TEST(SettingsStore, AFolderInTheWayOfTheMainFileIsMovedAsideAndTheSaveGoesThrough)
{
    StoreFolder store;
    ASSERT_TRUE(settings_store::save(Settings::make_default(), store.place));
    std::filesystem::remove(store.file("settings.json"));
    std::filesystem::create_directories(store.file("settings.json") / "child");

    auto saved = settings_store::save(edited_document(), store.place);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(store.read("settings.json"), text_of(edited_document()));
    EXPECT_EQ(store.read("settings.backup.json"), text_of(edited_document()));
}

// The written file comes back as a document that reads but does not validate: the caller must hear
// "error.save" and the next start must still find the previous document.
TEST(SettingsStore, AReadBackThatDoesNotValidateIsAFailedSave)
{
    StoreFolder store;
    ASSERT_TRUE(settings_store::save(Settings::make_default(), store.place));
    const auto main_before = store.read("settings.json");
    const auto backup_before = store.read("settings.backup.json");

    Settings damaged = edited_document();
    damaged.language = "xx";
    test_support::ReadBackFileSystem files(store.file("settings.next.json"), std::optional(text_of(damaged)));
    store.place.files = &files;
    auto saved = settings_store::save(edited_document(), store.place);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "error.save");
    EXPECT_EQ(store.read("settings.json"), main_before);
    EXPECT_EQ(store.read("settings.backup.json"), backup_before);

    store.place.files = &settings_store::real_file_system();
    EXPECT_EQ(settings_store::load(store.place), Settings::make_default());
}

TEST(SettingsStore, MapLookUpsCompareIdsByteForByte)
{
    std::vector<model::MapPack> maps(3);
    maps[0].id = "customs";
    maps[1].id = "demo-yard";
    maps[1].demo = true;
    maps[1].name = "first";
    maps[2].id = "demo-yard";
    maps[2].name = "second";

    EXPECT_TRUE(settings_store::has_map(maps, "customs"));
    EXPECT_FALSE(settings_store::has_map(maps, "Customs"));
    EXPECT_FALSE(settings_store::has_map(maps, "custom"));
    EXPECT_FALSE(settings_store::has_map(maps, ""));
    EXPECT_FALSE(settings_store::has_map({}, "customs"));
    ASSERT_NE(settings_store::find_map(maps, "demo-yard"), nullptr);
    EXPECT_EQ(settings_store::find_map(maps, "demo-yard")->name, "first");
    EXPECT_EQ(settings_store::find_map(maps, "Demo-yard"), nullptr);
}

}
