#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// How many set-aside copies of one file are kept; older ones are removed, so that damage repeated at
// every start cannot fill the disk.
inline constexpr std::size_t kKeptAside = 3;

// The name a file is set aside under: "<name>.damaged-<UTC time to the millisecond>", beside it
// ("history.json" -> "history.json.damaged-20260101T120000.123Z"). The time sorts as text.
std::filesystem::path aside_name(const std::filesystem::path& path, std::uint64_t now_ms);

// Moves a file the program does not understand out of the way before anything overwrites it, to
// `aside_name` beside it (never over another file), and writes one line naming the file, where it
// went and `reason` to the standard error stream, prefixed by `who` ("loot: ..."). Only the newest
// `kKeptAside` copies of the name are kept. Answers where it went; a file already gone answers an
// error and logs nothing.
std::expected<std::filesystem::path, std::string> set_aside(
    const std::filesystem::path& path, std::string_view who, std::string_view reason);

// Sets `path` aside as above and puts `kept` (what could be read of it) in its place: written to the
// sibling with `extension` first, so that whenever the original has gone aside the kept part is
// there or about to be. The file stays as it was when the sibling cannot be written or the original
// cannot be moved.
std::expected<std::filesystem::path, std::string> set_aside_keeping(const std::filesystem::path& path,
    std::string_view kept, std::string_view extension, std::string_view who, std::string_view reason);

}
