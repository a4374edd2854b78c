// The evidence built for a finished scan and the upload of a verdict with it.

#include "fixture.h"
#include "scanner/review.h"
#include "scanner_feedback/feedback.h"

#include "base/encoding.h"

#include <png.h>

#include <random>

namespace scanner_feedback_test {
namespace {

    using scanner_feedback::Bounds;
    using scanner_feedback::Point;

    // A BGRA frame whose pixel (x, y) has blue x % 256, green y % 256 and red 7, or noise.
    std::vector<std::uint8_t> frame(std::uint64_t width, std::uint64_t height, bool noise = false)
    {
        std::vector<std::uint8_t> pixels(width * height * 4);
        std::mt19937 random(42);
        for (std::uint64_t y = 0; y < height; ++y) {
            for (std::uint64_t x = 0; x < width; ++x) {
                auto* pixel = &pixels[(y * width + x) * 4];
                if (noise) {
                    for (int at = 0; at < 4; ++at)
                        pixel[at] = static_cast<std::uint8_t>(random());
                } else {
                    pixel[0] = static_cast<std::uint8_t>(x % 256);
                    pixel[1] = static_cast<std::uint8_t>(y % 256);
                    pixel[2] = 7;
                    pixel[3] = 255;
                }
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

    Decoded decode(const std::string& png)
    {
        png_image image {};
        image.version = PNG_IMAGE_VERSION;
        EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
        Decoded decoded { image.width, image.height, image.format, {} };
        image.format = PNG_FORMAT_RGB;
        decoded.rgb.resize(PNG_IMAGE_SIZE(image));
        EXPECT_TRUE(png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr));
        return decoded;
    }

    std::string bytes_of(const scanner::Feedback& feedback)
    {
        return { feedback.png->begin(), feedback.png->end() };
    }

    Json base_metadata() { return { { "version", "0.10.128" }, { "pipeline", 6 }, { "mode", "regular" } }; }

    TEST(Evidence, CropAroundThePointerOrThePointerAndItem)
    {
        struct Case {
            const char* name;
            Point cursor;
            std::optional<Bounds> bounds;
            Json crop;
        };
        const Case cases[] = {
            { "near the corner the crop clamps at 0", { 10, 10 }, std::nullopt, { 0, 0, 710, 430 } },
            { "near the far edge it clamps at the frame", { 2000, 1000 }, std::nullopt,
                { 1580, 530, 2560, 1420 } },
            { "with bounds the item and pointer are both inside", { 530, 430 }, Bounds { 500, 400, 560, 470 },
                { 400, 250, 780, 570 } },
        };
        auto pixels = frame(2560, 1440);
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            auto feedback
                = scanner_feedback::evidence(pixels, 2560, 1440, row.cursor, row.bounds, base_metadata());
            ASSERT_TRUE(feedback.has_value());
            EXPECT_EQ(feedback->metadata["crop"], row.crop);
            EXPECT_EQ(feedback->metadata["frame"], Json({ 2560, 1440 }));
            EXPECT_EQ(feedback->metadata["cursor"], Json({ row.cursor.x, row.cursor.y }));
            EXPECT_EQ(feedback->metadata["targetBounds"], row.bounds ? Json(*row.bounds) : Json());
            EXPECT_EQ(feedback->metadata["version"], "0.10.128") << "the scanner's members are kept";
            EXPECT_FALSE(feedback->submitted);
            EXPECT_EQ(feedback->id.size(), 36u);
            EXPECT_EQ(feedback->id[14], '4');
        }
    }

    TEST(Evidence, PngIsTheCropInRgbOrder)
    {
        auto pixels = frame(2560, 1440);
        auto feedback
            = scanner_feedback::evidence(pixels, 2560, 1440, { 10, 10 }, std::nullopt, base_metadata());
        ASSERT_TRUE(feedback.has_value());
        EXPECT_EQ(feedback->metadata["imageSize"], Json({ 710, 430 }));
        auto decoded = decode(bytes_of(*feedback));
        EXPECT_EQ(decoded.width, 710u);
        EXPECT_EQ(decoded.height, 430u);
        EXPECT_EQ(decoded.format, static_cast<std::uint32_t>(PNG_FORMAT_RGB)) << "no alpha channel";
        // Output (300, 200) is frame (300, 200): red 7, green 200, blue 300 % 256.
        const auto* pixel = &decoded.rgb[(200 * 710 + 300) * 3];
        EXPECT_EQ(pixel[0], 7);
        EXPECT_EQ(pixel[1], 200);
        EXPECT_EQ(pixel[2], 300 % 256);
    }

    TEST(Evidence, LargeCropIsScaledDownUntilItsPngFits)
    {
        // The pattern crop of 980 x 890 compresses well and keeps its size; noise of the same size
        // is too large as PNG at 1200 and at 900, and fits at 720.
        auto pattern = scanner_feedback::evidence(
            frame(2560, 1440), 2560, 1440, { 2000, 1000 }, std::nullopt, base_metadata());
        ASSERT_TRUE(pattern.has_value());
        EXPECT_EQ(pattern->metadata["imageSize"], Json({ 980, 890 }));

        auto noise = scanner_feedback::evidence(
            frame(2560, 1440, true), 2560, 1440, { 2000, 1000 }, std::nullopt, base_metadata());
        ASSERT_TRUE(noise.has_value());
        EXPECT_EQ(noise->metadata["imageSize"], Json({ 720, 654 }));
        EXPECT_LE(noise->png->size(), scanner_feedback::kMaxImageBytes);
        auto decoded = decode(bytes_of(*noise));
        EXPECT_EQ(decoded.width, 720u);
        EXPECT_EQ(decoded.height, 654u);
        // Output (1, 1) samples frame (1580 + 1 * 980 / 720, 530 + 1 * 890 / 654) = (1581, 531).
        auto source = frame(2560, 1440, true);
        const auto* expected = &source[(531 * 2560 + 1581) * 4];
        const auto* got = &decoded.rgb[(1 * 720 + 1) * 3];
        EXPECT_EQ(got[0], expected[2]);
        EXPECT_EQ(got[1], expected[1]);
        EXPECT_EQ(got[2], expected[0]);
    }

    TEST(Evidence, NoVerdictForAFrameThatDoesNotAddUp)
    {
        auto pixels = frame(64, 32);
        EXPECT_FALSE(scanner_feedback::evidence(
            std::span(pixels).first(pixels.size() - 4), 64, 32, { 5, 5 }, std::nullopt, base_metadata()));
        EXPECT_FALSE(scanner_feedback::evidence(pixels, 0, 32, { 5, 5 }, std::nullopt, base_metadata()));
        // width x height x 4 wraps around to the buffer's length.
        EXPECT_FALSE(scanner_feedback::evidence(
            pixels, (std::uint64_t { 1 } << 62) + 64, 32, { 5, 5 }, std::nullopt, base_metadata()));
        EXPECT_FALSE(scanner_feedback::evidence(pixels, 64, 32, { 500, 500 }, std::nullopt, base_metadata()))
            << "a pointer outside the frame leaves no crop";
    }

    scanner::Feedback sample_feedback()
    {
        auto pixels = frame(640, 480);
        return scanner_feedback::evidence(pixels, 640, 480, { 100, 100 }, std::nullopt, base_metadata())
            .value();
    }

    TEST(Upload, TheScannersInterfaceSubmitsTheEvidence)
    {
        Program program;
        auto seams = scanner_feedback::with_feedback(program.app(), nullptr);
        auto pixels = frame(640, 480);
        auto feedback = seams->evidence(pixels, 640, 480, { 100, 100 },
            std::array<std::uint32_t, 4> { 90, 95, 130, 140 }, base_metadata());
        ASSERT_TRUE(feedback.has_value());
        EXPECT_EQ(feedback->metadata["targetBounds"], Json({ 90, 95, 130, 140 }));
        EXPECT_FALSE(seams->enabled()) << "the default review records nothing";

        auto reply = seams->upload(*feedback, "wrong");
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ((*reply)["remaining"], 4);
        EXPECT_EQ((*reply)["accepted"], true);

        auto submitted = program.server->requests(Endpoint::submit);
        ASSERT_EQ(submitted.size(), 1u);
        const auto& body = submitted[0].body;
        EXPECT_LT(body.find("\"id\""), body.find("\"image\""));
        EXPECT_LT(body.find("\"image\""), body.find("\"metadata\""));
        EXPECT_LT(body.find("\"metadata\""), body.find("\"outcome\""));
        auto sent = Json::parse(body);
        EXPECT_EQ(sent["id"], feedback->id);
        EXPECT_EQ(sent["outcome"], "wrong");
        EXPECT_EQ(sent["metadata"], feedback->metadata);
        EXPECT_EQ(base::decode_base64(sent["image"].get<std::string>()), bytes_of(*feedback));
        auto key = test_support::read_file(program.key_file());
        ASSERT_TRUE(key.has_value()) << "the first upload made the client key";
        EXPECT_EQ(submitted[0].header("authorization"), "Bearer " + *key);
        EXPECT_EQ(program.server->quota_used(*key), 1u);
        // The service keeps the verdict as a waiting report for reviewers.
        auto waiting = program.server->reports();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0]["metadata"]["submittedOutcome"], "wrong");
    }

