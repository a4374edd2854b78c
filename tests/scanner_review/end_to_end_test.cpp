// Scan review end to end: pointer scans of the item scanner recognised by the stand-in scan
// engine (a real child process) are recorded with their crops, then listed, searched, labelled,
// deleted and cleared through the review commands, beside a legacy root imported once.

#include "fixture.h"
#include "support/stand_in_scanner.h"

#include "base/encoding.h"
#include "engine/engine.h"
#include "model/settings.h"
#include "scanner/scanner.h"
#include "scanner_review/recorder.h"
#include "scanner_worker/scanner_worker.h"

#include <png.h>

#include <set>

using namespace review_test;
using scanner_review::Record;
using test_support::read_file;
using test_support::write_file;

namespace {

using test_support::kScanFrameHeight;
using test_support::kScanFrameWidth;
using test_support::kScanGameWindow;

struct ScanReview : Review {
    fs::path legacy = home.root() / "config" / "local.tollenbrook.desktop" / "scanner-review" / "v1";
    scanner_worker::Host engine;
    std::unique_ptr<scanner::Scanner> item_scanner;

    void SetUp() override
    {
        test_support::configure_stand_in_engine(engine, home.root());
        if (HasFatalFailure())
            return;

        // The scanner reads the game mode and language from the settings.
        engine::Engine state;
        state.settings = model::Settings::make_default();
        app().manage(engine::share(std::move(state)));
        scanner::install_review(std::make_shared<scanner_review::Recorder>(app()));
        auto services = test_support::stand_in_scanner_services(engine);
        scanner::Config config;
        config.enabled = true;
        item_scanner = std::make_unique<scanner::Scanner>(
            home.root() / "item-scanner-v1.json", config, std::nullopt, services, "regular", "en");
    }
    void TearDown() override { scanner::install_review(nullptr); }

    // One pointer scan at the item; answers the record it left once the scan is over.
    Record scan()
    {
        std::set<std::string> before;
        edit_store([&](scanner_review::ReviewStore& store) {
            for (const auto& [id, record] : store.index)
                before.insert(id);
        });
        scanner_input::Event press;
        press.key = 16;
        press.down = true;
        press.point = { 200, 150 };
        press.window = kScanGameWindow;
        press.at = scanner_input::Clock::now();
        auto started = item_scanner->begin(app(), press, "icon");
        EXPECT_TRUE(started.has_value()) << started.error();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<Record> found;
            edit_store([&](scanner_review::ReviewStore& store) {
                for (const auto& [id, summary] : store.index) {
                    if (before.contains(id) || summary.image_state == "pending"
                        || summary.image_state == "none")
                        continue;
                    auto record = scanner_review::read_stored(store, id);
                    if (record && record->result.contains("presentationMs"))
                        found = std::move(*record);
                }
            });
            if (found)
                return *found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the scan left no finished record";
        return {};
    }

