#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace signing {

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);

// Hashes a whole file in 64 KiB blocks through one reused buffer; errors are the system's texts.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Same for an already open descriptor, from its current position to the end.
std::expected<std::string, std::string> sha256_fd_hex(int fd);

}
