#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// A random version-4 UUID in its 36-character lower-case hyphenated form, from the system's
// cryptographic random source.
std::string random_uuid();

// True for the 36-character hyphenated form, hexadecimal digits of either case, any version.
bool is_uuid(std::string_view text);

// True for any standard text form of a UUID: 32 hexadecimal digits, the hyphenated form, the
// hyphenated form in braces, or "urn:uuid:" and the hyphenated form.
bool parses_as_uuid(std::string_view text);

// The 36-character lower-case hyphenated form of any of those texts, or nothing.
std::optional<std::string> canonical_uuid(std::string_view text);

}
