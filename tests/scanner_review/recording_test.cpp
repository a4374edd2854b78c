// Recording scans: the steps the scanner calls, the crop's PNG, the limits and the events.

#include "fixture.h"

#include <png.h>

using namespace review_test;
using scanner_review::Record;

namespace {

// A frame of `width` × `height` BGRA pixels whose bytes tell their place.
std::vector<std::uint8_t> frame_of(std::uint64_t width, std::uint64_t height)
{
    std::vector<std::uint8_t> pixels;
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            pixels.push_back(static_cast<std::uint8_t>(x)); // blue
            pixels.push_back(static_cast<std::uint8_t>(y)); // green
            pixels.push_back(static_cast<std::uint8_t>(x + y)); // red
            pixels.push_back(7); // alpha, dropped
        }
    }
    return pixels;
}

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;
    std::vector<std::uint8_t> rgb;
};

std::optional<Decoded> decode(const std::string& png)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::nullopt;
    Decoded out { image.width, image.height, image.format, {} };
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr))
        return std::nullopt;
    return out;
}

const Value kTrigger { { "ageMs", 12 }, { "held", Value::array({ "Shift" }) }, { "key", "Mouse4" } };

}

TEST_F(Review, NothingIsRecordedWhileReviewerAccessIsLocked)
{
    EXPECT_FALSE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger));
    auto pixels = frame_of(4, 4);
    scanner_review::image(app(), uuid(1), pixels, 4, 4, 1, 1, 0, 0, 2, 2, "regular");
    scanner_review::finish(app(), uuid(1), Value { { "state", "matched" } });
    EXPECT_FALSE(fs::exists(home.root() / "data" / "tollenbrook"));
    EXPECT_EQ(changes, 0);
}

TEST_F(Review, AScanGoesFromItsStartThroughItsImageToItsPresentedResult)
{
    unlock();
    auto id = scanner_review::begin(app(), "Mouse4", "pve", Value { { "enabled", true } }, kTrigger);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 36u);
    auto started = in_index(*id);
    EXPECT_EQ(started.number, 1u);
    EXPECT_EQ(started.version, "0.10.128");
    EXPECT_EQ(started.pipeline, 6u);
    EXPECT_EQ(started.source_fingerprint, scanner_review::fingerprint());
    EXPECT_EQ(started.source_fingerprint.size(), 64u);
    EXPECT_EQ(started.trigger, kTrigger);
    EXPECT_EQ(started.image_state, "none");
    EXPECT_EQ(started.result, (Value { { "state", "capturing" } }));
    EXPECT_EQ(started.annotation.outcome, "unreviewed");
    EXPECT_EQ(started.annotation.updated_at, 0u);
    EXPECT_EQ(changes, 1);

    auto pixels = frame_of(10, 8);
    scanner_review::image(app(), *id, pixels, 10, 8, 5, 4, 2, 1, 6, 4, "regular");
    auto pending = in_index(*id);
    EXPECT_EQ(pending.frame, (std::array<std::uint64_t, 2> { 10, 8 }));
    EXPECT_EQ(pending.cursor, (std::array<std::uint64_t, 2> { 5, 4 }));
    EXPECT_EQ(pending.crop, (std::array<std::uint64_t, 4> { 2, 1, 6, 4 }));
    EXPECT_EQ(pending.mode, "regular");
    EXPECT_TRUE(pending.capture_ms.has_value());
    EXPECT_EQ(pending.result, (Value { { "state", "recognizing" } }));

    auto stored = wait_for_image(*id);
    ASSERT_EQ(stored.image_state, "ready") << stored.image_error.value_or("");
    auto png = test_support::read_file(scanner_review::image_path(root(), *id));
    ASSERT_TRUE(png.has_value());
    auto decoded = decode(*png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 4u);
    EXPECT_EQ(decoded->height, 3u);
    EXPECT_EQ(decoded->format, static_cast<std::uint32_t>(PNG_FORMAT_RGB));
    std::vector<std::uint8_t> expected;
    for (unsigned y = 1; y < 4; ++y) {
        for (unsigned x = 2; x < 6; ++x) {
            expected.insert(expected.end(),
                { static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(y),
                    static_cast<std::uint8_t>(x) });
        }
    }
    EXPECT_EQ(decoded->rgb, expected);
    edit_store([&](scanner_review::ReviewStore& store) { EXPECT_EQ(store.image_bytes, png->size()); });

    scanner_review::finish(
        app(), *id, Value { { "state", "matched" }, { "itemId", "x" }, { "presented", true } });
    auto finished = in_index(*id);
    EXPECT_EQ(finished.result["state"], "matched");
    EXPECT_EQ(finished.result["presented"], false);
    EXPECT_TRUE(finished.result["elapsedMs"].is_number_unsigned());
    scanner_review::presented(app(), *id, true);
    auto shown = in_index(*id);
    EXPECT_EQ(shown.result["presented"], true);
    EXPECT_EQ(shown.result["elapsedMs"], finished.result["elapsedMs"]);
    EXPECT_TRUE(shown.result["presentationMs"].is_number_unsigned());
    EXPECT_EQ(shown.image_state, "ready");

    // What the index holds is what the file holds.
    auto loaded = scanner_review::load_records(root());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(scanner_review::record_compact_text(loaded->index.at(*id)),
        scanner_review::record_compact_text(shown));
    EXPECT_EQ(changes, 5);
}

