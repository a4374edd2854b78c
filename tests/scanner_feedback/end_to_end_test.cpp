// Scan feedback end to end: a pointer scan of the item scanner, recognised by the stand-in scan
// engine (a real child process), offers a verdict on its card; the card window's submit command
// sends it with the crop to the fake service, every window hears the new quota and the card shows
// the verdict as sent. The review is installed as the program installs it: the recorder wrapped by
// the feedback half, so the scan is recorded for the reviewer as well.

#include "fixture.h"
#include "support/stand_in_scanner.h"

#include "base/encoding.h"
#include "engine/engine.h"
#include "model/settings.h"
#include "scanner/review.h"
#include "scanner/scanner.h"
#include "scanner_feedback/feedback.h"
#include "scanner_review/recorder.h"
#include "scanner_worker/scanner_worker.h"

#include <png.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace scanner_feedback_test {
namespace {

    using test_support::kScanFrameHeight;
    using test_support::kScanFrameWidth;
    using test_support::kScanGameWindow;

    struct ScanFeedback : ::testing::Test {
        Program program;
        scanner_worker::Host engine;
        std::shared_ptr<scanner::Scanner> item_scanner;

        void SetUp() override
        {
            test_support::configure_stand_in_engine(engine, program.home.root());
            if (HasFatalFailure())
                return;

            const auto& app = program.app();
            engine::Engine state;
            state.settings = model::Settings::make_default();
            app.manage(engine::share(std::move(state)));
            // As the program's setup installs it.
            scanner::install_review(
                scanner_feedback::with_feedback(app, std::make_shared<scanner_review::Recorder>(app)));

            auto services = test_support::stand_in_scanner_services(engine);
            scanner::Config config;
            config.enabled = true;
            item_scanner = std::make_shared<scanner::Scanner>(program.home.root() / "item-scanner-v1.json",
                config, std::nullopt, services, "regular", "en");
            app.manage(item_scanner);
        }
        void TearDown() override { scanner::install_review(nullptr); }

        // One pointer scan at the item; answers the card once it shows the result.
        Json scan()
        {
            scanner_input::Event press;
            press.key = 16;
            press.down = true;
            press.point = { 200, 150 };
            press.window = kScanGameWindow;
            press.at = scanner_input::Clock::now();
            auto started = item_scanner->begin(program.app(), press, "icon");
            EXPECT_TRUE(started.has_value()) << started.error();
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                auto view = card();
                if (view["status"] == "result")
                    return view;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ADD_FAILURE() << "the scan never showed a result";
            return {};
        }
        Json card()
        {
            auto view = program.call("scanner", "scanner_snapshot");
            EXPECT_TRUE(view.has_value()) << view.error();
            return view.value_or(Json());
        }
        Result<Json> submit(const Json& view, const std::string& outcome)
        {
            return program.call(
                "scanner", "scanner_feedback_submit", { { "id", view["id"] }, { "outcome", outcome } });
        }
    };

    // The program's review, with the scanner's lock broken while a verdict is on its way.
    struct BreakingUpload final : scanner::Review {
        std::shared_ptr<scanner::Review> inner;
        std::shared_ptr<scanner::Scanner> item_scanner;

        std::optional<scanner::Feedback> evidence(std::span<const std::uint8_t> pixels, std::size_t width,
            std::size_t height, std::array<std::size_t, 2> cursor,
            std::optional<std::array<std::uint32_t, 4>> bounds, Json metadata) override
        {
            return inner->evidence(pixels, width, height, cursor, bounds, std::move(metadata));
        }
        Result<Json> upload(const scanner::Feedback& feedback, std::string_view outcome) override
        {
            auto reply = inner->upload(feedback, outcome);
            try {
                auto held = item_scanner->inner().lock_taking_over();
                throw std::runtime_error("a writer failed");
            } catch (const std::runtime_error&) {
            }
            return reply;
        }
    };

    // The program's review, holding each upload until the test lets it go.
    struct HeldUpload final : scanner::Review {
        std::shared_ptr<scanner::Review> inner;
        std::mutex mutex;
        std::condition_variable changed;
        int uploads = 0;
        bool released = false;

