#include "scanner_review/store.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "base/uuid.h"
#include "scanner_review/access.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scanner_review {

namespace fs = std::filesystem;

namespace {

    Result<std::map<std::string, RecordSummary>> refreshed_index(
        const fs::path& root, const RecordIndex& known, LoadedRecords& loaded);

    constexpr std::string_view kInitializationFailed = "Review storage initialization failed";
    constexpr std::string_view kUnknownPath = "unknown path";
    constexpr std::string_view kLinkedFolder = "Review folders cannot be symbolic links or junctions.";
    constexpr std::string_view kInvalidFolder = "Invalid review folder.";
    constexpr std::string_view kHistoryUnreadable
        = "Review migration history could not be read. Original files were kept.";
    constexpr std::string_view kLegacyImageInvalid
        = "A legacy review image is invalid. Original files were kept.";
    constexpr std::string_view kImageCopiesDiffer = "Review image copies differ. Original files were kept.";
    constexpr std::string_view kCaptureNotFound = "Original capture was not found.";
    constexpr std::string_view kOutsideStorage = "Review folder is outside its storage directory.";
    constexpr std::string_view kUnexpectedEntry
        = "An unexpected entry was found in the review folder. No files were cleared.";
    constexpr std::string_view kRemovalFailed
        = "Some review files could not be removed. Close any apps using them and retry Clear folder.";

    constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
    // Imported ids written down together (see migrate_legacy).
    constexpr std::size_t kHistoryBatch = 256;

    std::unexpected<std::string> store_system_error(const std::error_code& error)
    {
        return base::error_message(error.message());
    }

    // The once-only cell: empty until the first successful opening, then the same store until the
    // process ends. Reading it needs no lock; it is filled under the opening lock.
    std::atomic<std::shared_ptr<base::Guarded<ReviewStore>>> g_cell;
    std::mutex g_opening;
    // Set when an opening attempt ended by an unexpected failure; never cleared during the run.
    bool g_opening_broken = false;

#ifdef TOLLENBROOK_TEST_HOOKS
    std::mutex g_fault_mutex;
    std::function<void()> g_store_fault;
#endif

    // Whether the entry named by the listing is a regular file, links followed; errors say no.
    bool is_regular(const fs::path& path)
    {
        std::error_code ignored;
        return fs::is_regular_file(path, ignored);
    }

    Result<std::string> read_whole(const fs::path& path, std::size_t limit = base::kNoReadLimit)
    {
        auto bytes = base::read_file(path, limit);
        if (!bytes)
            return base::error_message(bytes.error().message);
        return std::move(*bytes);
    }

