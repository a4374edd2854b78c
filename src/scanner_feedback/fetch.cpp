#include "scanner_feedback/fetch.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "scanner_feedback/service.h"
#include "scanner_review/access.h"
#include "scanner_review/recording.h"
#include "scanner_review/store.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scanner_feedback {

namespace {

    using scanner_review::Record;
    using scanner_review::RemoteReport;

    constexpr std::string_view kInvalidImage = "Invalid feedback image";
    constexpr std::string_view kFilesDiffer = "Existing feedback files differ. Server evidence was kept.";
    constexpr std::string_view kStorageFull = "Local review storage is full. Server copies were kept.";
    constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
    constexpr std::size_t kVersionLength = 40;
    // Any installation sends any metadata: the other texts a record takes from it are cut too, so
    // that every report fits a record file once its free values are shrunk.
    constexpr std::size_t kLabelLength = 64;

    const Json* member(const Json& metadata, const char* key)
    {
        if (!metadata.is_object())
            return nullptr;
        auto found = metadata.find(key);
        return found == metadata.end() ? nullptr : &*found;
    }

    std::optional<std::uint64_t> non_negative(const Json* value)
    {
        if (!value)
            return std::nullopt;
        if (value->is_number_unsigned())
            return value->get<std::uint64_t>();
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(value->get<std::int64_t>());
        return std::nullopt;
    }

    std::optional<std::string> text(const Json* value)
    {
        if (!value || !value->is_string())
            return std::nullopt;
        return value->get<std::string>();
    }

    template <std::size_t N> std::optional<std::array<std::uint64_t, N>> numbers(const Json* value)
    {
        if (!value || !value->is_array() || value->size() != N)
            return std::nullopt;
        std::array<std::uint64_t, N> out {};
        for (std::size_t at = 0; at < N; ++at) {
            auto number = non_negative(&(*value)[at]);
            if (!number)
                return std::nullopt;
            out[at] = *number;
        }
        return out;
    }

    Json value_or_null(const Json* value) { return value ? *value : Json(); }

    // The first `count` characters (Unicode scalar values) of a UTF-8 text.
    std::string first_characters(const std::string& text, std::size_t count)
    {
        std::size_t at = 0;
        for (std::size_t seen = 0; at < text.size() && seen < count; ++seen)
            at += base::decode_utf8_at(text, at).length;
        return text.substr(0, at);
    }

    bool is_community(const Record& record)
    {
        return record.trigger.is_object() && record.trigger.contains("source")
            && record.trigger["source"] == Json("community");
    }

    // Attributes read without following links: a plain file, not a folder or a link.
    bool plain_file(const std::filesystem::path& path)
    {
        struct stat attributes { };
        return ::lstat(path.c_str(), &attributes) == 0 && S_ISREG(attributes.st_mode);
    }

    Result<void> flush_file(const std::filesystem::path& path)
    {
        base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file)
            return std::unexpected(base::system_error_text(errno));
        if (::fsync(file.get()) != 0)
            return std::unexpected(base::system_error_text(errno));
        return {};
    }

    bool acknowledged(const Json& reply)
    {
        if (!reply.is_object())
            return false;
        auto deleted = non_negative(member(reply, "deleted"));
        return deleted && *deleted == 1;
    }

    struct Counts {
        std::int32_t imported = 0;
        std::int32_t existing = 0;
    };

}

