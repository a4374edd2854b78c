#include "scanner_review/commands.h"

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "scanner/catalog.h"
#include "scanner_review/access.h"
#include "scanner_review/recording.h"
#include "scanner_review/store.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <utility>

namespace scanner_review {

namespace fs = std::filesystem;

namespace {

    using Value = base::json::Value;

    constexpr std::string_view kScanLogNotFound = "Scan log not found";
    constexpr std::string_view kImageTooLarge = "Image is too large.";
    constexpr std::string_view kChooseItem = "Choose an item from the search results.";
    constexpr std::string_view kCheckFields = "Check the scan review fields.";
    constexpr std::string_view kConfirmCleanup = "Confirm local cleanup in Scan Review.";
    constexpr std::string_view kOutsideAppData = "Review storage is outside the app data folder.";
    constexpr std::string_view kFolderNotOpened
        = "The scan images folder could not be opened in File Explorer.";

    constexpr std::array<std::string_view, 5> kOutcomes
        = { "unreviewed", "correct", "missed", "retried", "wrong" };
    constexpr std::size_t kExpectedItemLimit = 250;
    constexpr std::size_t kNoteLimit = 4000;
    constexpr std::uint32_t kMostAttempts = 100;

    std::mutex g_opener_lock;
    FolderOpener g_opener;

    std::unexpected<std::string> system_error(const std::error_code& error)
    {
        return base::error_message(error.message());
    }

    // The reviewer gate of every review command: the main window, with reviewer access unlocked.
    Result<void> admit(const shell::Window& caller)
    {
        if (caller.label() != "main" || !enabled())
            return base::error_message(kUnlockReviewer);
        return {};
    }

    Result<SharedStore> admitted_store(const shell::Window& caller)
    {
        TRY(admit(caller));
        return store(caller.app_handle());
    }