    // "a.json" has the extension "json"; ".json" has none.
    std::optional<std::string_view> extension_of(std::string_view name)
    {
        auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0)
            return std::nullopt;
        return name.substr(dot + 1);
    }

    void repair(const fs::path& root, Record& record)
    {
        std::uint64_t now = now_ms();
        // A clock before 1970 says nothing about a record's age.
        if (now == 0)
            return;
        std::uint64_t age = now >= record.created_at ? now - record.created_at : 0;
        if (age <= kRepairAge)
            return;
        if (record.image_state == "pending")
            record.image_state = is_regular(image_path(root, record.id)) ? "ready" : "failed";
        if (record.result.is_object()) {
            auto state = record.result.find("state");
            if (state != record.result.end() && state->is_string()
                && (*state == "recognizing" || *state == "capturing"))
                *state = "interrupted";
        }
    }

    Result<std::set<std::string>> read_history(const fs::path& file)
    {
        auto bytes = base::read_file(file, base::kept::review_history.cap);
        if (!bytes) {
            if (bytes.error().kind == base::ReadFailure::Kind::missing)
                return std::set<std::string> {};
            return base::error_message(bytes.error().message);
        }
        // Each id is a UUID of 36 characters and its quotes and comma: a history of more ids than
        // its bytes could hold that way is no history this store wrote.
        auto ids = base::json::from_text<std::vector<std::string>>(*bytes, bytes->size() / 39 + 1);
        if (!ids)
            return base::error_message(kHistoryUnreadable);
        return std::set<std::string>(ids->begin(), ids->end());
    }

    struct Candidate {
        Record record;
        fs::path root;
    };

    // Why one candidate was left out, and the file that made it so.
    struct Skip {
        fs::path file;
        std::string reason;
    };

    template <class T> std::expected<T, Skip> or_skip(Result<T> result, const fs::path& file)
    {
        if (!result)
            return std::unexpected(Skip { file, std::move(result.error()) });
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(*result);
    }

    // An image file read whole, never one larger than `limit`: a larger one is refused with
    // `too_large` before anything is read.
    Result<std::string> read_image(const fs::path& path, std::uint64_t limit, std::string_view too_large)
    {
        // At most base::kept::review_images.cap, or a legacy image's own cap.
        auto bytes = base::read_file(path, static_cast<std::size_t>(limit));
        if (!bytes) {
            if (bytes.error().kind == base::ReadFailure::Kind::too_large)
                return base::error_message(too_large);
            return base::error_message(bytes.error().message);
        }
        return std::move(*bytes);
    }

    // The legacy image of a candidate brought into the current root.
    std::expected<void, Skip> import_image(const fs::path& root, const Candidate& candidate)
    {
        auto legacy = image_path(candidate.root, candidate.record.id);
        auto bytes = or_skip(read_image(legacy, kLargestImage, kLegacyImageInvalid), legacy);
        if (!bytes)
            return std::unexpected(std::move(bytes.error()));
        if (!bytes->starts_with(kPngSignature))
            return std::unexpected(Skip { legacy, std::string(kLegacyImageInvalid) });
        auto current = image_path(root, candidate.record.id);
        if (is_regular(current)) {
            // A current copy of another size cannot equal it, and is never read.
            auto existing = or_skip(read_image(current, bytes->size(), kImageCopiesDiffer), current);
            if (!existing)
                return std::unexpected(std::move(existing.error()));
            if (*existing != *bytes)
                return std::unexpected(Skip { current, std::string(kImageCopiesDiffer) });
            return {};
        }
        return or_skip(write_atomic(current, *bytes), current);
    }

    // Imports one candidate; answers false when its record cannot be stored even shrunk, after
    // writing nothing for it.
    std::expected<bool, Skip> import_candidate(const fs::path& root, Candidate& candidate)
    {
        bool has_image = is_regular(image_path(candidate.root, candidate.record.id));
        if (!has_image && candidate.record.image_state == "ready") {
            candidate.record.image_state = "failed";
            candidate.record.image_error = std::string(kCaptureNotFound);
        }
        Record chosen = candidate.record;
        auto current = record_path(root, chosen.id);
        if (is_regular(current)) {
            auto bytes = or_skip(read_whole(current, base::kStateFileLimit), current);
            if (!bytes)
                return std::unexpected(std::move(bytes.error()));
            auto existing = or_skip(read_record(*bytes), current);
            if (!existing)
                return std::unexpected(std::move(existing.error()));
            if (existing->annotation.updated_at >= chosen.annotation.updated_at)
                chosen = std::move(*existing);
        }
        // Known before the image is copied, so a record left out leaves no image behind.
        auto text = storable_text(chosen);
        if (!text)
            return false;
        if (has_image) {
            if (auto image = import_image(root, candidate); !image)
                return std::unexpected(std::move(image.error()));
        }
        if (auto written = or_skip(write_atomic(current, *text), current); !written)
            return std::unexpected(std::move(written.error()));
        return true;
    }

    // The record files of root/"records", for the room the store has left.
    std::uint64_t record_files(const fs::path& root)
    {
        std::error_code error;
        fs::directory_iterator listing(root / "records", error);
        std::uint64_t count = 0;
        for (auto end = fs::directory_iterator(); !error && listing != end; listing.increment(error)) {
            if (extension_of(listing->path().filename().string()) == "json")
                ++count;
        }
        return count;
    }

    void import_settings(const fs::path& root, const std::vector<fs::path>& legacy)
    {
        auto target = root / "settings.json";
        if (is_regular(target))
            return;
        for (const auto& folder : legacy) {
            auto source = folder / "settings.json";
            if (!is_regular(source))
                continue;
            auto bytes = read_whole(source, base::kStateFileLimit);
            auto copied = bytes ? write_atomic(target, *bytes) : Result<void>(std::unexpected(bytes.error()));
            if (!copied)
                std::fprintf(stderr, "scan review: the legacy settings %s were not imported: %s\n",
                    source.c_str(), copied.error().c_str());
            return;
        }
    }

    // The steps of an opening attempt after the cell was found empty under the opening lock.
    Result<SharedStore> open_store(const shell::AppHandle& app)
    {
        auto local = app.app_local_data_dir();
        if (!local || !local->has_parent_path())
            return base::error_message(kUnknownPath);
        // The known folder itself, not the program's own folder in it.
        fs::path root = base::kept::review_settings.in(local->parent_path()).parent_path();
        std::error_code error;
        for (const char* folder : { "records", "images" }) {
            // Something else in the folder's place would fail every command: it is moved aside.
            auto path = root / folder;
            auto type = fs::status(path, error).type();
            if (type != fs::file_type::not_found && type != fs::file_type::directory) {
                auto aside = path;
                aside += ".aside-" + base::random_uuid();
                fs::rename(path, aside, error);
                if (error)
                    return base::error_message(path.string() + " is not a folder: " + error.message());
                std::fprintf(stderr, "scan review: %s was not a folder and was moved aside to %s\n",
                    path.c_str(), aside.c_str());
            }
            error.clear();
            fs::create_directories(path, error);
            if (error)
                return base::error_message(path.string() + ": " + error.message());
        }
        auto legacy = TRY(legacy_roots(app));
        // The import is a courtesy: what it cannot bring over stays where it is, and the store
        // opens all the same.
        if (auto imported = migrate_legacy(root, legacy); !imported) {
            auto history = root / "legacy-imported.json";
            std::fprintf(stderr, "scan review: the legacy import stopped at %s: %s\n", history.c_str(),
                imported.error().c_str());
        }

        ReviewStore opened;
        opened.root = root;
        if (auto settings = base::read_file(
                base::kept::review_settings.in(local->parent_path()), base::kept::review_settings.cap))
            opened.recording = recording_setting(*settings).value_or(true);
        LoadedRecords loaded;
        opened.index = RecordIndex(TRY(refreshed_index(root, {}, loaded)));
        // Said once, at the opening: every list reads the folder again and leaves them out again.
        for (const auto& unreadable : loaded.unreadable)
            std::fprintf(stderr, "scan review: the record %s was left out: %s\n", unreadable.file.c_str(),
                unreadable.reason.c_str());
        auto bytes = TRY(images_bytes(root / "images", opened.images_listed));
        opened.last_error = std::move(loaded.notice);
        opened.image_bytes = bytes;
        return std::make_shared<base::Guarded<ReviewStore>>(std::move(opened));
    }

}