Record remote_record(const RemoteReport& report, std::string id, std::uint64_t number)
{
    const auto& metadata = report.metadata;
    Record record;
    record.id = std::move(id);
    record.number = number;
    auto version = text(member(metadata, "version"));
    record.version = version ? first_characters(*version, kVersionLength) : "unknown";
    auto pipeline = non_negative(member(metadata, "pipeline"));
    record.pipeline = pipeline ? static_cast<std::uint32_t>(*pipeline & 0xffff'ffffu) : 6;
    auto cut = [&](const char* key, std::string fallback) {
        auto found = text(member(metadata, key));
        return found ? first_characters(*found, kLabelLength) : std::move(fallback);
    };
    record.shortcut = cut("shortcut", "Community feedback");
    record.mode = cut("mode", "regular");
    record.created_at = non_negative(member(metadata, "createdAt")).value_or(report.received_at);
    record.source_fingerprint = cut("sourceFingerprint", "");
    record.trigger = Json { { "source", "community" },
        { "submittedOutcome", value_or_null(member(metadata, "submittedOutcome")) },
        { "receivedAt", report.received_at }, { "imageSize", value_or_null(member(metadata, "imageSize")) } };
    record.config = value_or_null(member(metadata, "config"));
    record.frame = numbers<2>(member(metadata, "frame"));
    record.cursor = numbers<2>(member(metadata, "cursor"));
    record.crop = numbers<4>(member(metadata, "crop"));
    record.image_state = "ready";
    record.result = value_or_null(member(metadata, "result"));
    record.annotation.outcome = "unreviewed";
    return record;
}

Result<Stored> save_remote(
    const shell::AppHandle& app, const RemoteReport& report, const std::string& id, const std::string& image)
{
    auto shared = TRY(scanner_review::store(app));
    {
        auto store = shared->lock();
        if (!store)
            return base::error_message(scanner_review::kReviewLogUnavailable);
        TRY(scanner_review::reload(**store));
        auto image_file = scanner_review::image_path((*store)->root, id);
        auto record_file = scanner_review::record_path((*store)->root, id);
        auto listed = (*store)->index.find(id);
        if (listed != (*store)->index.end() && plain_file(image_file) && plain_file(record_file)) {
            if (!is_community(listed->second))
                return base::error_message(kFilesDiffer);
            auto stored = base::read_file(image_file, image.size() + 1);
            if (!stored && stored.error().kind != base::ReadFailure::Kind::too_large)
                return std::unexpected(std::move(stored.error().message));
            if (!stored || *stored != image)
                return base::error_message(kFilesDiffer);
            // Already here from an interrupted run: make sure it is on the disk before the service
            // is told to drop its copy.
            TRY(flush_file(image_file));
            TRY(flush_file(record_file));
            return Stored::existing;
        }
        if ((*store)->index.size() >= scanner_review::kRecordLimit
            || (*store)->image_bytes + image.size() > scanner_review::kImageLimit)
            return base::error_message(kStorageFull);
        std::uint64_t old_size = 0;
        if (struct stat attributes {}; ::lstat(image_file.c_str(), &attributes) == 0)
            old_size = static_cast<std::uint64_t>(attributes.st_size);
        Record record;
        if (listed != (*store)->index.end()) {
            record = listed->second;
        } else {
            std::uint64_t highest = 0;
            for (const auto& [_, held] : (*store)->index)
                highest = std::max(highest, held.number);
            record = remote_record(report, id, highest + 1);
        }
        TRY(scanner_review::write_next(image_file, image));
        // Shrinks an oversized record so that the loader reads it back; `record` is what was written.
        if (auto written = scanner_review::write_record((*store)->root, record); !written) {
            // An image no listed record names would only count toward the image total.
            if (listed == (*store)->index.end()) {
                std::error_code ignored;
                std::filesystem::remove(image_file, ignored);
            }
            return std::unexpected(std::move(written.error()));
        }
        auto& bytes = (*store)->image_bytes;
        bytes = (bytes > old_size ? bytes - old_size : 0) + image.size();
        (*store)->index[id] = std::move(record);
    }
    scanner_review::notify_changed(app);
    return Stored::imported;
}

Result<Json> fetch_reports(const shell::AppHandle& app)
{
    auto made = TRY(client());
    auto key = TRY(scanner_review::reviewer_key());

    Counts counts;
    int batches = 0;
    bool more = false;
    for (;;) {
        auto reply = TRY(send(made,
            { Method::post, "/fetch", key, Json::object(),
                "Feedback download interrupted. Retry to continue safely." }));
        auto batch = base::json::from_value<scanner_review::Batch>(reply);
        if (!batch)
            return base::error_message("Invalid feedback response");
        if (batch->reports.empty())
            break;
        ++batches;
        for (const auto& report : batch->reports) {
            auto image = base::decode_base64(report.image);
            if (!image)
                return base::error_message(kInvalidImage);
            // The record is filed under one spelling of the id whatever form the service used; the
            // acknowledgement still names the id as received.
            auto id = base::canonical_uuid(report.id);
            if (!id)
                return base::error_message("Invalid feedback identifier");
            if (image->size() < kPngSignature.size() || image->size() > 2'097'152
                || !image->starts_with(kPngSignature))
                return base::error_message(kInvalidImage);
            auto stored = TRY(save_remote(app, report, *id, *image));
            ++(stored == Stored::imported ? counts.imported : counts.existing);

            auto ack = TRY(send(made,
                { Method::post, "/ack", key, Json { { "ids", Json::array({ report.id }) } },
                    "Saved locally. Server cleanup interrupted; fetch again to finish safely." }));
            if (!acknowledged(ack))
                return base::error_message(
                    "Saved locally. A server copy remains; fetch again to finish cleanup.");
            (void)app.emit(
                "scanner-review-transfer", Json { { "saved", counts.imported + counts.existing } });
        }
        if (batches >= kBatchesPerRun) {
            more = true;
            break;
        }
    }
    scanner_review::notify_changed(app);
    return Json { { "existing", counts.existing }, { "imported", counts.imported }, { "more", more } };
}

}
