// The record file format: what the reader accepts and refuses, the indented layout, and the
// shrinking that keeps every written record within what the loader reads.

#include "fixture.h"

#include "base/file.h"

using namespace review_test;
using scanner_review::Record;

namespace {

// A record file with only the required keys.
constexpr std::string_view kMinimal
    = R"({"id":"00000000-0000-4000-8000-000000000001","number":1,"createdAt":5,
"version":"0.10.128","pipeline":6,"shortcut":"Mouse4","mode":"regular","config":null,"imageState":"none",
"result":{"state":"capturing"},"annotation":{}})";

}

TEST(RecordFormat, AbsentOptionalKeysReadAsDefaultsAndAreAllWrittenBackIndented)
{
    auto record = scanner_review::read_record(kMinimal);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->source_fingerprint, "");
    EXPECT_TRUE(record->trigger.is_null());
    EXPECT_FALSE(
        record->capture_ms || record->frame || record->cursor || record->crop || record->image_error);
    EXPECT_EQ(record->annotation.outcome, "");
    EXPECT_FALSE(record->annotation.expected_item_id || record->annotation.attempts);
    EXPECT_EQ(record->annotation.updated_at, 0u);

    record->frame = std::array<std::uint64_t, 2> { 640, 480 };
    record->result = Value { { "state", "matched" }, { "engine", { { "b", 1 }, { "a", Value::array() } } } };
    EXPECT_EQ(scanner_review::record_file_text(*record), R"({
  "id": "00000000-0000-4000-8000-000000000001",
  "number": 1,
  "createdAt": 5,
  "version": "0.10.128",
  "pipeline": 6,
  "sourceFingerprint": "",
  "trigger": null,
  "captureMs": null,
  "shortcut": "Mouse4",
  "mode": "regular",
  "config": null,
  "frame": [
    640,
    480
  ],
  "cursor": null,
  "crop": null,
  "imageState": "none",
  "imageError": null,
  "result": {
    "engine": {
      "a": [],
      "b": 1
    },
    "state": "matched"
  },
  "annotation": {
    "outcome": "",
    "expectedItem": "",
    "expectedItemId": null,
    "attempts": null,
    "note": "",
    "updatedAt": 0
  }
})");
    // Texts with the layout's own characters are kept as they are.
    record->annotation.note = "a, b: {c} [d] \"e\\";
    auto again = scanner_review::read_record(scanner_review::record_file_text(*record));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->annotation.note, record->annotation.note);
    EXPECT_EQ(scanner_review::record_compact_text(*again), scanner_review::record_compact_text(*record));
}

TEST(RecordFormat, RefusesWhatIsNoRecordWithTheReadersTexts)
{
    struct Case {
        const char* why;
        std::string text;
        const char* error_start;
    };
    auto with = [](std::string_view from, std::string_view to) {
        std::string text(kMinimal);
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        { "the annotation is required", with(R"(,"annotation":{})", ""),
            "missing field `annotation` at line 3" },
        { "a key given twice", with(R"("number":1,)", R"("number":1,"number":2,)"),
            "duplicate field `number`" },
        { "a frame needs two numbers", with(R"("mode")", R"("frame":[640],"mode")"), "invalid length 1" },
        { "a crop needs four numbers", with(R"("mode")", R"("crop":[1,2,3],"mode")"), "invalid length 3" },
        { "numbers are unsigned", with(R"("number":1)", R"("number":-1)"), "invalid value: integer `-1`" },
        { "the pipeline fits 32 bits", with(R"("pipeline":6)", R"("pipeline":4294967296)"),
            "invalid value: integer `4294967296`" },
        { "a short array form", R"(["00000000-0000-4000-8000-000000000001",1])",
            "invalid length 2, expected struct Record with 18 elements" },
        { "a text is no record", R"("x")", "invalid type: string \"x\", expected struct Record" },
        { "nothing may follow the record", std::string(kMinimal) + " {}", "trailing characters" },
    };
    for (const auto& row : cases) {
        auto record = scanner_review::read_record(row.text);
        ASSERT_FALSE(record.has_value()) << row.why;
        EXPECT_TRUE(record.error().starts_with(row.error_start)) << row.why << ": " << record.error();
    }
    EXPECT_TRUE(scanner_review::read_record(with(R"("mode")", R"("frame":null,"mode")")).has_value());
}

