#pragma once

// A running shell with the windows "main" and "scanner" in a temporary home, reviewer access
// locked and the scan review store not yet opened, as at a start of the program.

#include "base/clock.h"
#include "base/json.h"
#include "scanner_review/access.h"
#include "scanner_review/commands.h"
#include "scanner_review/record.h"
#include "scanner_review/recording.h"
#include "scanner_review/store.h"
#include "shell/fixture.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace review_test {

using Value = base::json::Value;
namespace fs = std::filesystem;

inline constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A small finished record as the recording makes them.
inline scanner_review::Record sample_record(
    const std::string& id, std::uint64_t number, std::uint64_t created_at)
{
    scanner_review::Record record;
    record.id = id;
    record.number = number;
    record.created_at = created_at;
    record.version = "0.10.128";
    record.pipeline = 6;
    record.source_fingerprint = std::string(64, 'a');
    record.trigger = Value { { "ageMs", 3 }, { "held", Value::array() }, { "key", "Mouse4" } };
    record.shortcut = "Mouse4";
    record.mode = "regular";
    record.config = Value { { "enabled", true } };
    record.image_state = "none";
    record.result = Value { { "state", "matched" }, { "itemId", "5447a9cd4bdc2dbd208b4567" } };
    record.annotation.outcome = "unreviewed";
    return record;
}

// A UUID text for test record `n`.
inline std::string uuid(unsigned n)
{
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
    return text;
}

inline void put_record(const fs::path& root, scanner_review::Record record)
{
    auto written = scanner_review::write_record(root, record);
    ASSERT_TRUE(written.has_value()) << written.error();
}

struct Review : ::testing::Test {
    shell_test::TempHome home;
    shell_test::RunningApp running { {}, [](const shell::AppHandle& app) {
                                        for (const char* label : { "main", "scanner" })
                                            (void)app.create_window(*app.context().window_config(label));
                                    } };
    std::atomic<int> changes { 0 };

    Review()
    {
        scanner_review::forget_store_for_tests();
        scanner_review::lock_for_tests();
        scanner_review::set_reviewer_check({});
        scanner_review::set_folder_opener({});
        running.app().listen("scanner-review-changed", [this](const shell::Event&) { ++changes; });
    }
    ~Review() override
    {
        scanner_review::set_reviewer_check({});
        scanner_review::set_folder_opener({});
    }

    const shell::AppHandle& app() const { return running.app(); }
    shell::Window window(const std::string& label) const { return *app().get_window(label); }
    fs::path root() const { return home.root() / "data" / "tollenbrook" / "scanner-review" / "v1"; }

    // Unlocks reviewer access through the connect command, with a service that accepts any key.
    void unlock()
    {
        scanner_review::set_reviewer_check([](const std::string&) -> Result<Value> {
            return Value { { "pending", 0 } };
        });
        auto connected = scanner_review::reviewer_connect(window("main"), kKey);
        ASSERT_TRUE(connected.has_value()) << connected.error();
    }

    scanner_review::SharedStore opened()
    {
        auto shared = scanner_review::store(app());
        EXPECT_TRUE(shared.has_value()) << shared.error();
        return *shared;
    }

    template <class F> void edit_store(F&& edit)
    {
        auto locked = opened()->lock();
        ASSERT_TRUE(locked.has_value());
        edit(**locked);
    }

    scanner_review::Record in_index(const std::string& id)
    {
        auto locked = opened()->lock();
        EXPECT_TRUE(locked.has_value());
        if (!(*locked)->index.contains(id)) {
            ADD_FAILURE() << id << " is not in the index";
            return {};
        }
        auto record = scanner_review::read_stored(**locked, id);
        EXPECT_TRUE(record.has_value()) << id;
        return record.value_or(scanner_review::Record {});
    }

    // Waits (bounded) until the record's image has left "pending".
    scanner_review::Record wait_for_image(const std::string& id)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            auto record = in_index(id);
            if (record.image_state != "pending" || std::chrono::steady_clock::now() > deadline)
                return record;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

}