    // Unicode scalar values of UTF-8 text: every byte that does not continue a sequence starts one.
    std::size_t characters(std::string_view text)
    {
        return static_cast<std::size_t>(std::count_if(
            text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
    }

    // Full Unicode lower-casing, not just ASCII.
    std::string lower(std::string_view text)
    {
        std::string out;
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
            .toLower(icu::Locale::getRoot())
            .toUTF8String(out);
        return out;
    }

    std::string search_text(const Record& record)
    {
        return lower(std::to_string(record.number) + " " + record.annotation.expected_item + " "
            + base::json::to_text(record.result) + " " + record.annotation.note);
    }

    Result<void> check_annotation(Annotation& annotation)
    {
        if (annotation.expected_item_id) {
            auto name = scanner::catalog_name(*annotation.expected_item_id);
            if (!name)
                return base::error_message(kChooseItem);
            annotation.expected_item = std::move(*name);
        }
        bool known = std::find(kOutcomes.begin(), kOutcomes.end(), annotation.outcome) != kOutcomes.end();
        if (!known || characters(annotation.expected_item) > kExpectedItemLimit
            || characters(annotation.note) > kNoteLimit
            || (annotation.attempts && (*annotation.attempts < 1 || *annotation.attempts > kMostAttempts)))
            return base::error_message(kCheckFields);
        annotation.updated_at = now_ms();
        return {};
    }

    // The store root must be the review folder of the local application-data folder itself, not a
    // place a link leads to.
    Result<void> check_store_root(const shell::AppHandle& app, const fs::path& root)
    {
        auto local = app.app_local_data_dir();
        if (!local || !local->has_parent_path())
            return base::error_message("unknown path");
        std::error_code error;
        auto known = fs::canonical(local->parent_path(), error);
        if (error)
            return system_error(error);
        auto actual = fs::canonical(root, error);
        if (error)
            return system_error(error);
        if (actual != known / "tollenbrook" / "scanner-review" / "v1")
            return base::error_message(kOutsideAppData);
        return {};
    }

}

Result<Value> list(
    const shell::AppHandle& app, const std::string& outcome, const std::string& query, std::uint64_t offset)
{
    auto shared = TRY(store(app));
    auto locked = shared->lock();
    if (!locked)
        return base::error_message(kReviewLogUnavailable);
    auto& review = **locked;
    TRY(reload(review));

    std::map<std::string, std::uint64_t> counts;
    std::uint64_t server = 0;
    for (const auto& [id, summary] : review.index) {
        ++counts[summary.outcome];
        server += summary.community;
    }
    // A search reads each record of the outcome in turn; the list without one reads only its page.
    std::string needle = lower(query);
    std::vector<std::pair<const std::string*, const RecordSummary*>> kept;
    for (const auto& [id, summary] : review.index) {
        if (outcome != "all" && summary.outcome != outcome)
            continue;
        if (!needle.empty()) {
            auto record = read_stored(review, id);
            if (!record || search_text(*record).find(needle) == std::string::npos)
                continue;
        }
        kept.emplace_back(&id, &summary);
    }
    std::stable_sort(kept.begin(), kept.end(),
        [](const auto& a, const auto& b) { return a.second->created_at > b.second->created_at; });

    Value records = Value::array();
    if (offset < kept.size()) {
        auto last = std::min<std::uint64_t>(kept.size(), offset + kPageSize);
        for (auto at = offset; at < last; ++at)
            if (auto record = read_stored(review, *kept[at].first))
                records.push_back(base::json::to_value(*record));
    }
    bool storage_full
        = review.full || review.image_bytes >= kImageLimit || review.index.size() >= kRecordLimit;
    Value counted = Value::object();
    for (const auto& [name, count] : counts)
        counted[name] = count;
    Value page = Value::object();
    page["enabled"] = review.recording;
    page["recording"] = review.recording && !storage_full;
    page["bytes"] = review.image_bytes;
    page["limit"] = kImageLimit;
    page["total"] = review.index.size();
    page["storagePath"] = base::to_valid_utf8(review.root.string());
    page["sources"] = Value { { "local", review.index.size() - server }, { "server", server } };
    page["counts"] = std::move(counted);
    page["filtered"] = kept.size();
    page["offset"] = offset;
    page["records"] = std::move(records);
    page["error"] = review.last_error ? Value(*review.last_error) : Value(nullptr);
    page["storageFull"] = storage_full;
    return page;
}

Result<Value> list_command(
    const shell::Window& caller, const std::string& outcome, const std::string& query, std::uint64_t offset)
{
    TRY(admit(caller));
    return list(caller.app_handle(), outcome, query, offset);
}

Result<Value> image_command(const shell::Window& caller, const std::string& id)
{
    auto shared = TRY(admitted_store(caller));
    fs::path file;
    {
        auto locked = shared->lock();
        if (!locked)
            return base::error_message(kReviewLogUnavailable);
        auto found = (*locked)->index.find(id);
        if (found == (*locked)->index.end())
            return base::error_message(kScanLogNotFound);
        if (found->second.image_state != "ready")
            return Value(nullptr);
        file = image_path((*locked)->root, id);
    }
    // The size is checked before the read, and the read itself stops past the limit, so a file that
    // grows in between is never loaded whole.
    std::error_code error;
    auto size = fs::file_size(file, error);
    if (error)
        return system_error(error);
    if (size > kImageAnswerLimit)
        return base::error_message(kImageTooLarge);
    auto bytes = base::read_file(file, base::kept::review_images.cap);
    if (!bytes) {
        if (bytes.error().kind == base::ReadFailure::Kind::too_large)
            return base::error_message(kImageTooLarge);
        return base::error_message(bytes.error().message);
    }
    return Value("data:image/png;base64," + base::encode_base64(*bytes));
}

Result<shell::RawJson> label_command(
    const shell::Window& caller, const std::string& id, Annotation annotation)
{
    TRY(admit(caller));
    TRY(check_annotation(annotation));
    auto shared = TRY(store(caller.app_handle()));
    std::string answer;
    {
        auto locked = shared->lock();
        if (!locked)
            return base::error_message(kReviewLogUnavailable);
        auto& review = **locked;
        if (!review.index.contains(id))
            return base::error_message(kScanLogNotFound);
        Record copy = TRY(read_stored(review, id));
        copy.annotation = std::move(annotation);
        TRY(write_record(review.root, copy));
        answer = record_compact_text(copy);
        note_written(review, copy);
    }
    notify_changed(caller.app_handle());
    return shell::RawJson { std::move(answer) };
}

Result<void> delete_command(const shell::Window& caller, const std::string& id)
{
    auto shared = TRY(admitted_store(caller));
    {
        auto locked = shared->lock();
        if (!locked)
            return base::error_message(kReviewLogUnavailable);
        auto& review = **locked;
        if (!review.index.contains(id))
            return {};
        auto png = image_path(review.root, id);
        std::error_code error;
        std::uint64_t png_size = fs::file_size(png, error);
        if (error)
            png_size = 0;
        for (const auto& file : { png, record_path(review.root, id) }) {
            fs::remove(file, error);
            if (error && error != std::errc::no_such_file_or_directory)
                return system_error(error);
        }
        review.index.erase(id);
        review.image_bytes -= std::min(png_size, review.image_bytes);
        review.full = false;
    }
    notify_changed(caller.app_handle());
    return {};
}

Result<void> recording_command(const shell::Window& caller, bool enabled)
{
    auto shared = TRY(admitted_store(caller));
    {
        auto locked = shared->lock();
        if (!locked)
            return base::error_message(kReviewLogUnavailable);
        auto& review = **locked;
        auto text = base::json::to_text(Value { { "enabled", enabled } });
        if (auto written = write_atomic(review.root / "settings.json", text); !written)
            return written;
        review.recording = enabled;
    }
    notify_changed(caller.app_handle());
    return {};
}

Result<Value> clear_command(const shell::Window& caller, bool confirmed)
{
    TRY(admit(caller));
    if (!confirmed)
        return base::error_message(kConfirmCleanup);
    auto guard = OperationGuard::take();
    if (!guard)
        return base::error_message(kOperationRunning);
    auto app = caller.app_handle();
    auto shared = TRY(store(app));
    Result<Value> cleared = Value(nullptr);
    {
        auto locked = shared->lock();
        if (!locked)
            return base::error_message(kReviewLogUnavailable);
        TRY(check_store_root(app, (*locked)->root));
        cleared = clear_folder(**locked);
    }
    // Part of the folder may be gone even when the clear failed.
    notify_changed(app);
    return cleared;
}

Result<void> folder_command(const shell::Window& caller)
{
    auto shared = TRY(admitted_store(caller));
    fs::path images;
    {
        auto locked = shared->lock();
        if (!locked)
            return base::error_message(kReviewLogUnavailable);
        images = (*locked)->root / "images"; // base::kept::review_images' folder
    }
    std::error_code error;
    fs::create_directories(images, error);
    if (error)
        return system_error(error);
    FolderOpener opener;
    {
        std::lock_guard lock(g_opener_lock);
        opener = g_opener;
    }
    if (!opener || !opener(images))
        return base::error_message(kFolderNotOpened);
    return {};
}

void set_folder_opener(FolderOpener opener)
{
    std::lock_guard lock(g_opener_lock);
    g_opener = std::move(opener);
}

}
