#pragma once

// The scan review store: the reviewer-only log of scanner captures under the local application-data
// folder ("tollenbrook"/"scanner-review"/"v1" with "records", "images", "settings.json" and
// "legacy-imported.json"), one `ReviewStore` per process behind the store lock, opened once on first
// use while reviewer access is unlocked, plus the file operations every review path uses.
//
// Locks: the opening lock and the store lock are never held together; the reviewer key slot
// (access.h) is never asked while the store lock is held.

#include "base/guarded.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "scanner_review/record.h"
#include "shell/app.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanner_review {

// Records in the index: the loader stops at this many, begin starts none at or above it.
inline constexpr std::size_t kRecordLimit = 20'000;
// The image total the store may reach (2 GiB).
inline constexpr std::uint64_t kImageLimit = 2'147'483'648ull;
// The largest crop image the store reads whole (32 MiB): no crop comes near it, and a larger file
// is damage, not an image to copy or send.
inline constexpr std::uint64_t kLargestImage = base::kept::review_images.cap;
// An unfinished record older than this (ms after createdAt) is repaired when loaded.
inline constexpr std::uint64_t kRepairAge = 120'000;

inline constexpr std::string_view kUnreadableMetadata
    = "Some log metadata could not be read. Original files were kept.";
inline constexpr std::string_view kRecordLimitReached
    = "Record limit reached. Move older records out of the log folder to continue.";
inline constexpr std::string_view kReviewLogUnavailable = "Review log unavailable";

// What the store keeps of a record in memory: what the list counts, filters and sorts by and the
// image command checks, and the status its file had when it was read, so that a reload reads only
// the files that changed and the whole record (up to 128 KiB, much more as a tree) is built only
// when it is asked for.
struct RecordSummary {
    std::uint64_t number = 0;
    std::uint64_t created_at = 0;
    std::string outcome;
    std::string image_state;
    bool community = false;
    // The load-time repairs depend on the clock: such a record is read again at each reload.
    bool unfinished = false;
    // The file's size, modification time (ns) and inode when it was read.
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::uint64_t inode = 0;
};

// Record id -> its summary, ordered by bytes, with how many records carry each number, so that a
// new record's number does not take a walk over every summary.
class RecordIndex {
public:
    using Map = std::map<std::string, RecordSummary>;

    RecordIndex() = default;
    explicit RecordIndex(Map records);

    Map::const_iterator begin() const;
    Map::const_iterator end() const { return m_records.end(); }
    Map::const_iterator find(const std::string& id) const { return m_records.find(id); }
    const RecordSummary& at(const std::string& id) const { return m_records.at(id); }
    bool contains(const std::string& id) const { return m_records.contains(id); }
    std::size_t size() const { return m_records.size(); }
    bool empty() const { return m_records.empty(); }

    // Adds the summary or replaces the one of the same id.
    void put(const std::string& id, RecordSummary summary);
    void erase(const std::string& id);
    void clear();
    // Removes each record for whose (id, summary) `doomed` is true.
    void erase_if(const std::function<bool(const std::string&, const RecordSummary&)>& doomed);

    // The highest number of any record, 0 when there is none.
    std::uint64_t highest_number() const;
    // How many walks over the records began (begin() was called), for checks of the work a change
    // costs.
    std::size_t walks() const { return m_walks; }

private:
    void forget_number(std::uint64_t number);

    Map m_records;
    std::map<std::uint64_t, std::size_t> m_numbers;
    mutable std::size_t m_walks = 0;
};

// What the last listing of "images" found, and a watch on the folder set up before it: while the
// watch reports nothing, no entry was added, removed, renamed or written, and the listing need not
// be repeated.
struct ImagesListing {
    base::UniqueFd watch;
    std::uint64_t bytes = 0;
};

