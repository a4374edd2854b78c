// What a reload and a new record cost on a store that already holds much: the openings of the
// images folder are counted through the C library's own entry point, which this program puts its
// counting in front of, and the walks over the index through the index itself.

#include "fixture.h"

#include "base/file.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <random>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::atomic<std::size_t> g_images_opens { 0 };
char g_images[4096];

}

// A listing opens the folder by name, through either entry point.
extern "C" {

DIR* opendir(const char* path)
{
    static auto real = reinterpret_cast<DIR* (*)(const char*)>(::dlsym(RTLD_NEXT, "opendir"));
    if (g_images[0] != '\0' && std::strcmp(path, g_images) == 0)
        ++g_images_opens;
    return real(path);
}

int openat(int folder, const char* path, int flags, ...)
{
    static auto real = reinterpret_cast<int (*)(int, const char*, int, ...)>(::dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    if ((flags & O_DIRECTORY) && g_images[0] != '\0' && std::strcmp(path, g_images) == 0)
        ++g_images_opens;
    return real(folder, path, flags, mode);
}
}

namespace {

using namespace review_test;

// Sets a folder's modification time an hour and `seconds` back, as a folder last changed long ago.
void age_folder(const fs::path& folder, int seconds = 0)
{
    struct stat info { };
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    timespec times[2] = { info.st_atim, { ::time(nullptr) - 3600 - seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

struct Growth : Review {
    void count_images_from_now()
    {
        std::snprintf(g_images, sizeof g_images, "%s", (root() / "images").c_str());
        g_images_opens = 0;
    }
    ~Growth() override { g_images[0] = '\0'; }

    std::uint64_t listed_bytes()
    {
        auto page = scanner_review::list_command(window("main"), "all", "", 0);
        EXPECT_TRUE(page.has_value()) << page.error();
        return page ? (*page)["bytes"].get<std::uint64_t>() : 0;
    }
};

TEST_F(Growth, AReloadListsTheImagesOnlyWhenTheFolderChanged)
{
    for (unsigned n = 1; n <= 40; ++n) {
        put_record(root(), sample_record(uuid(n), n, 1'700'000'000'000 + n));
        test_support::write_file(scanner_review::image_path(root(), uuid(n)), std::string(100 + n, 'p'));
    }
    age_folder(root() / "images");
    unlock();
    const std::uint64_t all = 40 * 100 + 40 * 41 / 2;
    EXPECT_EQ(listed_bytes(), all);
    count_images_from_now();
    for (int again = 0; again < 5; ++again)
        EXPECT_EQ(listed_bytes(), all);
    EXPECT_EQ(g_images_opens.load(), 0u) << "each reload listed the unchanged images folder";

    // Another program's image, then one removed: the folder's time moves and the total follows.
    test_support::write_file(root() / "images" / "other.png", std::string(7, 'x'));
    EXPECT_EQ(listed_bytes(), all + 7);
    EXPECT_EQ(g_images_opens.load(), 1u) << "the changed folder was not listed";
    fs::remove(scanner_review::image_path(root(), uuid(3)));
    EXPECT_EQ(listed_bytes(), all + 7 - 103);
}

TEST_F(Growth, ANewRecordTakesNoWalkOverTheRecordsForItsNumber)
{
    for (unsigned n = 1; n <= 60; ++n)
        put_record(root(), sample_record(uuid(n), n * 2, 1'700'000'000'000 + n));
    unlock();
    std::size_t walks = 0;
    edit_store([&](scanner_review::ReviewStore& store) { walks = store.index.walks(); });
    std::vector<std::string> made;
    for (int i = 0; i < 5; ++i) {
        auto id = scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr);
        ASSERT_TRUE(id);
        made.push_back(*id);
    }
    edit_store([&](scanner_review::ReviewStore& store) {
        EXPECT_EQ(store.index.walks(), walks) << "a new record walked over every summary";
        for (std::size_t i = 0; i < made.size(); ++i)
            EXPECT_EQ(store.index.at(made[i]).number, 121 + i);
    });
}

// The kept counts against the plain walk for the highest number, over many changes.
TEST(RecordIndex, TheHighestNumberIsThatOfAWalk)
{
    std::mt19937 random(11);
    scanner_review::RecordIndex index;
    std::map<std::string, scanner_review::RecordSummary> plain;
    for (int step = 0; step < 4000; ++step) {
        const std::string id = uuid(random() % 60);
        const int action = static_cast<int>(random() % 20);
        if (action < 12) {
            scanner_review::RecordSummary summary;
            summary.number = random() % 40;
            index.put(id, summary);
            plain[id] = summary;
        } else if (action < 18) {
            index.erase(id);
            plain.erase(id);
        } else if (action == 18) {
            const auto cut = random() % 40;
            auto doomed
                = [&](const std::string&, const scanner_review::RecordSummary& s) { return s.number > cut; };
            index.erase_if(doomed);
            std::erase_if(plain, [&](const auto& entry) { return doomed(entry.first, entry.second); });
        } else if (random() % 10 == 0) {
            index = scanner_review::RecordIndex(plain);
        }
        std::uint64_t highest = 0;
        for (const auto& [key, summary] : plain)
            highest = std::max(highest, summary.number);
        ASSERT_EQ(index.highest_number(), highest) << "at step " << step;
        ASSERT_EQ(index.size(), plain.size());
    }
}

// The kept total against a listing, over many changes of the folder, each also made while its
// time is set back.
TEST(ImagesBytes, TheKeptTotalIsThatOfAListing)
{
    test_support::TempFolder folder;
    std::mt19937 random(5);
    std::optional<scanner_review::ImagesListing> last;
    for (int step = 0; step < 300; ++step) {
        const auto name = folder.path() / ("image-" + std::to_string(random() % 12) + ".png");
        switch (random() % 4) {
        case 0:
            test_support::write_file(name, std::string(random() % 500, 'i'));
            break;
        case 1:
            fs::remove(name);
            break;
        case 2: {
            auto next = name;
            next += ".next-1";
            test_support::write_file(next, std::string(random() % 500, 'n'));
            fs::rename(next, name);
            break;
        }
        default:
            break;
        }
        if (random() % 2)
            age_folder(folder.path(), step);
        auto kept = scanner_review::images_bytes(folder.path(), last);
        auto listed = scanner_review::folder_bytes(folder.path());
        ASSERT_TRUE(kept && listed);
        ASSERT_EQ(*kept, *listed) << "at step " << step;
    }
}

}