Result<SharedStore> store(const shell::AppHandle& app)
{
    if (!enabled())
        return base::error_message(kReviewerRequired);
#ifdef TOLLENBROOK_TEST_HOOKS
    {
        std::function<void()> fault;
        {
            std::lock_guard guard(g_fault_mutex);
            fault = g_store_fault;
        }
        if (fault)
            fault();
    }
#endif
    if (auto open = g_cell.load())
        return open;
    std::lock_guard opening(g_opening);
    if (g_opening_broken)
        return base::error_message(kInitializationFailed);
    if (auto open = g_cell.load())
        return open;
    try {
        auto opened = open_store(app);
        if (opened)
            g_cell.store(*opened);
        return opened;
    } catch (...) {
        g_opening_broken = true;
        throw;
    }
}

void initialize(const shell::AppHandle& app)
{
    if (!enabled())
        return;
    try {
        (void)store(app);
    } catch (...) {
        // A thread of its own: the failure has marked the opening lock and goes no further.
    }
}

#ifdef TOLLENBROOK_TEST_HOOKS
void set_store_fault_for_tests(std::function<void()> fault)
{
    std::lock_guard guard(g_fault_mutex);
    g_store_fault = std::move(fault);
}

void forget_store_for_tests()
{
    std::lock_guard opening(g_opening);
    g_cell.store(nullptr);
    g_opening_broken = false;
}
#endif

namespace {

    struct FileStatus {
        std::uint64_t size = 0;
        std::int64_t modified = 0;
        std::uint64_t inode = 0;

        bool operator==(const FileStatus&) const = default;
    };