struct ReviewStore {
    std::filesystem::path root;
    // The last loader notice or failed store write, shown by the list as "error".
    std::optional<std::string> last_error;
    // The last failed write of the recording, kept across reloads (which replace the loader's
    // notice) until a record is written again or the folder is cleared, so that the list shows it.
    std::optional<std::string> write_error;
    // The total size of the entries of "images".
    std::uint64_t image_bytes = 0;
    RecordIndex index;
    // The listing of "images" that image_bytes was last taken from, when it can be trusted.
    std::optional<ImagesListing> images_listed;
    bool recording = true;
    // Set when an image would take the total over kImageLimit; cleared by a delete or a clear.
    bool full = false;
};

using SharedStore = std::shared_ptr<base::Guarded<ReviewStore>>;

// The open store, opening it on the first successful call (legacy import included). Refuses with
// "Reviewer authorization is required." while reviewer access is locked.
Result<SharedStore> store(const shell::AppHandle& app);

// Body of the scanner warm-up's thread: opens the store early when reviewer access is unlocked,
// dropping any failure.
void initialize(const shell::AppHandle& app);

// The records of root/"records": at most kRecordLimit, each file at most kRecordFileLimit bytes,
// with the load-time repairs of old unfinished records, and the last notice of the load;
// `unreadable` names each file that could not be read or parsed, and the legacy import's own load
// counts in `left` the record files it did not read once the limit was reached.
struct LoadedRecords {
    struct Unreadable {
        std::filesystem::path file;
        std::string reason;
    };
    std::map<std::string, Record> index;
    std::optional<std::string> notice;
    std::vector<Unreadable> unreadable;
    std::uint64_t left = 0;
};
Result<LoadedRecords> load_records(const std::filesystem::path& root);

// Re-reads the store's folders (store lock held): index (reading only the record files that are new
// or changed since they were read), last_error (a kept write failure, else the loader's notice)
// and image_bytes.
Result<void> reload(ReviewStore& store);

// The whole record of an id in the index, read from its file with the load-time repairs (store lock
// held).
Result<Record> read_stored(const ReviewStore& store, const std::string& id);

// Notes a record just written in the index, with its file's present status (store lock held).
void note_written(ReviewStore& store, const Record& record);

// The older review roots, in order and without duplicates: the roaming application data folder's
// "scanner-review"/"v1", then the same under the release identifier and its ".dev" variant.
Result<std::vector<std::filesystem::path>> legacy_roots(const shell::AppHandle& app);

// Copies the records and images of the legacy roots into `root` once (see "legacy-imported.json"),
// never changing the legacy folders. A candidate that cannot be imported (an unreadable record file,
// an image that is not a PNG or larger than kLargestImage, a current image copy with other bytes,
// a failed read or write of its own) is left out of the history with one line on stderr naming its
// file, and the rest goes on; records past the room the store has left wait for a later opening.
// An error means the import stopped there (history unreadable or not writable).
Result<void> migrate_legacy(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& legacy);

// The sum of the sizes of a folder's entries, whatever their names.
Result<std::uint64_t> folder_bytes(const std::filesystem::path& folder);

// The total of "images" for image_bytes: last->bytes while the watch of `last` saw no change,
// else a new listing, which becomes `last` when the folder could be watched.
Result<std::uint64_t> images_bytes(const std::filesystem::path& folder, std::optional<ImagesListing>& last);

// The boolean member "enabled" of the settings file's object, or nothing.
std::optional<bool> recording_setting(std::string_view bytes);

// A plain directory, not a link: "Review folders cannot be symbolic links or junctions." or
// "Invalid review folder." otherwise.
Result<void> check_folder(const std::filesystem::path& path);

// Whole-file writes, flushed and renamed over the target: through "<stem>.next-<uuid>" and
// through "<stem>.next". A failed write removes its temporary.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);
Result<void> write_next(const std::filesystem::path& target, std::string_view bytes);

// Empties "images" and "records" (store lock held) after checking that both hold plain files only;
// answers {"deleted", "files"}.
Result<base::json::Value> clear_folder(ReviewStore& store);

#ifdef TOLLENBROOK_TEST_HOOKS
// Tests: forgets the opened store, so the next call opens the one of the current home folder.
void forget_store_for_tests();
// Tests: runs `fault` at the start of every `store` call while set (an empty one clears it).
void set_store_fault_for_tests(std::function<void()> fault);
#endif

}
