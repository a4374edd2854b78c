#include "base/read_file.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <sys/stat.h>

namespace {

using test_support::TempFolder;
using test_support::write_file;

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElse)
{
    TempFolder temp;
    write_file(temp / "settings.json", "{\"a\":1}");
    write_file(temp / "empty.json", "");
    write_file(temp / "large.json", std::string(65, 'x'));
    std::filesystem::create_directory(temp / "folder.json");
    ASSERT_EQ(::mkfifo((temp / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_symlink(temp / "settings.json", temp / "link.json");

    struct Case {
        const char* why;
        std::filesystem::path path;
        std::optional<std::optional<std::string>> expected; // nullopt: an error
    };
    const std::vector<Case> cases = {
        { "a regular file", temp / "settings.json", std::optional<std::string>("{\"a\":1}") },
        { "an empty file is empty, not missing", temp / "empty.json", std::optional<std::string>("") },
        { "a missing file is nothing, not an error", temp / "missing.json", std::optional<std::string>() },
        { "a link to a regular file is followed", temp / "link.json",
            std::optional<std::string>("{\"a\":1}") },
        { "a file over the limit", temp / "large.json", std::nullopt },
        { "a folder", temp / "folder.json", std::nullopt },
        { "a FIFO, refused without waiting for a writer", temp / "fifo.json", std::nullopt },
        { "a character device", "/dev/zero", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A read that blocks would hang the test: it runs apart and is waited for a bounded time.
        auto done = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
        auto answer = done->get_future();
        std::thread([done, path = c.path] { done->set_value(base::read_regular_file(path, 64)); }).detach();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the read blocked";
        auto read = answer.get();
        if (c.expected) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            EXPECT_FALSE(read.has_value());
        }
    }
}

}
