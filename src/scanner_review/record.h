#pragma once

// One recorded scan: a `Record` with its reviewers' `Annotation`, stored as one indented JSON file
// in the store's "records" folder (the id with ".json") beside the PNG crop in "images" (the id
// with ".png"). Also the two wire records of the feedback service's fetch reply.

#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanner_review {

// The largest record file the loader reads; write_record never writes a larger one.
inline constexpr std::size_t kRecordFileLimit = base::kept::review_records.cap;

// The version and pipeline generation that new records carry.
inline constexpr std::string_view kRecordVersion = "0.10.128";
inline constexpr std::uint32_t kPipeline = 6;

// The reviewers' label. Every member is optional on read; an array form may end early.
struct Annotation {
    // "unreviewed", "correct", "missed", "retried" or "wrong" as written here; any text is kept on read.
    std::string outcome;
    std::string expected_item;
    std::optional<std::string> expected_item_id;
    std::optional<std::uint32_t> attempts;
    std::string note;
    // Milliseconds since 1970 of the last label change; 0 for a record never labelled.
    std::uint64_t updated_at = 0;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Annotation>("struct Annotation",
            field("outcome", &Annotation::outcome).or_default(),
            field("expectedItem", &Annotation::expected_item).or_default(),
            field("expectedItemId", &Annotation::expected_item_id).or_default(),
            field("attempts", &Annotation::attempts).or_default(),
            field("note", &Annotation::note).or_default(),
            field("updatedAt", &Annotation::updated_at).or_default())
            .positional();
    }
};

struct Record {
    // A UUID text, also the stem of both file names.
    std::string id;
    std::uint64_t number = 0;
    std::uint64_t created_at = 0;
    std::string version;
    std::uint32_t pipeline = 0;
    std::string source_fingerprint;
    // The input event that started the scan; records from feedback reports carry {"source": "community", …}.
    base::json::Value trigger;
    std::optional<std::uint64_t> capture_ms;
    std::string shortcut;
    std::string mode;
    // The scanner configuration at the time of the scan; null when it could not be converted.
    base::json::Value config;
    std::optional<std::array<std::uint64_t, 2>> frame;
    std::optional<std::array<std::uint64_t, 2>> cursor;
    // left, top, right, bottom; right and bottom exclusive.
    std::optional<std::array<std::uint64_t, 4>> crop;
    // "none", "pending", "ready" or "failed".
    std::string image_state;
    std::optional<std::string> image_error;
    // The scan's progress and outcome; its member "state" is "capturing", "recognizing", an end state
    // or "interrupted".
    base::json::Value result;
    Annotation annotation;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Record>("struct Record", field("id", &Record::id),
            field("number", &Record::number), field("createdAt", &Record::created_at),
            field("version", &Record::version), field("pipeline", &Record::pipeline),
            field("sourceFingerprint", &Record::source_fingerprint).or_default(),
            field("trigger", &Record::trigger).or_default(),
            field("captureMs", &Record::capture_ms).or_default(), field("shortcut", &Record::shortcut),
            field("mode", &Record::mode), field("config", &Record::config),
            field("frame", &Record::frame).or_default(), field("cursor", &Record::cursor).or_default(),
            field("crop", &Record::crop).or_default(), field("imageState", &Record::image_state),
            field("imageError", &Record::image_error).or_default(), field("result", &Record::result),
            field("annotation", &Record::annotation))
            .positional();
    }
};

// One submitted verdict as the feedback service hands it out.
struct RemoteReport {
    std::string id;
    // The crop as standard base64 of a PNG file.
    std::string image;
    base::json::Value metadata;
    std::uint64_t received_at = 0;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<RemoteReport>("struct RemoteReport", field("id", &RemoteReport::id),
            field("image", &RemoteReport::image), field("metadata", &RemoteReport::metadata),
            field("receivedAt", &RemoteReport::received_at))
            .positional();
    }
};

// The reply of a fetch.
struct Batch {
    std::vector<RemoteReport> reports;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Batch>("struct Batch", field("reports", &Batch::reports)).positional();
    }
};

// A record from the bytes of its file: one JSON value followed by nothing but white space; errors
// carry " at line N column M".
Result<Record> read_record(std::string_view bytes);

// The file text of a record: indented by two spaces, members in declared order, the members of
// trigger, config and result in byte order of their keys.
std::string record_file_text(const Record& record);

// The compact text of a record, members in declared order (the label command's answer).
std::string record_compact_text(const Record& record);

// root/"records"/(id + ".json").
std::filesystem::path record_path(const std::filesystem::path& root, std::string_view id);
// root/"images"/(id + ".png").
std::filesystem::path image_path(const std::filesystem::path& root, std::string_view id);

inline constexpr std::string_view kRecordTooLarge = "Scan log record is too large to store.";

// The file text of a record that the loader reads back. A record whose text would pass
// kRecordFileLimit is first shrunk, in place, by reducing its result to its plain members, then its
// result to its state, then its config to null, then its trigger to its plain members, then its
// trigger to its source; one that is still too large is refused with kRecordTooLarge.
Result<std::string> storable_text(Record& record);

// Writes the record's file (storable_text) through `write_atomic`; a record whose id is no UUID is
// refused. The caller keeps `record` as written.
Result<void> write_record(const std::filesystem::path& root, Record& record);

}