    std::optional<FileStatus> status_of(const fs::path& path)
    {
        struct stat info { };
        if (::stat(path.c_str(), &info) != 0)
            return std::nullopt;
        return FileStatus { static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(info.st_ino) };
    }

    bool from_community(const Record& record)
    {
        if (!record.trigger.is_object())
            return false;
        auto source = record.trigger.find("source");
        return source != record.trigger.end() && *source == "community";
    }

    bool is_unfinished(const Record& record)
    {
        if (record.image_state == "pending")
            return true;
        if (!record.result.is_object())
            return false;
        auto state = record.result.find("state");
        return state != record.result.end() && (*state == "recognizing" || *state == "capturing");
    }

    RecordSummary summary_of(const Record& record, const FileStatus& status)
    {
        return { record.number, record.created_at, record.annotation.outcome, record.image_state,
            from_community(record), is_unfinished(record), status.size, status.modified, status.inode };
    }

    // One record file: read, parsed, named by its own id and repaired; an error is the reason it
    // could not be read, nothing a file that is no record of this folder.
    Result<std::optional<Record>> read_record_file(
        const fs::path& root, const fs::path& file, std::string_view stem)
    {
        auto bytes = base::read_file(file, base::kept::review_records.cap);
        if (!bytes)
            return base::error_message(bytes.error().message);
        auto record = read_record(*bytes);
        if (!record)
            return std::unexpected(std::move(record.error()));
        if (!base::parses_as_uuid(record->id) || record->id != stem)
            return std::optional<Record> {};
        repair(root, *record);
        return std::optional<Record> { std::move(*record) };
    }

    // The walk of root/"records" both loaders share: the store's own root stops listing at the
    // limit, a legacy root is listed on, names only, to count what it leaves. `take` (stem, path,
    // status) reads one file within the limits and answers whether it joined, or why it could not
    // be read.
    template <class Take>
    Result<void> walk_records(const fs::path& root, const std::set<std::string>& passed, bool count_left,
        LoadedRecords& loaded, Take&& take)
    {
        std::error_code error;
        fs::directory_iterator listing(root / "records", error);
        if (error)
            return store_system_error(error);
        std::size_t count = 0;
        for (auto end = fs::directory_iterator(); listing != end; listing.increment(error)) {
            if (!count_left && count >= kRecordLimit) {
                loaded.notice = std::string(kRecordLimitReached);
                break;
            }
            const auto& entry = *listing;
            std::string name = entry.path().filename().string();
            auto extension = extension_of(name);
            if (extension != "json")
                continue;
            std::string stem(name.data(), name.size() - extension->size() - 1);
            if (passed.contains(stem))
                continue;
            if (count >= kRecordLimit) {
                loaded.notice = std::string(kRecordLimitReached);
                ++loaded.left;
                continue;
            }
            auto status = status_of(entry.path());
            if (!status || status->size > kRecordFileLimit)
                continue;
            Result<bool> taken = take(stem, entry.path(), *status);
            if (!taken) {
                loaded.notice = std::string(kUnreadableMetadata);
                loaded.unreadable.push_back({ entry.path(), std::move(taken.error()) });
                continue;
            }
            count += *taken;
        }
        // The limit's notice is the last word of a load that reached it.
        if (loaded.left > 0)
            loaded.notice = std::string(kRecordLimitReached);
        return {};
    }

    Result<LoadedRecords> load_folder(
        const fs::path& root, const std::set<std::string>& passed, bool count_left)
    {
        LoadedRecords loaded;
        TRY(walk_records(root, passed, count_left, loaded,
            [&](const std::string&, const fs::path& file, const FileStatus&) -> Result<bool> {
                auto stem = file.stem().string();
                auto record = TRY(read_record_file(root, file, stem));
                if (!record)
                    return false;
                std::string id = record->id;
                return loaded.index.insert_or_assign(std::move(id), std::move(*record)).second;
            }));
        return loaded;
    }

    // The store's index after a walk that reads only what is new, changed or unfinished.
    Result<std::map<std::string, RecordSummary>> refreshed_index(
        const fs::path& root, const RecordIndex& known, LoadedRecords& loaded)
    {
        std::map<std::string, RecordSummary> index;
        TRY(walk_records(root, {}, false, loaded,
            [&](const std::string& stem, const fs::path& file, const FileStatus& status) -> Result<bool> {
                auto found = known.find(stem);
                if (found != known.end() && !found->second.unfinished
                    && FileStatus { found->second.size, found->second.modified, found->second.inode }
                        == status) {
                    index.insert_or_assign(stem, found->second);
                    return true;
                }
                auto record = TRY(read_record_file(root, file, stem));
                if (!record)
                    return false;
                index.insert_or_assign(stem, summary_of(*record, status));
                return true;
            }));
        return index;
    }

}

