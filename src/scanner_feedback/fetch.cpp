#include "scanner_feedback/fetch.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json_extents.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "scanner_feedback/feedback.h"
#include "scanner_feedback/service.h"
#include "scanner_review/access.h"
#include "scanner_review/recording.h"
#include "scanner_review/store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scanner_feedback {

namespace {

    using scanner_review::Record;
    using scanner_review::RemoteReport;

    constexpr std::string_view kInvalidImage = "Invalid feedback image";
    constexpr std::string_view kFilesDiffer = "Existing feedback files differ. Server evidence was kept.";
    constexpr std::string_view kReportsRemain
        = "Reports that cannot be stored remain at the service and hold back the reports behind them.";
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
            if (!listed->second.community)
                return base::error_message(kFilesDiffer);
            // One of base::kept::review_images, read to one byte past the image it must equal.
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
            record = TRY(scanner_review::read_stored(**store, id));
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
        scanner_review::note_written(**store, record);
    }
    scanner_review::notify_changed(app);
    return Stored::imported;
}

namespace {

    using base::json::Kind;
    using base::json::Token;

    // Array elements and object members one report may keep from its metadata: a record file
    // spends a line of at least eight bytes on each, so more could never be stored whole.
    constexpr std::size_t kReportNodes = scanner_review::kRecordFileLimit / 8;

    enum class Member { id, image, metadata, received_at, none };

    Member member_named(std::string_view key)
    {
        if (key == "id")
            return Member::id;
        if (key == "image")
            return Member::image;
        if (key == "metadata")
            return Member::metadata;
        if (key == "receivedAt")
            return Member::received_at;
        return Member::none;
    }

    // Passes over what is left of the value `token` began.
    Result<void> pass_over(base::json::Input& in, const Token& token)
    {
        Json nothing;
        std::size_t none = 0;
        bool cut = false;
        return read_within(in, token, nothing, none, cut);
    }

    // A kept value whose budget ran out keeps only its plain members, as a record too large for
    // its file would.
    Json reduced(const Json& partial)
    {
        Json kept = Json::object();
        if (partial.is_object()) {
            for (const auto& [key, member] : partial.items()) {
                if (member.is_null() || member.is_boolean() || member.is_number()
                    || (member.is_string() && member.get_ref<const std::string&>().size() <= 1024))
                    kept[key] = member;
            }
        }
        kept["truncated"] = true;
        return kept;
    }

    Result<void> read_metadata(base::json::Input& in, const Token& token, Json& out)
    {
        if (token.kind != Kind::object) {
            // Not an object: no member of it is taken.
            out = nullptr;
            return pass_over(in, token);
        }
        out = Json::object();
        std::size_t left = kReportNodes;
        return base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
            static constexpr std::pair<std::string_view, std::size_t> texts[]
                = { { "version", kVersionLength }, { "shortcut", kLabelLength }, { "mode", kLabelLength },
                      { "sourceFingerprint", kLabelLength } };
            static constexpr std::string_view values[] = { "pipeline", "createdAt", "frame", "cursor", "crop",
                "submittedOutcome", "imageSize", "config", "result" };
            std::string name(key);
            auto value = TRY(in.next());
            for (const auto& [text_key, length] : texts) {
                if (name != text_key)
                    continue;
                if (value.kind != Kind::string) {
                    out[name] = nullptr;
                    return pass_over(in, value);
                }
                out[name] = first_characters(std::string(value.string.substr(0, length * 4)), length);
                return {};
            }
            if (std::find(std::begin(values), std::end(values), name) == std::end(values))
                return pass_over(in, value);
            Json kept;
            bool cut = false;
            TRY(read_within(in, value, kept, left, cut));
            out[name] = cut ? reduced(kept) : std::move(kept);
            return {};
        });
    }

    // Reads one member of a report; a member of the wrong form makes the report invalid but the
    // walk goes on, so that the report's id is still known.
    Result<void> read_member(base::json::Input& in, Member member, Incoming& incoming, bool& seen)
    {
        auto value = TRY(in.next());
        auto refuse = [&](const char* why) -> Result<void> {
            if (!incoming.invalid)
                incoming.invalid = why;
            return pass_over(in, value);
        };
        if (member == Member::none)
            return pass_over(in, value);
        if (seen)
            return refuse("a member is given twice");
        seen = true;
        switch (member) {
        case Member::id:
            if (value.kind != Kind::string)
                return refuse("the id is not a text");
            incoming.id = std::string(value.string);
            incoming.report.id = *incoming.id;
            return {};
        case Member::image:
            if (value.kind != Kind::string)
                return refuse("the image is not a text");
            incoming.report.image = std::string(value.string);
            return {};
        case Member::metadata:
            return read_metadata(in, value, incoming.report.metadata);
        case Member::received_at:
            if (value.kind != Kind::unsigned_integer)
                return refuse("receivedAt is not a non-negative integer");
            incoming.report.received_at = value.unsigned_integer;
            return {};
        case Member::none:
            break;
        }
        return {};
    }

    Result<Incoming> read_report(base::json::Input& in)
    {
        Incoming incoming;
        auto token = TRY(in.next());
        std::array<bool, 4> seen {};
        if (token.kind == Kind::object) {
            TRY(base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
                auto member = member_named(key);
                bool ignored = false;
                return read_member(
                    in, member, incoming, member == Member::none ? ignored : seen[static_cast<int>(member)]);
            }));
        } else if (token.kind == Kind::array) {
            // The positional form: id, image, metadata, receivedAt.
            std::size_t at = 0;
            TRY(base::json::for_each_element(in, [&]() -> Result<void> {
                if (at == seen.size()) {
                    if (!incoming.invalid)
                        incoming.invalid = "the report has more than four members";
                    return in.skip();
                }
                auto member = static_cast<Member>(at);
                return read_member(in, member, incoming, seen[at++]);
            }));
        } else {
            incoming.invalid = "the report is neither an object nor an array";
            TRY(pass_over(in, token));
            return incoming;
        }
        if (!incoming.invalid && std::find(seen.begin(), seen.end(), false) != seen.end())
            incoming.invalid = "a member is missing";
        return incoming;
    }

}

