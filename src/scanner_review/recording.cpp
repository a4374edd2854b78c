#include "scanner_review/recording.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/sha256.h"
#include "base/thread_name.h"
#include "base/uuid.h"
#include "scanner_review/access.h"
#include "scanner_review/store.h"

#include <png.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace scanner_review {

namespace {

    using Value = base::json::Value;

    constexpr std::string_view kStorageLimitReached
        = "Image storage limit reached. Original records were kept.";

    // What identifies the scan pipeline's source: the scanner's engine adapter, its capture, the
    // engine's protocol and the recording itself. A change of any of them changes this text.
    constexpr std::string_view kPipelineSource
        = "tollenbrook scan pipeline 6\n"
          "scanner: pointer and search bindings, crop rule of the icon scan\n"
          "scanner_capture: one BGRA frame of the game window\n"
          "scanner_worker: engine protocol 1, one JSON header line, raw "
          "BGRA pixels, one JSON reply line\n"
          "scanner_review: record format 18 members, RGB PNG crop\n";

    std::uint64_t elapsed_since(std::uint64_t created_at)
    {
        std::uint64_t now = now_ms();
        return now >= created_at ? now - created_at : 0;
    }

    // Every recording step that changes a record: copy it out of the index under the store lock,
    // change the copy, write it, and keep it only when the write succeeded. Unknown ids, a closed
    // store and a broken lock change nothing and send nothing.
    template <class Edit> void change_record(const shell::AppHandle& app, const std::string& id, Edit&& edit)
    {
        auto shared = store(app);
        if (!shared)
            return;
        {
            auto locked = (*shared)->lock();
            if (!locked)
                return;
            auto& review = **locked;
            if (!review.index.contains(id))
                return;
            auto copy = read_stored(review, id);
            if (!copy) {
                review.write_error = copy.error();
                review.last_error = std::move(copy.error());
            } else if (edit(*copy); auto written = write_record(review.root, *copy)) {
                note_written(review, *copy);
            } else {
                review.write_error = written.error();
                review.last_error = std::move(written.error());
            }
        }
        notify_changed(app);
    }

    struct ImageJob {
        shell::AppHandle app;
        std::string id;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        std::vector<std::uint8_t> rgb;
    };

    // Stores the PNG of one crop and notes the outcome in its record; the encoding runs outside
    // the store lock, the file write inside it.
    void store_image(ImageJob job)
    {
        std::optional<std::string> failure;
        auto png = encode_png(job.rgb, job.width, job.height);
        job.rgb = {};
        if (!png) {
            failure = std::move(png.error());
        } else if (auto shared = store(job.app); !shared) {
            failure = std::move(shared.error());
        } else {
            auto locked = (*shared)->lock();
            if (!locked)
                return;
            auto& review = **locked;
            if (!review.index.contains(job.id))
                return;
            if (review.image_bytes > kImageLimit || png->size() > kImageLimit - review.image_bytes) {
                review.full = true;
                failure = std::string(kStorageLimitReached);
            } else if (auto written = write_atomic(image_path(review.root, job.id), *png); !written) {
                review.write_error = written.error();
                review.last_error = written.error();
                failure = std::move(written.error());
            } else {
                review.image_bytes += png->size();
            }
        }
        change_record(job.app, job.id, [&](Record& record) {
            if (failure) {
                record.image_state = "failed";
                record.image_error = std::move(*failure);
            } else {
                record.image_state = "ready";
            }
        });
    }

    // The body of a thread of its own: nothing may leave it.
    void image_worker(ImageJob job)
    {
        base::name_this_thread("review-image");
        try {
            store_image(std::move(job));
        } catch (...) {
        }
    }

    Record new_record(
        const std::string& shortcut, const std::string& mode, const Value& config, const Value& trigger)
    {
        Record record;
        record.created_at = now_ms();
        record.version = std::string(kRecordVersion);
        record.pipeline = kPipeline;
        record.source_fingerprint = fingerprint();
        record.trigger = trigger;
        record.shortcut = shortcut;
        record.mode = mode;
        record.config = config;
        record.image_state = "none";
        record.result = Value { { "state", "capturing" } };
        record.annotation.outcome = "unreviewed";
        return record;
    }

}

namespace {

