#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Files with private state (group session, trust store, OBS pairing, update resume record) are kept
// encrypted for the current user, so that a copy taken to another account or machine reads as nothing.
//
// Encryption is AES-256-GCM under a random per-user key, "protected-files.key" (32 bytes) in the
// local application-data folder, created on the first write. A key file that is not a regular file
// owned by the current user is refused: others could have planted it. One of this user's with a
// mode other than 0600 is set back to 0600 before use. Each refusal and repair is told once on the
// standard error, naming the file and the reason.
//
// Each file has a role, the name the system knows it by ("update-resume.bin", "group-session.bin"
// …). The role is authenticated with the content, so one protected file copied over another reads
// as nothing. A protected file is:
//
//   offset  size  content
//   0       4     magic "TBPF"
//   4       1     format version, 2
//   5       12    random nonce, new for every write
//   17      n     ciphertext of the n plaintext bytes
//   17+n    16    authentication tag over the first 5 bytes and the role (as associated data) and
//                 the ciphertext

// The plaintext of a protected file, or nothing when the file is missing, unreadable, damaged, was
// written for another role or was protected under another key. Never reports an error.
std::optional<std::string> read_protected_file(const std::filesystem::path& path, std::string_view role);

// Encrypts `bytes` for `role` and writes them through the sibling with the extension "next",
// flushed and renamed over `path`, creating the folder chain first. Any failure gives
// "group.saveSession"; the target then keeps its previous content.
std::expected<void, std::string> write_protected_file(
    const std::filesystem::path& path, std::string_view role, std::string_view bytes);

}
