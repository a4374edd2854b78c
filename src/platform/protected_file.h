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
// Encryption is AES-256-GCM under a random per-user key, "protected-files.key" (32 bytes, mode 0600)
// in the local application-data folder, created on the first write. A protected file is:
//
//   offset  size  content
//   0       4     magic "TBPF"
//   4       1     format version, 1
//   5       12    random nonce, new for every write
//   17      n     ciphertext of the n plaintext bytes
//   17+n    16    authentication tag over the first 5 bytes (as associated data) and the ciphertext

// The plaintext of a protected file, or nothing when the file is missing, unreadable, damaged or was
// protected under another key. Never reports an error.
std::optional<std::string> read_protected_file(const std::filesystem::path& path);

// Encrypts `bytes` and writes them through the sibling with the extension "next", flushed and renamed
// over `path`, creating the folder chain first. Any failure gives "group.saveSession"; the target then
// keeps its previous content.
std::expected<void, std::string> write_protected_file(
    const std::filesystem::path& path, std::string_view bytes);

}