        std::optional<scanner::Feedback> evidence(std::span<const std::uint8_t> pixels, std::size_t width,
            std::size_t height, std::array<std::size_t, 2> cursor,
            std::optional<std::array<std::uint32_t, 4>> bounds, Json metadata) override
        {
            return inner->evidence(pixels, width, height, cursor, bounds, std::move(metadata));
        }
        Result<Json> upload(const scanner::Feedback& feedback, std::string_view outcome) override
        {
            {
                std::unique_lock lock(mutex);
                ++uploads;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
            }
            return inner->upload(feedback, outcome);
        }
        bool wait_for_uploads(int count)
        {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(20), [&] { return uploads >= count; });
        }
        void release()
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };

    struct PngSize {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    std::optional<PngSize> png_size(const std::string& png)
    {
        png_image image {};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
            return std::nullopt;
        std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
        image.format = PNG_FORMAT_RGB;
        PngSize decoded { image.width, image.height };
        if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
            return std::nullopt;
        return decoded;
    }

    TEST_F(ScanFeedback, VerdictOnARealScanReachesTheServiceAndMarksTheCard)
    {
        program.unlock();
        program.record("scanner-feedback-quota");

        auto view = scan();
        ASSERT_EQ(view["status"], "result") << view.dump();
        ASSERT_FALSE(view["candidates"].empty()) << view.dump();
        EXPECT_EQ(view["candidates"][0]["id"], "5447a9cd4bdc2dbd208b4567");
        ASSERT_TRUE(view["feedback"].is_object()) << "the result card offers no verdict: " << view.dump();
        EXPECT_EQ(view["feedback"]["submitted"], false);
        auto offer = view["feedback"]["id"].get<std::string>();
        EXPECT_EQ(offer.size(), 36u);

        // Only the card window may send it, and only for the scan it shows.
        EXPECT_EQ(
            program.call("main", "scanner_feedback_submit", { { "id", view["id"] }, { "outcome", "wrong" } }),
            std::unexpected(std::string("Scanner access unavailable")));
        Json stale = view;
        stale["id"] = view["id"].get<std::uint64_t>() + 1;
        EXPECT_EQ(submit(stale, "wrong"), std::unexpected(std::string("Start a new scan.")));
        EXPECT_EQ(submit(view, "right"), std::unexpected(std::string("Choose a feedback option.")));
        EXPECT_TRUE(program.server->requests(Endpoint::submit).empty());

        auto reply = submit(view, "wrong");
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ((*reply)["accepted"], true);
        EXPECT_EQ((*reply)["remaining"], 4);

        // What the service got: the verdict, the scan's metadata and its crop.
        auto submitted = program.server->requests(Endpoint::submit);
        ASSERT_EQ(submitted.size(), 1u);
        auto key = test_support::read_file(program.key_file());
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(submitted[0].header("authorization"), "Bearer " + *key);
        auto sent = Json::parse(submitted[0].body);
        EXPECT_EQ(sent["id"], offer);
        EXPECT_EQ(sent["outcome"], "wrong");
        const auto& metadata = sent["metadata"];
        EXPECT_EQ(metadata["pipeline"], 6);
        EXPECT_EQ(metadata["mode"], "regular");
        EXPECT_EQ(metadata["shortcut"], "Shift");
        EXPECT_EQ(metadata["sourceFingerprint"], scanner_review::Recorder(program.app()).fingerprint());
        EXPECT_FALSE(metadata["sourceFingerprint"].get<std::string>().empty());
        EXPECT_EQ(metadata["frame"], Json({ kScanFrameWidth, kScanFrameHeight }));
        EXPECT_EQ(metadata["cursor"], Json({ 200, 150 }));
        ASSERT_TRUE(metadata["targetBounds"].is_array()) << metadata.dump();
        ASSERT_TRUE(sent["image"].is_string()) << "no evidence image was sent";
        auto png = base::decode_base64(sent["image"].get<std::string>());
        ASSERT_TRUE(png.has_value());
        EXPECT_LE(png->size(), scanner_feedback::kMaxImageBytes);
        auto image = png_size(*png);
        ASSERT_TRUE(image.has_value()) << "the evidence is not a PNG";
        EXPECT_EQ(metadata["imageSize"], Json({ image->width, image->height }));
        const auto& crop = metadata["crop"];
        EXPECT_EQ(image->width, crop[2].get<std::uint32_t>() - crop[0].get<std::uint32_t>());
        EXPECT_EQ(image->height, crop[3].get<std::uint32_t>() - crop[1].get<std::uint32_t>());
        auto waiting = program.server->reports();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0]["metadata"]["submittedOutcome"], "wrong");

        // The quota follows to the windows, and the card shows the verdict as sent.
        EXPECT_EQ(program.events("scanner-feedback-quota"), std::vector<Json> { *reply });
        auto after = card();
        EXPECT_EQ(after["id"], view["id"]);
        EXPECT_EQ(after["feedback"], (Json { { "id", offer }, { "submitted", true } }));
        EXPECT_EQ(submit(after, "wrong"), std::unexpected(std::string("Feedback already sent.")));
        EXPECT_EQ(program.server->requests(Endpoint::submit).size(), 1u);

        // The scan was recorded for the reviewer too.
        auto shared = scanner_review::store(program.app());
        ASSERT_TRUE(shared.has_value()) << shared.error();
        EXPECT_EQ((*shared)->lock().value()->index.size(), 1u);
    }

    TEST_F(ScanFeedback, ASecondSubmitWhileTheFirstIsOnItsWayIsRefusedWithoutAnUpload)
    {
        program.unlock();
        auto held = std::make_shared<HeldUpload>();
        held->inner = scanner::review();
        scanner::install_review(held);

        auto view = scan();
        ASSERT_TRUE(view["feedback"].is_object()) << view.dump();
        auto id = view["id"].get<std::uint64_t>();
        auto first = std::async(
            std::launch::async, [&] { return item_scanner->feedback_submit(program.app(), id, "wrong"); });
        ASSERT_TRUE(held->wait_for_uploads(1));
        auto second = std::async(
            std::launch::async, [&] { return item_scanner->feedback_submit(program.app(), id, "missed"); });
        // Refused at once; were it let through it would wait in the upload like the first.
        bool answered = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        held->release();
        auto second_answer = second.get();
        EXPECT_TRUE(answered);
        EXPECT_EQ(second_answer, std::unexpected(std::string("Feedback already sent.")));
        auto first_answer = first.get();
        ASSERT_TRUE(first_answer.has_value()) << first_answer.error();
        EXPECT_EQ(held->uploads, 1);
        EXPECT_EQ(program.server->requests(Endpoint::submit).size(), 1u);
        EXPECT_EQ(card()["feedback"]["submitted"], true);
    }

    TEST_F(ScanFeedback, AFailedUploadCanBeSentAgain)
    {
        program.unlock();
        auto view = scan();
        ASSERT_TRUE(view["feedback"].is_object()) << view.dump();
        program.server->queue(Endpoint::submit, Behaviour { .status = 503 });
        EXPECT_FALSE(submit(view, "wrong").has_value());
        auto again = submit(view, "wrong");
        EXPECT_TRUE(again.has_value()) << again.error();
    }

    TEST_F(ScanFeedback, BrokenScannerLockAfterTheUploadLeavesTheCardUnmarkedAndSilent)
    {
        auto breaking = std::make_shared<BreakingUpload>();
        breaking->inner = scanner::review();
        breaking->item_scanner = item_scanner;
        scanner::install_review(breaking);
        program.record("scanner-feedback-quota");

        auto view = scan();
        ASSERT_TRUE(view["feedback"].is_object()) << view.dump();
        EXPECT_EQ(submit(view, "missed"), std::unexpected(std::string("Scanner unavailable")));
        EXPECT_EQ(program.server->requests(Endpoint::submit).size(), 1u) << "the report went through";
        EXPECT_TRUE(program.events("scanner-feedback-quota").empty());
        EXPECT_EQ(card()["feedback"]["submitted"], false);
    }

}
}