    TEST(Upload, FirstOutcomeBindsEveryRetry)
    {
        Program program;
        auto feedback = sample_feedback();
        auto copy = feedback; // a saved card's copy shares the first outcome

        auto capitalised = scanner_feedback::upload(program.app(), feedback, "Wrong");
        ASSERT_FALSE(capitalised.has_value());
        EXPECT_EQ(capitalised.error(), "Choose a feedback option.");

        program.server->queue(Endpoint::submit, Behaviour { .drop = true });
        auto lost = scanner_feedback::upload(program.app(), feedback, "wrong");
        ASSERT_FALSE(lost.has_value());
        EXPECT_EQ(lost.error(), "Feedback could not be sent. Try again.");

        auto other = scanner_feedback::upload(program.app(), copy, "missed");
        ASSERT_FALSE(other.has_value());
        EXPECT_EQ(other.error(), "Retry your original feedback option.");
        EXPECT_EQ(program.server->requests(Endpoint::submit).size(), 1u) << "the other verdict was not sent";

        EXPECT_TRUE(scanner_feedback::upload(program.app(), copy, "wrong").has_value());
    }

    TEST(Upload, QuotaRefusalIsTheServicesText)
    {
        Program program({ .quota_limit = 0 });
        auto reply = scanner_feedback::upload(program.app(), sample_feedback(), "missed");
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "Daily feedback limit reached. Try again tomorrow.");
    }

    TEST(Upload, BadKeyFileStopsTheUploadBeforeSending)
    {
        Program program;
        test_support::write_file(program.key_file(), std::string(64, 'a') + "\n");
        auto reply = scanner_feedback::upload(program.app(), sample_feedback(), "missed");
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "Feedback identity could not be read.");
        EXPECT_TRUE(program.server->requests(Endpoint::submit).empty());
    }

}
}