Result<LoadedRecords> load_records(const fs::path& root) { return load_folder(root, {}, false); }

RecordIndex::RecordIndex(Map records)
    : m_records(std::move(records))
{
    for (const auto& [id, summary] : m_records)
        ++m_numbers[summary.number];
}

RecordIndex::Map::const_iterator RecordIndex::begin() const
{
    ++m_walks;
    return m_records.begin();
}

void RecordIndex::forget_number(std::uint64_t number)
{
    auto counted = m_numbers.find(number);
    if (counted != m_numbers.end() && --counted->second == 0)
        m_numbers.erase(counted);
}

void RecordIndex::put(const std::string& id, RecordSummary summary)
{
    ++m_numbers[summary.number];
    auto [at, added] = m_records.try_emplace(id, summary);
    if (!added) {
        forget_number(at->second.number);
        at->second = std::move(summary);
    }
}

void RecordIndex::erase(const std::string& id)
{
    auto found = m_records.find(id);
    if (found == m_records.end())
        return;
    forget_number(found->second.number);
    m_records.erase(found);
}

void RecordIndex::clear()
{
    m_records.clear();
    m_numbers.clear();
}

void RecordIndex::erase_if(const std::function<bool(const std::string&, const RecordSummary&)>& doomed)
{
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (doomed(it->first, it->second)) {
            forget_number(it->second.number);
            it = m_records.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint64_t RecordIndex::highest_number() const
{
    return m_numbers.empty() ? 0 : m_numbers.rbegin()->first;
}

namespace {

    // Every change of an entry's name, size or kind, and of the folder itself.
    constexpr std::uint32_t kImagesWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY
        | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

    // True unless the watch surely saw nothing (an overflow or a failed read counts as a change).
    bool watch_saw_change(int watch)
    {
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        do {
            got = ::read(watch, buffer, sizeof buffer);
        } while (got < 0 && errno == EINTR);
        return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

}

Result<std::uint64_t> images_bytes(const fs::path& folder, std::optional<ImagesListing>& last)
{
    if (last && !watch_saw_change(last->watch.get()))
        return last->bytes;
    last.reset();
    // Watched before it is listed: a change during the listing shows at the next look.
    ImagesListing listing { base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), 0 };
    const bool watched
        = listing.watch && ::inotify_add_watch(listing.watch.get(), folder.c_str(), kImagesWatchMask) >= 0;
    listing.bytes = TRY(folder_bytes(folder));
    if (watched) {
        last = std::move(listing);
        return last->bytes;
    }
    return listing.bytes;
}

Result<void> reload(ReviewStore& store)
{
    LoadedRecords loaded;
    store.index = RecordIndex(TRY(refreshed_index(store.root, store.index, loaded)));
    store.last_error = store.write_error ? store.write_error : std::move(loaded.notice);
    auto bytes = TRY(images_bytes(store.root / "images", store.images_listed));
    store.image_bytes = bytes;
    return {};
}

Result<Record> read_stored(const ReviewStore& store, const std::string& id)
{
    auto record = TRY(read_record_file(store.root, record_path(store.root, id), id));
    if (!record)
        return base::error_message("Scan log not found");
    return std::move(*record);
}

void note_written(ReviewStore& store, const Record& record)
{
    auto status = status_of(record_path(store.root, record.id)).value_or(FileStatus {});
    store.index.put(record.id, summary_of(record, status));
}

Result<std::vector<fs::path>> legacy_roots(const shell::AppHandle& app)
{
    auto data = TRY(app.app_data_dir());
    // base::kept::legacy_review_records, and its like in the folders of earlier names.
    std::vector<fs::path> roots { data / "scanner-review" / "v1" };
    std::string last = data.filename().string();
    if (!data.has_parent_path() || last.empty() || !base::check_utf8(last))
        return roots;
    std::string release = last;
    if (release.size() > 3 && release.ends_with(".dev"))
        release.resize(release.size() - 4);
    for (const auto& name : { release, release + ".dev" }) {
        auto candidate = data.parent_path() / name / "scanner-review" / "v1";
        if (std::find(roots.begin(), roots.end(), candidate) == roots.end())
            roots.push_back(std::move(candidate));
    }
    return roots;
}

Result<void> migrate_legacy(const fs::path& root, const std::vector<fs::path>& legacy)
{
    auto history_file = root / "legacy-imported.json";
    auto history = read_history(history_file);
    if (!history)
        return std::unexpected(std::move(history.error()));

    std::map<std::string, Candidate> candidates;
    // Ids with a legacy file that cannot be read: none of their copies is imported, so that the
    // mended file still counts at a later opening.
    std::set<std::string> damaged;
    for (const auto& folder : legacy) {
        if (folder == root)
            continue;
        std::error_code ignored;
        if (!fs::is_directory(folder / "records", ignored))
            continue;
        auto loaded = load_folder(folder, *history, true);
        if (!loaded) {
            std::fprintf(stderr, "scan review: the legacy folder %s was not imported: %s\n",
                (folder / "records").c_str(), loaded.error().c_str());
            continue;
        }
        for (const auto& unreadable : loaded->unreadable) {
            std::fprintf(stderr, "scan review: the legacy record %s was not imported: %s\n",
                unreadable.file.c_str(), unreadable.reason.c_str());
            damaged.insert(unreadable.file.stem().string());
        }
        if (loaded->left > 0) {
            std::fprintf(stderr,
                "scan review: the legacy folder %s holds more than %zu records not yet imported; "
                "%llu were left for a later opening\n",
                (folder / "records").c_str(), kRecordLimit, static_cast<unsigned long long>(loaded->left));
        }
        for (auto& [id, record] : loaded->index) {
            auto known = candidates.find(id);
            if (known == candidates.end())
                candidates.emplace(id, Candidate { std::move(record), folder });
            else if (record.annotation.updated_at > known->second.record.annotation.updated_at)
                known->second = Candidate { std::move(record), folder };
        }
    }
    for (const auto& id : damaged)
        candidates.erase(id);

    // Never more than the store may hold: the rest waits until records are moved out.
    std::uint64_t held = record_files(root);
    std::uint64_t room = held < kRecordLimit ? kRecordLimit - held : 0;
    std::uint64_t waiting = 0;
    // The history is rewritten whole, so once per batch rather than once per record: for a large
    // legacy root the writes would grow with the square of its records while every review call
    // waits. An id imported but not yet written down is imported again later to the same bytes.
    std::size_t unwritten = 0;
    auto write_history = [&]() -> Result<void> {
        unwritten = 0;
        std::vector<std::string> ids(history->begin(), history->end());
        return write_atomic(history_file, base::json::to_text(ids));
    };
    for (auto& [id, candidate] : candidates) {
        bool adds = !is_regular(record_path(root, id));
        if (adds && room == 0) {
            ++waiting;
            continue;
        }
        auto imported = import_candidate(root, candidate);
        if (!imported) {
            std::fprintf(stderr, "scan review: the legacy record %s was not imported: %s: %s\n",
                record_path(candidate.root, id).c_str(), imported.error().reason.c_str(),
                imported.error().file.c_str());
            continue;
        }
        if (!*imported) {
            // Left out of the history: it is not imported, and no later opening can store it
            // either, so the rest goes on.
            auto file = record_path(candidate.root, id).string();
            std::fprintf(stderr,
                "scan review: the legacy record %s is too large to store and was not imported\n",
                file.c_str());
            continue;
        }
        if (adds)
            --room;
        history->insert(id);
        if (++unwritten >= kHistoryBatch) {
            TRY(write_history());
        }
    }
    if (unwritten > 0) {
        TRY(write_history());
    }
    if (waiting > 0) {
        std::fprintf(stderr,
            "scan review: the store holds its limit of %zu records; %llu legacy records were left "
            "for a later opening\n",
            kRecordLimit, static_cast<unsigned long long>(waiting));
    }
    import_settings(root, legacy);
    return {};
}

Result<std::uint64_t> folder_bytes(const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error)
        return store_system_error(error);
    std::uint64_t total = 0;
    for (auto end = fs::directory_iterator(); listing != end; listing.increment(error)) {
        // The entry's own size, as the listing reports it: a link counts as itself.
        std::error_code size_error;
        auto status = listing->symlink_status(size_error);
        if (size_error || !fs::is_regular_file(status))
            continue;
        // A temporary ("<id>.next-<uuid>") is not an image; the next start removes it.
        auto extension = listing->path().extension().string();
        if (extension.starts_with(".next"))
            continue;
        auto size = listing->file_size(size_error);
        if (!size_error)
            total += size;
    }
    return total;
}

std::optional<bool> recording_setting(std::string_view bytes)
{
    // Only "enabled" is built: the file is the user's to edit, and the rest of it is passed over.
    base::json::TextInput in(bytes);
    std::optional<bool> enabled;
    auto read = [&]() -> Result<void> {
        auto root = TRY(in.next());
        if (root.kind != base::json::Kind::object)
            return std::unexpected(std::string("not an object"));
        TRY(base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
            if (key != "enabled")
                return in.skip();
            auto value = TRY(in.next());
            enabled.reset();
            if (value.kind == base::json::Kind::boolean)
                enabled = value.boolean;
            return base::json::skip_rest(in, value);
        }));
        return in.finish();
    };
    if (!read())
        return std::nullopt;
    return enabled;
}

