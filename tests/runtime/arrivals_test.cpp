#include "runtime/arrivals.h"

#include "base/atomic_file.h"
#include "base/file.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using test_support::TempFolder;

void set_modified_ns(const std::filesystem::path& path, std::int64_t ns)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct Store {
    TempFolder temp;
    std::filesystem::path folder = temp / "shots";
    std::filesystem::path file = temp / "data" / "screenshot-arrivals.json";

    Store() { std::filesystem::create_directories(folder); }

    void save(const std::unordered_set<std::string>& arrived)
    {
        ASSERT_TRUE(runtime::save_arrivals(file, { runtime::note_arrivals(folder, arrived) }));
    }

    // What a new start takes back for the folder.
    std::unordered_set<std::string> load() const { return loaded_for(folder); }

    std::unordered_set<std::string> loaded_for(const std::filesystem::path& watched) const
    {
        auto folders = runtime::load_arrivals(file);
        return runtime::present_arrivals(runtime::take_folder(folders, watched));
    }

    std::string add(const std::string& name, std::int64_t modified_ns = 1'700'000'000'000'000'000)
    {
        auto path = folder / name;
        test_support::write_file(path, "png");
        set_modified_ns(path, modified_ns);
        return path.string();
    }
};

}

TEST(ArrivalsFile, WhatIsStillThereUnchangedIsAnArrivalAfterARestart)
{
    struct Case {
        const char* why;
        // Done between writing the arrivals down and reading them back.
        std::function<void(Store&)> meanwhile;
        std::size_t arrivals;
    };
    const Case cases[] = {
        { "nothing changed: both are arrivals", [](Store&) {}, 2 },
        { "one was written to since: the user's",
            [](Store& s) { test_support::write_file(s.folder / "a.png", "edited"); }, 1 },
        { "one only had its time changed: the user's",
            [](Store& s) { set_modified_ns(s.folder / "a.png", 1'700'000'000'000'000'001); }, 1 },
        { "one was deleted: gone from the arrivals",
            [](Store& s) { std::filesystem::remove(s.folder / "a.png"); }, 1 },
        { "one was replaced by a link to the other: not followed",
            [](Store& s) {
                std::filesystem::remove(s.folder / "a.png");
                std::filesystem::create_symlink(s.folder / "b.png", s.folder / "a.png");
            },
            1 },
        { "the file was written for another folder",
            [](Store& s) {
                base::write_file_atomically(s.file, R"({"folder":"/elsewhere","files":[]})").value();
            },
            0 },
        { "the file is damaged", [](Store& s) { test_support::write_file(s.file, "{\"folder\":"); }, 0 },
        { "the file is missing", [](Store& s) { std::filesystem::remove(s.file); }, 0 },
        { "a name that leaves the folder is never taken",
            [](Store& s) {
                auto text = base::read_file(s.file).value();
                auto at = text.find("a.png");
                text.replace(at, 5, "../shots/a.png");
                test_support::write_file(s.file, text);
            },
            1 },
        { "a file over its byte cap is not read",
            [](Store& s) {
                test_support::write_file(s.file, std::string(runtime::kArrivalsFileLimit + 1, ' '));
            },
            0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Store store;
        std::unordered_set<std::string> arrived { store.add("a.png"), store.add("b.png") };
        store.save(arrived);
        EXPECT_FALSE(std::filesystem::exists(base::sibling_path(store.file))) << "written through a sibling";
        c.meanwhile(store);
        EXPECT_EQ(store.load().size(), c.arrivals);
    }
}

TEST(ArrivalsFile, KeepsTheNewestUpToItsCapAndReadsNoMoreThanThat)
{
    Store store;
    std::unordered_set<std::string> arrived;
    const std::size_t count = runtime::kRememberedArrivals + 20;
    for (std::size_t i = 0; i < count; ++i)
        arrived.insert(store.add("shot-" + std::to_string(i) + ".png",
            1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 1'000'000));
    store.save(arrived);
    auto loaded = store.load();
    EXPECT_EQ(loaded.size(), runtime::kRememberedArrivals);
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_FALSE(loaded.contains((store.folder / ("shot-" + std::to_string(i) + ".png")).string())) << i;

    // A file of more entries than the cap, each naming a file that is there unchanged, was not
    // written by this program: it is not built up to find out.
    std::string text = "{\"folder\":\"" + store.folder.string() + "\",\"files\":[";
    for (std::size_t i = 0; i <= runtime::kRememberedArrivals; ++i)
        text += std::string(i ? "," : "") + "{\"name\":\"shot-" + std::to_string(i)
            + ".png\",\"size\":3,\"modified\":" + std::to_string(1'700'000'000'000'000'000 + i * 1'000'000)
            + "}";
    test_support::write_file(store.file, text + "]}");
    EXPECT_TRUE(store.load().empty());
}

// Each folder keeps its own arrivals across a restart, the most recent folders up to their cap, and
// all of them together within the one cap of arrivals.
TEST(ArrivalsFile, EachFolderKeepsItsOwnUpToTheCapsInAll)
{
    Store store;
    std::vector<runtime::FolderArrivals> folders;
    std::vector<std::filesystem::path> made;
    for (std::size_t f = 0; f < runtime::kRememberedFolders + 2; ++f) {
        auto folder = store.temp / ("shots-" + std::to_string(f));
        std::filesystem::create_directories(folder);
        auto path = folder / "a.png";
        test_support::write_file(path, "png");
        runtime::keep_first(folders, runtime::note_arrivals(folder, { path.string() }));
        made.push_back(folder);
    }
    // Watched again: first once more, its older entry gone.
    runtime::keep_first(folders, runtime::note_arrivals(made[3], { (made[3] / "a.png").string() }));
    ASSERT_EQ(folders.size(), runtime::kRememberedFolders);
    ASSERT_TRUE(runtime::save_arrivals(store.file, folders));

    auto loaded = runtime::load_arrivals(store.file);
    ASSERT_EQ(loaded.size(), runtime::kRememberedFolders);
    EXPECT_EQ(loaded.front().folder, made[3].string());
    for (std::size_t f = 0; f < made.size(); ++f) {
        // The two watched longest ago are dropped; the one watched again is not among them.
        bool kept = f >= made.size() - runtime::kRememberedFolders;
        EXPECT_EQ(store.loaded_for(made[f]).size(), kept ? 1u : 0u) << f;
    }

    // Many arrivals in the first folder leave no room for the others' past the cap in all.
    std::unordered_set<std::string> many;
    for (std::size_t i = 0; i < runtime::kRememberedArrivals; ++i)
        many.insert(store.add("shot-" + std::to_string(i) + ".png"));
    runtime::keep_first(folders, runtime::note_arrivals(store.folder, many));
    ASSERT_TRUE(runtime::save_arrivals(store.file, folders));
    EXPECT_EQ(store.load().size(), runtime::kRememberedArrivals);
    EXPECT_TRUE(store.loaded_for(made[3]).empty());
}