namespace {

    using base::json::Extents;
    using base::json::text_of;

    // The id of a report the strict reader refused, where its own member can still be read: the
    // first "id" of the object form, the first element of the positional form.
    std::optional<std::string> readable_id(std::string_view raw)
    {
        Extents in(raw);
        if (in.take('[')) {
            auto first = in.value();
            return first ? text_of(*first) : std::nullopt;
        }
        if (!in.take('{'))
            return std::nullopt;
        do {
            auto key = in.value();
            if (!key || !in.take(':'))
                return std::nullopt;
            auto value = in.value();
            if (!value)
                return std::nullopt;
            if (text_of(*key) == "id")
                return text_of(*value);
        } while (in.take(','));
        return std::nullopt;
    }

    Incoming read_report_text(std::string_view raw)
    {
        base::json::TextInput in(raw);
        auto read = read_report(in);
        Result<void> finished = read ? in.finish() : Result<void>();
        if (read && finished)
            return std::move(*read);
        Incoming incoming;
        incoming.invalid = "the report cannot be read: " + (read ? finished.error() : read.error());
        incoming.id = readable_id(raw);
        if (incoming.id)
            incoming.report.id = *incoming.id;
        return incoming;
    }

}

Result<std::size_t> read_batch(std::string_view text, const std::function<Result<void>(Incoming)>& each)
{
    auto invalid = [&]() -> std::unexpected<std::string> {
        // Not even the frame of a batch: a reply that is no JSON at all is the service's trouble.
        if (!is_json_text(text))
            return base::error_message(kTemporarilyUnavailable);
        return base::error_message("Invalid feedback response");
    };
    Extents in(text);
    std::size_t count = 0;
    // The reports array, each report read on its own.
    auto reports = [&]() -> Result<void> {
        if (!in.take('['))
            return invalid();
        if (in.take(']'))
            return {};
        do {
            auto raw = in.value();
            if (!raw)
                return invalid();
            ++count;
            TRY(each(read_report_text(*raw)));
        } while (in.take(','));
        return in.take(']') ? Result<void>() : invalid();
    };
    bool found = false;
    if (in.take('{')) {
        if (!in.take('}')) {
            do {
                auto key = in.value();
                if (!key || !key->starts_with('"') || !in.take(':'))
                    return invalid();
                if (text_of(*key) == "reports") {
                    if (found)
                        return invalid();
                    found = true;
                    TRY(reports());
                } else if (!in.value()) {
                    return invalid();
                }
            } while (in.take(','));
            if (!in.take('}'))
                return invalid();
        }
    } else if (in.take('[')) {
        // The positional form holds the reports alone.
        if (!in.take(']')) {
            found = true;
            TRY(reports());
            if (!in.take(']'))
                return invalid();
        }
    }
    if (!found || !in.at_end())
        return invalid();
    return count;
}

namespace {

    // An id for a report that cannot go under its own, the same for the same id and image so that
    // a run after an interrupted one finds it stored.
    std::string set_aside_id(std::string_view id, std::string_view image)
    {
        base::Sha256 hash;
        hash.update(id);
        hash.update(std::string_view("\0", 1));
        hash.update(image);
        auto digest = hash.finish();
        // A name-based UUID (version 8, RFC 9562 variant).
        digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x80);
        digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (std::size_t at = 0; at < 16; ++at) {
            if (at == 4 || at == 6 || at == 8 || at == 10)
                text.push_back('-');
            text.push_back(digits[digest[at] >> 4]);
            text.push_back(digits[digest[at] & 0x0f]);
        }
        return text;
    }

    // Why a report cannot be stored under its own id, or nothing when it can be: what is wrong with
    // a report that is no report, else the texts a run used to stop with.
    std::optional<std::string_view> refusal(const Incoming& incoming, const std::optional<std::string>& image,
        const std::optional<std::string>& id)
    {
        if (incoming.invalid)
            return *incoming.invalid;
        if (!image)
            return kInvalidImage;
        if (!id)
            return "Invalid feedback identifier";
        if (image->size() < kPngSignature.size() || image->size() > kMaxImageBytes
            || !image->starts_with(kPngSignature))
            return kInvalidImage;
        return std::nullopt;
    }

}