TEST_F(Review, ACaptureThatFailedKeepsNoImage)
{
    unlock();
    auto id = scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger);
    ASSERT_TRUE(id);
    scanner_review::finish(app(), *id,
        Value { { "state", "error" }, { "stage", "capture_error" }, { "error", "The window is gone." } });
    auto record = in_index(*id);
    EXPECT_EQ(record.image_state, "none");
    EXPECT_EQ(record.result["stage"], "capture_error");
    EXPECT_EQ(record.result["presented"], false);
    EXPECT_FALSE(fs::exists(scanner_review::image_path(root(), *id)));
    // Unknown ids change nothing and say nothing.
    int before = changes;
    scanner_review::finish(app(), uuid(99), Value::object());
    scanner_review::presented(app(), uuid(99), true);
    EXPECT_EQ(changes, before);
}

TEST_F(Review, AnImageThatDoesNotFitItsFrameIsIgnored)
{
    unlock();
    auto id = scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger);
    ASSERT_TRUE(id);
    auto pixels = frame_of(8, 8);
    struct Case {
        const char* why;
        std::uint64_t width, height, left, top, right, bottom;
        std::size_t bytes;
    };
    const Case cases[] = {
        { "right past the width", 8, 8, 0, 0, 9, 4, pixels.size() },
        { "an empty box", 8, 8, 3, 0, 3, 4, pixels.size() },
        { "bottom past the height", 8, 8, 0, 0, 4, 9, pixels.size() },
        { "one byte short", 8, 8, 0, 0, 4, 4, pixels.size() - 1 },
        // 2^62 × 4 × 4 wraps to 0 in 64 bits: the empty buffer must not pass for it.
        { "a size whose byte count wraps", 1ull << 62, 4, 0, 0, 1, 1, 0 },
    };
    for (const auto& row : cases) {
        scanner_review::image(app(), *id, std::span(pixels.data(), row.bytes), row.width, row.height, 0, 0,
            row.left, row.top, row.right, row.bottom, "regular");
        auto record = in_index(*id);
        EXPECT_EQ(record.image_state, "none") << row.why;
        EXPECT_FALSE(record.frame) << row.why;
    }
    EXPECT_TRUE(fs::is_empty(root() / "images"));
}

