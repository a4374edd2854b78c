#include "scanner_feedback/feedback.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "scanner_feedback/service.h"
#include "scanner_review/recording.h"
#include "shell/app.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scanner_feedback {

namespace {

    // The longer side of the crop is tried at these sizes until its PNG is small enough.
    constexpr std::uint64_t kSizeLimits[] = { 1200, 900, 720 };

    struct Region {
        std::uint64_t left = 0;
        std::uint64_t top = 0;
        std::uint64_t right = 0;
        std::uint64_t bottom = 0;
    };

    std::uint64_t add(std::uint64_t a, std::uint64_t b)
    {
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                                 : a + b;
    }
    std::uint64_t subtract(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

    // The pointer's surroundings, or the pointer and the item together, with room around them for
    // the item's name and price lines.
    Region crop_region(
        std::uint64_t width, std::uint64_t height, Point cursor, const std::optional<Bounds>& bounds)
    {
        Region region;
        if (bounds) {
            region = { std::min(cursor.x, (*bounds)[0]), std::min(cursor.y, (*bounds)[1]), (*bounds)[2],
                (*bounds)[3] };
        } else {
            region = { subtract(cursor.x, 320), subtract(cursor.y, 320), std::min(width, add(cursor.x, 480)),
                std::min(height, add(cursor.y, 320)) };
        }
        region.left = subtract(region.left, 100);
        region.top = subtract(region.top, 150);
        region.right = std::min(width, add(std::max(region.right, add(cursor.x, 1)), 220));
        region.bottom = std::min(height, add(std::max(region.bottom, add(cursor.y, 1)), 100));
        return region;
    }

    std::uint64_t scaled(std::uint64_t length, double scale)
    {
        return std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(std::llround(static_cast<double>(length) * scale)));
    }

    struct Encoded {
        std::string png;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
    };

    // Nearest-neighbour sampling of the region at the first size whose PNG fits the limit.
    std::optional<Encoded> encode_region(
        std::span<const std::uint8_t> pixels, std::uint64_t width, const Region& region)
    {
        auto w = region.right - region.left;
        auto h = region.bottom - region.top;
        for (auto limit : kSizeLimits) {
            double scale = std::min(1.0, static_cast<double>(limit) / static_cast<double>(std::max(w, h)));
            auto out_width = scaled(w, scale);
            auto out_height = scaled(h, scale);
            std::vector<std::uint8_t> rgb;
            rgb.reserve(static_cast<std::size_t>(out_width * out_height * 3));
            for (std::uint64_t row = 0; row < out_height; ++row) {
                auto source_row = region.top + row * h / out_height;
                for (std::uint64_t column = 0; column < out_width; ++column) {
                    auto source_column = region.left + column * w / out_width;
                    const auto* pixel = pixels.data() + (source_row * width + source_column) * 4;
                    rgb.push_back(pixel[2]);
                    rgb.push_back(pixel[1]);
                    rgb.push_back(pixel[0]);
                }
            }
            auto png = scanner_review::encode_png(rgb, out_width, out_height);
            if (!png)
                return std::nullopt;
            if (png->size() <= kMaxImageBytes)
                return Encoded { std::move(*png), out_width, out_height };
        }
        return std::nullopt;
    }

    Json pair(std::uint64_t a, std::uint64_t b) { return Json::array({ a, b }); }

}