Result<void> check_folder(const fs::path& path)
{
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    if (error)
        return store_system_error(error);
    if (fs::is_symlink(status))
        return base::error_message(kLinkedFolder);
    if (fs::is_directory(status))
        return {};
    return base::error_message(kInvalidFolder);
}

namespace {

    // A temporary whose write failed holds a part of the bytes and counts toward the image total;
    // under a new name at every write nothing would ever replace it.
    Result<void> write_through(const fs::path& target, std::string_view bytes, const std::string& extension)
    {
        auto written = base::write_file_atomically(target, bytes, extension);
        if (!written) {
            std::error_code ignored;
            fs::remove(base::sibling_path(target, extension), ignored);
        }
        return written;
    }

}

Result<void> write_atomic(const fs::path& target, std::string_view bytes)
{
    return write_through(target, bytes, "next-" + base::random_uuid());
}

Result<void> write_next(const fs::path& target, std::string_view bytes)
{
    return write_through(target, bytes, "next");
}

Result<base::json::Value> clear_folder(ReviewStore& store)
{
    TRY(check_folder(store.root));
    std::error_code error;
    auto root = fs::canonical(store.root, error);
    if (error)
        return store_system_error(error);

    std::vector<fs::path> files;
    for (const char* name : { "images", "records" }) {
        auto folder = store.root / name;
        TRY(check_folder(folder));
        auto canonical = fs::canonical(folder, error);
        if (error)
            return store_system_error(error);
        if (!canonical.has_parent_path() || canonical.parent_path() != root)
            return base::error_message(kOutsideStorage);
        fs::directory_iterator listing(folder, error);
        if (error)
            return store_system_error(error);
        for (auto end = fs::directory_iterator(); listing != end; listing.increment(error)) {
            auto status = listing->symlink_status(error);
            if (error)
                return store_system_error(error);
            if (!fs::is_regular_file(status))
                return base::error_message(kUnexpectedEntry);
            files.push_back(listing->path());
        }
        if (error)
            return store_system_error(error);
    }

    std::size_t deleted = store.index.size();
    bool failed = false;
    for (const auto& file : files) {
        std::error_code removal;
        fs::remove(file, removal);
        if (removal && removal != std::errc::no_such_file_or_directory)
            failed = true;
    }
    store.index.erase_if([&](const std::string& id, const RecordSummary&) {
        std::error_code ignored;
        return !fs::exists(record_path(store.root, id), ignored);
    });
    store.images_listed.reset();
    auto remaining = TRY(folder_bytes(store.root / "images"));
    store.image_bytes = remaining;
    if (failed) {
        store.last_error = std::string(kRemovalFailed);
        return base::error_message(kRemovalFailed);
    }
    store.index.clear();
    store.image_bytes = 0;
    store.full = false;
    store.last_error.reset();
    store.write_error.reset();
    return base::json::Value { { "deleted", deleted }, { "files", files.size() } };
}

}