TEST(RecordFormat, AnnotationsAndBatchesReadTheirOwnForms)
{
    auto empty = base::json::from_value<scanner_review::Annotation>(Value::object());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->outcome, "");
    EXPECT_EQ(empty->updated_at, 0u);
    // The array form may end early; the rest take their defaults.
    auto short_form = base::json::from_value<scanner_review::Annotation>(Value::parse(R"(["wrong","Item"])"));
    ASSERT_TRUE(short_form.has_value()) << short_form.error();
    EXPECT_EQ(short_form->outcome, "wrong");
    EXPECT_EQ(short_form->expected_item, "Item");
    EXPECT_FALSE(short_form->attempts);

    auto batch = base::json::from_value<scanner_review::Batch>(Value::parse(R"({"reports":[],"more":true})"));
    ASSERT_TRUE(batch.has_value());
    EXPECT_TRUE(batch->reports.empty());
    auto without = base::json::from_value<scanner_review::Batch>(Value::object());
    EXPECT_EQ(without, std::unexpected(std::string("missing field `reports`")));
    auto report = base::json::from_value<scanner_review::Batch>(
        Value::parse(R"({"reports":[{"id":"r","image":"","metadata":null}]})"));
    EXPECT_EQ(report, std::unexpected(std::string("missing field `receivedAt`")));
}

TEST(RecordFormat, AnOversizedRecordIsStoredShrunkAndLoadsAgain)
{
    test_support::TempFolder root;
    fs::create_directories(root / "records");
    const std::string big(200'000, 'x');
    // Plain members enough that the plain form alone is still too large.
    Value many_texts { { "state", "error" } };
    for (int i = 0; i < 140; ++i)
        many_texts["m" + std::to_string(i)] = std::string(1000, 'm');
    struct Case {
        const char* why;
        Value result;
        Value config;
        Value expected_result;
        bool config_kept;
    };
    const Case cases[] = {
        { "the engine's reply goes first, the plain members stay",
            Value { { "state", "matched" }, { "itemId", "abc" }, { "confidence", 0.5 },
                { "engine", { { "diagnostics", big } } } },
            Value { { "enabled", true } },
            Value {
                { "state", "matched" }, { "itemId", "abc" }, { "confidence", 0.5 }, { "truncated", true } },
            true },
        { "then every member but the state", many_texts, Value { { "enabled", true } },
            Value { { "state", "error" }, { "truncated", true } }, true },
        { "then the configuration", Value { { "state", "error" } }, Value { { "huge", big } },
            Value { { "state", "error" }, { "truncated", true } }, false },
    };
    unsigned n = 0;
    for (const auto& row : cases) {
        ++n;
        auto record = sample_record(uuid(n), n, 1);
        record.result = row.result;
        record.config = row.config;
        auto written = scanner_review::write_record(root.path(), record);
        ASSERT_TRUE(written.has_value()) << row.why << ": " << written.error();
        auto file = scanner_review::record_path(root.path(), record.id);
        EXPECT_LE(fs::file_size(file), scanner_review::kRecordFileLimit) << row.why;
        auto loaded = scanner_review::load_records(root.path());
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->notice) << row.why;
        ASSERT_TRUE(loaded->index.contains(record.id)) << row.why;
        const auto& stored = loaded->index.at(record.id);
        // The caller's copy is the stored one.
        EXPECT_EQ(scanner_review::record_compact_text(stored), scanner_review::record_compact_text(record));
        EXPECT_EQ(stored.result, row.expected_result) << row.why;
        EXPECT_EQ(stored.config.is_null(), !row.config_kept) << row.why;
    }
}

TEST(RecordFormat, ARecordTheLoaderWouldNotTakeIsNeverWritten)
{
    test_support::TempFolder root;
    fs::create_directories(root / "records");
    auto oversized = sample_record(uuid(1), 1, 1);
    oversized.shortcut = std::string(200'000, 's');
    EXPECT_FALSE(scanner_review::write_record(root.path(), oversized).has_value());
    auto misnamed = sample_record("../escape", 2, 1);
    EXPECT_FALSE(scanner_review::write_record(root.path(), misnamed).has_value());
    EXPECT_TRUE(fs::is_empty(root / "records"));
    EXPECT_FALSE(fs::exists(root / "escape.json"));
}