std::optional<scanner::Feedback> evidence(std::span<const std::uint8_t> pixels, std::uint64_t width,
    std::uint64_t height, Point cursor, std::optional<Bounds> bounds, Json metadata)
{
    if (width == 0 || height == 0 || !metadata.is_object())
        return std::nullopt;
    // The frame's pixels are in memory, so once its size is checked no product below overflows.
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(width, height, &expected) || __builtin_mul_overflow(expected, 4, &expected)
        || expected != pixels.size())
        return std::nullopt;
    auto region = crop_region(width, height, cursor, bounds);
    if (region.right <= region.left || region.bottom <= region.top)
        return std::nullopt;
    auto encoded = encode_region(pixels, width, region);
    if (!encoded)
        return std::nullopt;

    metadata["frame"] = pair(width, height);
    metadata["cursor"] = pair(cursor.x, cursor.y);
    metadata["crop"] = Json::array({ region.left, region.top, region.right, region.bottom });
    metadata["imageSize"] = pair(encoded->width, encoded->height);
    metadata["targetBounds"]
        = bounds ? Json::array({ (*bounds)[0], (*bounds)[1], (*bounds)[2], (*bounds)[3] }) : Json();

    scanner::Feedback feedback;
    feedback.id = base::random_uuid();
    feedback.png
        = std::make_shared<const std::vector<std::uint8_t>>(encoded->png.begin(), encoded->png.end());
    feedback.metadata = std::move(metadata);
    feedback.first_outcome = std::make_shared<base::Guarded<std::optional<std::string>>>();
    return feedback;
}

Result<Json> upload(const shell::AppHandle& app, const scanner::Feedback& feedback, std::string_view outcome)
{
    if (outcome != "wrong" && outcome != "missed")
        return base::error_message("Choose a feedback option.");
    if (!feedback.first_outcome || !feedback.png)
        return base::error_message("Feedback unavailable");
    {
        auto slot = feedback.first_outcome->lock();
        if (!slot)
            return base::error_message("Feedback unavailable");
        // Bound before sending, so a failed attempt can only be retried with the same verdict.
        if (**slot && ***slot != outcome)
            return base::error_message("Retry your original feedback option.");
        **slot = std::string(outcome);
    }
    Json body = { { "id", feedback.id }, { "outcome", outcome }, { "metadata", feedback.metadata },
        { "image",
            base::encode_base64(std::string_view(
                reinterpret_cast<const char*>(feedback.png->data()), feedback.png->size())) } };
    auto made = TRY(client());
    auto key = TRY(client_key(app));
    return send(made,
        { Method::post, "/submit", std::move(key), std::move(body),
            "Feedback could not be sent. Try again." });
}

namespace {

    class WithFeedback final : public scanner::Review {
    public:
        WithFeedback(shell::AppHandle app, std::shared_ptr<scanner::Review> inner)
            : m_app(std::move(app))
            , m_inner(std::move(inner))
        {
        }

        bool enabled() override { return m_inner->enabled(); }
        void initialize(const shell::AppHandle& app) override { m_inner->initialize(app); }
        std::optional<std::string> begin(const shell::AppHandle& app, std::string_view label,
            std::string_view mode, const Json& config, const Json& trigger) override
        {
            return m_inner->begin(app, label, mode, config, trigger);
        }
        void finish(std::string_view record_id, const Json& outcome) override
        {
            m_inner->finish(record_id, outcome);
        }
        void presented(std::string_view record_id, bool shown) override
        {
            m_inner->presented(record_id, shown);
        }
        void image(const shell::AppHandle& app, scanner::ReviewImage image) override
        {
            m_inner->image(app, std::move(image));
        }
        std::string fingerprint() override { return m_inner->fingerprint(); }

        std::optional<scanner::Feedback> evidence(std::span<const std::uint8_t> pixels, std::size_t width,
            std::size_t height, std::array<std::size_t, 2> cursor,
            std::optional<std::array<std::uint32_t, 4>> bounds, Json metadata) override
        {
            std::optional<Bounds> box;
            if (bounds)
                box = Bounds { (*bounds)[0], (*bounds)[1], (*bounds)[2], (*bounds)[3] };
            return scanner_feedback::evidence(
                pixels, width, height, { cursor[0], cursor[1] }, box, std::move(metadata));
        }
        Result<Json> upload(const scanner::Feedback& feedback, std::string_view outcome) override
        {
            return scanner_feedback::upload(m_app, feedback, outcome);
        }

    private:
        shell::AppHandle m_app;
        std::shared_ptr<scanner::Review> m_inner;
    };

}

std::shared_ptr<scanner::Review> with_feedback(
    const shell::AppHandle& app, std::shared_ptr<scanner::Review> inner)
{
    return std::make_shared<WithFeedback>(
        app, inner ? std::move(inner) : std::make_shared<scanner::Review>());
}

}