Result<Json> fetch_reports(const shell::AppHandle& app)
{
    auto made = TRY(client());
    auto key = TRY(scanner_review::reviewer_key());

    Counts counts;
    int batches = 0;
    bool more = false;
    // Whether the service dropped its copy of `id`.
    auto acknowledge = [&](const std::string& id, std::string_view unsent) -> Result<bool> {
        auto ack
            = TRY(send(made, { Method::post, "/ack", key, Json { { "ids", Json::array({ id }) } }, unsent }));
        return acknowledged(ack);
    };
    // A report that no run could store is dropped from the service with a line saying which and
    // why; kept there it would come back first in every batch and hold back all behind it.
    auto skip = [&](const Incoming& incoming, std::string_view reason) -> Result<bool> {
        if (!incoming.id) {
            std::fprintf(stderr, "scanner feedback: a report without an id was skipped (%.*s)\n",
                static_cast<int>(reason.size()), reason.data());
            return false;
        }
        std::fprintf(stderr, "scanner feedback: report %s was skipped and acknowledged (%.*s)\n",
            incoming.id->c_str(), static_cast<int>(reason.size()), reason.data());
        bool dropped
            = TRY(acknowledge(*incoming.id, "Feedback download interrupted. Retry to continue safely."));
        // Nothing of it was stored: a service that keeps it anyway must not stop this run or the next.
        if (!dropped)
            std::fprintf(
                stderr, "scanner feedback: the service kept the skipped report %s\n", incoming.id->c_str());
        return dropped;
    };
    for (;;) {
        auto reply = TRY(send_for_text(made,
            { Method::post, "/fetch", key, Json::object(),
                "Feedback download interrupted. Retry to continue safely." }));
        bool settled = false; // some report of this batch left the service
        bool copy_remains = false; // a report of this batch was stored but stayed at the service
        auto reports = TRY(read_batch(reply, [&](Incoming incoming) -> Result<void> {
            const auto& report = incoming.report;
            std::optional<std::string> image;
            std::optional<std::string> id;
            // A text longer than the Base64 of the largest image is refused before it is decoded.
            constexpr std::size_t kLongestImageText = (kMaxImageBytes + 2) / 3 * 4;
            if (!incoming.invalid && report.image.size() <= kLongestImageText) {
                if (auto decoded = base::decode_base64(report.image))
                    image = std::move(*decoded);
                // The record is filed under one spelling of the id whatever form the service used;
                // the acknowledgement still names the id as received.
                id = base::canonical_uuid(report.id);
            }
            if (auto reason = refusal(incoming, image, id)) {
                settled |= TRY(skip(incoming, *reason));
                return {};
            }
            auto stored = save_remote(app, report, *id, *image);
            if (!stored && stored.error() == kFilesDiffer) {
                // Another report under an id already stored: kept beside it rather than over it.
                auto beside = set_aside_id(*id, *image);
                std::fprintf(stderr, "scanner feedback: report %s differs from the one stored; kept as %s\n",
                    report.id.c_str(), beside.c_str());
                stored = save_remote(app, report, beside, *image);
            }
            if (!stored)
                return std::unexpected(std::move(stored.error()));
            ++(*stored == Stored::imported ? counts.imported : counts.existing);
            bool dropped = TRY(acknowledge(
                report.id, "Saved locally. Server cleanup interrupted; fetch again to finish safely."));
            (void)app.emit(
                "scanner-review-transfer", Json { { "saved", counts.imported + counts.existing } });
            // Stored all the same: the reports behind it go on, and the next run finds it stored.
            if (!dropped) {
                std::fprintf(
                    stderr, "scanner feedback: the service kept the stored report %s\n", report.id.c_str());
                copy_remains = true;
                return {};
            }
            settled = true;
            return {};
        }));
        if (reports == 0)
            break;
        ++batches;
        if (batches >= kBatchesPerRun) {
            more = true;
            break;
        }
        // The service kept every report of the batch: the next batch would be this one again, and
        // what waits behind it is not reached, which no answer may pass off as done.
        if (!settled) {
            scanner_review::notify_changed(app);
            if (copy_remains)
                return base::error_message(
                    "Saved locally. A server copy remains; fetch again to finish cleanup.");
            return base::error_message(kReportsRemain);
        }
    }
    scanner_review::notify_changed(app);
    return Json { { "existing", counts.existing }, { "imported", counts.imported }, { "more", more } };
}

}