    Value page(const std::string& outcome, const std::string& query)
    {
        auto answer = scanner_review::list_command(window("main"), outcome, query, 0);
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer.value_or(Value());
    }
    std::set<std::string> ids(const Value& page)
    {
        std::set<std::string> out;
        for (const auto& record : page["records"])
            out.insert(record["id"].get<std::string>());
        return out;
    }
};

// A legacy record whose result is written compact within the loader's limit but is larger than it
// indented, as every record file of this store is: without shrinking it would be written and lost.
Record oversized_legacy_record()
{
    auto record = sample_record(uuid(900), 1, 1);
    record.image_state = "ready";
    Value samples = Value::array();
    for (int i = 0; i < 24'000; ++i)
        samples.push_back(i % 10);
    record.result = Value { { "state", "matched" }, { "itemId", "5447a9cd4bdc2dbd208b4567" },
        { "itemName", "Colt M4A1 5.56x45 assault rifle" }, { "engine", { { "samples", samples } } } };
    record.annotation = { "wrong", "Legacy item", std::nullopt, 2, "imported", 33 };
    return record;
}

}

TEST_F(ScanReview, ScansAreRecordedListedSearchedLabelledDeletedAndCleared)
{
    // A legacy root from before, with one labelled record and its crop.
    auto old = oversized_legacy_record();
    auto compact = scanner_review::record_compact_text(old);
    ASSERT_LE(compact.size(), scanner_review::kRecordFileLimit);
    ASSERT_GT(scanner_review::record_file_text(old).size(), scanner_review::kRecordFileLimit);
    write_file(scanner_review::record_path(legacy, old.id), compact);
    auto pixels = test_support::scan_game_frame();
    auto old_png = scanner_review::encode_png(
        *scanner_review::crop_rgb(pixels, kScanFrameWidth, kScanFrameHeight, 0, 0, 8, 8), 8, 8);
    write_file(scanner_review::image_path(legacy, old.id), *old_png);

    unlock();

    auto first = scan();
    auto second = scan();
    ASSERT_FALSE(first.id.empty());
    for (const auto& record : { first, second }) {
        EXPECT_EQ(record.image_state, "ready") << record.image_error.value_or("");
        EXPECT_EQ(record.result["state"], "matched");
        EXPECT_EQ(record.result["itemId"], "5447a9cd4bdc2dbd208b4567");
        EXPECT_EQ(record.result["itemName"], "Colt M4A1 5.56x45 assault rifle");
        EXPECT_TRUE(record.result["engine"].is_object());
        EXPECT_EQ(record.frame, (std::array<std::uint64_t, 2> { kScanFrameWidth, kScanFrameHeight }));
        EXPECT_EQ(record.cursor, (std::array<std::uint64_t, 2> { 200, 150 }));
        EXPECT_EQ(record.trigger["key"], 16);
        EXPECT_EQ(record.shortcut, "Shift");
    }
    EXPECT_EQ(second.number, first.number + 1);

    // The crop as the page shows it: a PNG of the crop box.
    auto url = scanner_review::image_command(window("main"), first.id);
    ASSERT_TRUE(url.has_value()) << url.error();
    auto png
        = base::decode_base64(url->get<std::string>().substr(std::string("data:image/png;base64,").size()));
    ASSERT_TRUE(png.has_value());
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
    EXPECT_EQ(image.width, (*first.crop)[2] - (*first.crop)[0]);
    EXPECT_EQ(image.height, (*first.crop)[3] - (*first.crop)[1]);
    png_image_free(&image);

    // The legacy record came in once, shrunk so that it loads again.
    auto all = page("all", "");
    EXPECT_EQ(all["total"], 3);
    EXPECT_EQ(all["counts"], (Value { { "unreviewed", 2 }, { "wrong", 1 } }));
    EXPECT_TRUE(all["error"].is_null());
    auto imported = scanner_review::record_path(root(), old.id);
    EXPECT_LE(fs::file_size(imported), scanner_review::kRecordFileLimit);
    EXPECT_EQ(in_index(old.id).result,
        (Value { { "state", "matched" }, { "itemId", "5447a9cd4bdc2dbd208b4567" },
            { "itemName", "Colt M4A1 5.56x45 assault rifle" }, { "truncated", true } }));
    EXPECT_EQ(in_index(old.id).annotation.note, "imported");
    EXPECT_EQ(read_file(scanner_review::image_path(root(), old.id)), *old_png);

    // Labelled, then found by the label's text in any case, full Unicode lower-casing included.
    auto annotation = base::json::from_value<scanner_review::Annotation>(Value { { "outcome", "correct" },
        { "expectedItemId", "5447a9cd4bdc2dbd208b4567" }, { "note", "GEPRÜFT VON İLKER" } });
    ASSERT_TRUE(annotation.has_value());
    ASSERT_TRUE(scanner_review::label_command(window("main"), second.id, *annotation).has_value());
    EXPECT_EQ(ids(page("all", "geprüft von i\xcc\x87lker")), std::set<std::string> { second.id });
    EXPECT_EQ(ids(page("correct", "")), std::set<std::string> { second.id });
    EXPECT_EQ(ids(page("all", "COLT M4A1")), (std::set<std::string> { first.id, second.id, old.id }));
    EXPECT_EQ(ids(page("all", std::to_string(first.number) + " ")), std::set<std::string> { first.id });

    // Deleted: both files go.
    ASSERT_TRUE(scanner_review::delete_command(window("main"), first.id).has_value());
    EXPECT_FALSE(fs::exists(scanner_review::image_path(root(), first.id)));
    EXPECT_EQ(page("all", "")["total"], 2);

    // Cleared, once the folders hold plain files only.
    fs::create_symlink(home.root(), root() / "images" / "link.png");
    EXPECT_EQ(scanner_review::clear_command(window("main"), true),
        std::unexpected(
            std::string("An unexpected entry was found in the review folder. No files were cleared.")));
    fs::remove(root() / "images" / "link.png");
    fs::create_directory(root() / "records" / "folder.json");
    EXPECT_EQ(scanner_review::clear_command(window("main"), true),
        std::unexpected(
            std::string("An unexpected entry was found in the review folder. No files were cleared.")));
    EXPECT_EQ(page("all", "")["total"], 2);
    fs::remove(root() / "records" / "folder.json");
    EXPECT_EQ(
        scanner_review::clear_command(window("main"), true), (Value { { "deleted", 2 }, { "files", 4 } }));
    EXPECT_EQ(page("all", "")["total"], 0);

    // The next run imports nothing again: the legacy record is in the history.
    scanner_review::forget_store_for_tests();
    scanner_review::lock_for_tests();
    unlock();
    EXPECT_EQ(page("all", "")["total"], 0);
    EXPECT_TRUE(fs::exists(scanner_review::record_path(legacy, old.id)));
}
