#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace signing {

// A semantic version: major.minor.patch, an optional "-" pre-release and "+" build metadata.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    std::string text() const;
};

// The whole text must be the version: no "v" prefix, no white space, no leading zeros in numbers.
std::expected<Version, std::string> parse_version(std::string_view text);

// Numbers first, then the pre-release (none ranks above any), then build metadata as the last
// tie-break, so that the order is total and agrees with equality of the parts.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

}