    std::optional<std::string> start_record(const shell::AppHandle& app, const std::string& shortcut,
        const std::string& mode, const Value& config, const Value& trigger)
    {
        if (!enabled())
            return std::nullopt;
        auto shared = store(app);
        std::string failure;
        if (!shared) {
            failure = std::move(shared.error());
        } else {
            auto locked = (*shared)->lock();
            if (!locked) {
                notify_changed(app);
                return std::nullopt;
            }
            auto& review = **locked;
            if (!review.recording || review.full || review.image_bytes >= kImageLimit
                || review.index.size() >= kRecordLimit)
                return std::nullopt;
            Record record = new_record(shortcut, mode, config, trigger);
            record.id = base::random_uuid();
            record.number = review.index.highest_number() + 1;
            auto written = write_record(review.root, record);
            if (written) {
                std::string id = record.id;
                note_written(review, record);
                review.write_error.reset();
                locked.reset();
                notify_changed(app);
                return id;
            }
            failure = std::move(written.error());
        }
        if (auto again = store(app)) {
            if (auto locked = (*again)->lock()) {
                (*locked)->write_error = failure;
                (*locked)->last_error = std::move(failure);
            }
        }
        notify_changed(app);
        return std::nullopt;
    }

    // Recording never fails a scan: whatever goes wrong in a step ends only that step (the scanner
    // calls them on threads of its own).
    template <class Step> void guarded(Step&& step) noexcept
    {
        try {
            step();
        } catch (...) {
        }
    }

}

std::optional<std::string> begin(const shell::AppHandle& app, const std::string& shortcut,
    const std::string& mode, const Value& config, const Value& trigger)
{
    std::optional<std::string> id;
    guarded([&] { id = start_record(app, shortcut, mode, config, trigger); });
    return id;
}

void image(const shell::AppHandle& app, const std::string& id, std::span<const std::uint8_t> bgra,
    std::uint64_t width, std::uint64_t height, std::uint64_t cursor_x, std::uint64_t cursor_y,
    std::uint64_t left, std::uint64_t top, std::uint64_t right, std::uint64_t bottom, const std::string& mode)
{
    guarded([&] {
        auto rgb = crop_rgb(bgra, width, height, left, top, right, bottom);
        if (!rgb)
            return;
        // A step that fails changes nothing; the worker still runs and finds the same.
        guarded([&] {
            change_record(app, id, [&](Record& record) {
                record.frame = std::array { width, height };
                record.cursor = std::array { cursor_x, cursor_y };
                record.crop = std::array { left, top, right, bottom };
                record.mode = mode;
                record.capture_ms = elapsed_since(record.created_at);
                record.image_state = "pending";
                record.result = Value { { "state", "recognizing" } };
            });
        });
        // The worker holds only the crop, so the scanner may drop the frame at once.
        std::thread(image_worker, ImageJob { app, id, right - left, bottom - top, std::move(*rgb) }).detach();
    });
}

void finish(const shell::AppHandle& app, const std::string& id, Value result)
{
    guarded([&] {
        if (!result.is_object())
            result = Value::object();
        change_record(app, id, [&](Record& record) {
            result["elapsedMs"] = elapsed_since(record.created_at);
            result["presented"] = false;
            record.result = std::move(result);
        });
    });
}

void presented(const shell::AppHandle& app, const std::string& id, bool visible)
{
    guarded([&] {
        change_record(app, id, [&](Record& record) {
            if (!record.result.is_object())
                record.result = Value::object();
            record.result["presented"] = visible;
            record.result["presentationMs"] = elapsed_since(record.created_at);
        });
    });
}

void notify_changed(const shell::AppHandle& app) { (void)app.emit("scanner-review-changed", Value(nullptr)); }

const std::string& fingerprint()
{
    static const std::string digest = base::sha256_hex(kPipelineSource);
    return digest;
}

std::optional<std::vector<std::uint8_t>> crop_rgb(std::span<const std::uint8_t> bgra, std::uint64_t width,
    std::uint64_t height, std::uint64_t left, std::uint64_t top, std::uint64_t right, std::uint64_t bottom)
{
    if (!(left < right && right <= width && top < bottom && bottom <= height))
        return std::nullopt;
    std::uint64_t pixels = 0;
    std::uint64_t bytes = 0;
    // Sizes come from the capture; a product that wraps must not pass for a small frame.
    if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, 4, &bytes)
        || bytes != bgra.size())
        return std::nullopt;
    std::vector<std::uint8_t> rgb;
    rgb.reserve((right - left) * (bottom - top) * 3);
    for (std::uint64_t row = top; row < bottom; ++row) {
        const std::uint8_t* pixel = bgra.data() + (row * width + left) * 4;
        for (std::uint64_t column = left; column < right; ++column, pixel += 4) {
            rgb.push_back(pixel[2]);
            rgb.push_back(pixel[1]);
            rgb.push_back(pixel[0]);
        }
    }
    return rgb;
}

Result<std::string> encode_png(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height)
{
    std::uint64_t pixels = 0;
    std::uint64_t bytes = 0;
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX
        || __builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, 3, &bytes)
        || bytes != rgb.size())
        return base::error_message("The image size does not match its pixels.");
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return base::error_message(message);
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return base::error_message(message);
    }
    out.resize(size);
    return out;
}

}
