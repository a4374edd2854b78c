#pragma once

#include "base/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace base {

enum class FileAccess {
    // Readable by everyone the umask allows (0666 before the umask).
    Shared,
    // Readable and writable by the owner only (0600), for private state.
    Private,
};

// The temporary that stands beside `target` while it is replaced: the target's extension swapped for
// `extension` ("group-session.bin" -> "group-session.next"), or added when the name has none.
std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view extension = "next");

// Creates every missing folder above `path`.
std::expected<void, std::string> create_parent_folders(const std::filesystem::path& path);

// Opens `path` with `flags` (O_CREAT makes it with `mode`) when it is a regular file: a pipe, a
// link or a device in its place is refused at once ("not a regular file"), never waited on.
std::expected<UniqueFd, std::string> open_regular(const std::filesystem::path& path, int flags, mode_t mode);

// Opens a log for appending, made when missing; what is not a regular file at its name is cleared
// away first (`clear_the_way`).
std::expected<UniqueFd, std::string> open_for_append(const std::filesystem::path& path);

// Clears what is not a regular file (a folder, a pipe, a link) from a name only the program writes,
// with one line on the standard error naming it: an empty folder, a pipe or a link is removed, a
// folder that holds something is moved aside beside it. False when nothing was there to clear or
// it could not be cleared.
bool clear_the_way(const std::filesystem::path& path);

// Creates or truncates `path` (what is not a regular file there is cleared away first), writes all of `bytes`
// and flushes the file to the disk before closing it. The folder must exist. A failure may leave a partial
// file behind.
std::expected<void, std::string> write_file_durably(
    const std::filesystem::path& path, std::string_view bytes, FileAccess access = FileAccess::Shared);

// Writes a file's content in pieces into the open file it is given (with `write_all`); its error ends
// the write. For content too large to build in memory first.
using ContentWriter = std::function<std::expected<void, std::string>(int fd)>;

// The same as above, with the content written by `write`.
std::expected<void, std::string> write_file_durably(
    const std::filesystem::path& path, const ContentWriter& write, FileAccess access = FileAccess::Shared);

// Renames `from` over `to`, replacing it (a folder at `to` is cleared away first, `clear_the_way`),
// then flushes the folder so that the rename itself survives a
// crash. On failure `to` keeps its previous content and `from` stays where it was.
std::expected<void, std::string> replace_file(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (names created, renamed or linked in it) to the disk. Best effort: a
// folder that cannot be opened or flushed is no error, the entries are in place either way.
void flush_folder(const std::filesystem::path& folder);

// The atomic file write: creates the folder, writes and flushes the sibling with `extension`, renames it
// over `target`. Readers see either the old or the new content, never a mixture; after a failure the
// target is unchanged and the sibling is removed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
    std::string_view bytes, std::string_view extension = "next", FileAccess access = FileAccess::Shared);
// The same, with the content written by `write`.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
    const ContentWriter& write, std::string_view extension = "next", FileAccess access = FileAccess::Shared);

// The program's end: waits until the atomic writes in progress (of any thread) are done, at most
// `limit`, and refuses every later one, so that no write is cut short between its sibling and its
// rename by the end of the process. Threads still running then (detached workers) would otherwise
// leave their siblings behind for the next start.
void finish_writes(std::chrono::milliseconds limit);
#ifdef TOLLENBROOK_TEST_HOOKS
// Test builds: lets atomic writes through again after `finish_writes`.
void allow_writes_again_for_tests();
#endif

// The same for a report the caller names, in a folder that must exist (a path that names none is
// the caller's mistake, not a folder to make): after a failure the target is unchanged and no
// sibling is left behind.
std::expected<void, std::string> replace_report(
    const std::filesystem::path& target, std::string_view bytes, std::string_view extension = "next");

}
