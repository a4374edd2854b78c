#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Standard base64 (RFC 4648 alphabet) with canonical "=" padding: no missing or extra padding,
// no character outside the alphabet, and no set bits left over in the last character.
std::expected<std::string, std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// One character of a UTF-8 text. A byte that does not start a well-formed sequence (cut short,
// overlong, a surrogate, beyond U+10FFFF) reads as U+FFFD of length 1 and is marked invalid.
struct Utf8Character {
    char32_t code = 0;
    std::size_t length = 1;
    bool valid = true;
};
// The character that starts at `at` (< text.size()).
Utf8Character decode_utf8_at(std::string_view text, std::size_t at);

// Whether `c` has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// True when `text` holds a character with the White_Space property.
bool contains_unicode_space(std::string_view text);

// Empty when `bytes` is well-formed UTF-8, else a short description of the first fault.
std::expected<void, std::string> check_utf8(std::string_view bytes);

// `bytes` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The pieces of a UTF-8 text between runs of white space (every Unicode white-space character) or of
// the extra separator bytes given; empty pieces are left out.
std::vector<std::string_view> split_unicode_space(std::string_view text, std::string_view separators = {});

// Removes white space (every Unicode white-space character) at both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Trims, decodes base64 strictly and requires the decoded bytes to be UTF-8.
std::expected<std::string, std::string> decode_base64_text(std::string_view text);

}
