#pragma once

// The settings store's steps over JSON values and file bytes. They know the document only through a
// judge that reads and validates a candidate, so settings_store.h can bind them to `model::Settings`
// and tests can watch each step on its own.

#include "base/app_data.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "settings_store/file_system.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace settings_store {

inline constexpr std::string_view kMainFile = base::kept::settings.name();
inline constexpr std::string_view kBackupFile = base::kept::settings_backup.name();
inline constexpr std::string_view kMainTemporary = base::kept::settings.temporaries;
inline constexpr std::string_view kBackupTemporary = base::kept::settings_backup.temporaries;

// One line to the program's log (standard error).
void log_to_stderr(std::string_view line);

// Where the store keeps its files, how it reaches them and where it reports what it refused.
struct Place {
    std::function<Result<std::filesystem::path>()> folder = base::roaming_app_data_folder;
    FileSystem* files = &real_file_system();
    std::function<void(std::string_view line)> log = log_to_stderr;
};

// Nothing when the candidate document reads and validates; otherwise the reader's error text or the
// validation key.
using Judge = std::function<std::optional<std::string>(const base::json::Value& candidate)>;
// Told of every stored key that the merge refuses, with the judge's reason.
using Refused = std::function<void(std::string_view key, std::string_view reason)>;

// The most values a stored document's kept keys may hold together: far more than the longest quest
// progress, and a bound on what a file a user has edited costs to read.
inline constexpr std::size_t kMaxStoredValues = 131'072;

// The bytes as one JSON object, or nothing: not JSON (a byte-order mark included), deeper than the
// reader's nesting limit, followed by anything but white space, not an object, or more than
// kMaxStoredValues array elements and object members. With `wanted`, only the keys it takes are
// kept; the others are checked and passed over.
std::optional<base::json::Value> parse_object(
    std::string_view bytes, const std::function<bool(std::string_view key)>& wanted = {});

// The merge over values. `accepted` is the base document as a value (it holds every key of the
// document); `stored` is a stored object, taken over and changed. The hotkeys of `stored` are migrated
// first, then each of its keys, in byte order, is taken when the document with it still passes `judge`.
// Keys that name no field are dropped; refused keys keep the base's value and are told to `refused`.
base::json::Value merge_values(
    base::json::Value accepted, base::json::Value stored, const Judge& judge, const Refused& refused = {});

// The start-up layering over values: `defaults`, then the backup's accepted keys, then the main file's.
// Changes nothing on disk. A folder that cannot be resolved gives `defaults`; a file that exists but
// cannot be read or is not an object is skipped and logged, and so is each key the merge refuses.
base::json::Value load_document(const Place& place, base::json::Value defaults, const Judge& judge);

// The verified replace in `folder`: writes and flushes the main temporary, reads it back and has
// `reads_back` check the bytes, writes and flushes the backup temporary from the bytes read back,
// renames it over the backup, then renames the main temporary over the main file. Every failure answers
// "error.save" and is logged with its cause; a read-back that fails leaves both files as they were.
Result<void> write_verified(const Place& place, const std::filesystem::path& folder, std::string_view bytes,
    const std::function<bool(std::string_view bytes)>& reads_back);

}