TEST_F(Review, TheImageLimitIsReachedButNeverPassed)
{
    unlock();
    auto pixels = frame_of(6, 6);
    auto rgb = scanner_review::crop_rgb(pixels, 6, 6, 0, 0, 6, 6);
    ASSERT_TRUE(rgb);
    auto png = scanner_review::encode_png(*rgb, 6, 6);
    ASSERT_TRUE(png.has_value()) << png.error();

    // A PNG that brings the total to exactly 2 GiB is stored.
    edit_store([&](scanner_review::ReviewStore& store) {
        store.image_bytes = scanner_review::kImageLimit - png->size();
    });
    auto first = scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger);
    ASSERT_TRUE(first);
    scanner_review::image(app(), *first, pixels, 6, 6, 0, 0, 0, 0, 6, 6, "regular");
    EXPECT_EQ(wait_for_image(*first).image_state, "ready");

    // One byte more and the image fails and storage is full.
    edit_store([&](scanner_review::ReviewStore& store) {
        store.image_bytes = scanner_review::kImageLimit - png->size() + 1;
        EXPECT_FALSE(store.full);
    });
    // At the total of 2,147,483,647 bytes begin still records.
    edit_store(
        [](scanner_review::ReviewStore& store) { store.image_bytes = scanner_review::kImageLimit - 1; });
    auto second = scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger);
    ASSERT_TRUE(second);
    scanner_review::image(app(), *second, pixels, 6, 6, 0, 0, 0, 0, 6, 6, "regular");
    auto refused = wait_for_image(*second);
    EXPECT_EQ(refused.image_state, "failed");
    EXPECT_EQ(refused.image_error, "Image storage limit reached. Original records were kept.");
    EXPECT_FALSE(fs::exists(scanner_review::image_path(root(), *second)));
    edit_store([](scanner_review::ReviewStore& store) { EXPECT_TRUE(store.full); });
    EXPECT_FALSE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger));

    // At 2 GiB itself begin refuses, even without the flag.
    edit_store([](scanner_review::ReviewStore& store) {
        store.full = false;
        store.image_bytes = scanner_review::kImageLimit;
    });
    EXPECT_FALSE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger));
}

TEST_F(Review, NumbersFollowTheHighestRecordAndIdsDiffer)
{
    unlock();
    auto first = scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger);
    auto second = scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(in_index(*second).number, 2u);
    ASSERT_TRUE(scanner_review::delete_command(window("main"), *second).has_value());
    auto third = scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger);
    ASSERT_TRUE(third);
    EXPECT_EQ(in_index(*third).number, 2u);
}

TEST_F(Review, RecordingSwitchedOffStartsNoRecordAndAFailedWriteIsShown)
{
    unlock();
    ASSERT_TRUE(scanner_review::recording_command(window("main"), false).has_value());
    EXPECT_FALSE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger));
    ASSERT_TRUE(scanner_review::recording_command(window("main"), true).has_value());

    // A file in the place of the records folder while the store is open: the write fails, the
    // store says why.
    auto id = scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger);
    ASSERT_TRUE(id);
    fs::remove_all(root() / "records");
    test_support::write_file(root() / "records", "blocker");
    int before = changes;
    scanner_review::finish(app(), *id, Value { { "state", "matched" } });
    EXPECT_EQ(changes, before + 1);
    edit_store([&](scanner_review::ReviewStore& store) {
        EXPECT_TRUE(store.last_error.has_value());
        EXPECT_TRUE(store.index.contains(*id));
    });
}

namespace {

// An exception that counts how many of its kind are still in flight: one that leaves a thread
// ends the process before it is destroyed.
struct StoreFault {
    static inline std::atomic<int> thrown { 0 };
    static inline std::atomic<int> alive { 0 };
    StoreFault() { ++alive; }
    StoreFault(const StoreFault&) { ++alive; }
    ~StoreFault() { --alive; }
};

}

TEST_F(Review, AFailureWhileOpeningTheStoreNeverLeavesARecordingStep)
{
    unlock();
    scanner_review::set_store_fault_for_tests([] {
        ++StoreFault::thrown;
        throw StoreFault {};
    });
    EXPECT_FALSE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger));
    auto pixels = frame_of(4, 4);
    // The step itself and its image worker, on a thread of its own, both meet the failure.
    scanner_review::image(app(), uuid(1), pixels, 4, 4, 1, 1, 0, 0, 2, 2, "regular");
    scanner_review::finish(app(), uuid(1), Value { { "state", "matched" } });
    scanner_review::presented(app(), uuid(1), true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((StoreFault::thrown < 5 || StoreFault::alive > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    scanner_review::set_store_fault_for_tests({});
    EXPECT_EQ(StoreFault::thrown, 5);
    EXPECT_EQ(StoreFault::alive, 0);

    // The store was never opened by the failures: the next step opens it.
    EXPECT_TRUE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, kTrigger).has_value());
}
