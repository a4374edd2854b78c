#include "signing/semver.h"

#include "base/result.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace signing {

namespace {

    bool all_digits(std::string_view s)
    {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    bool identifier_characters(std::string_view s)
    {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
    }

    std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what)
    {
        if (!all_digits(s))
            return std::unexpected("invalid " + std::string(what) + " number");
        if (s.size() > 1 && s[0] == '0')
            return std::unexpected("leading zero in the " + std::string(what) + " number");
        std::uint64_t value = 0;
        for (char c : s) {
            std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            if (value > (UINT64_MAX - digit) / 10)
                return std::unexpected(std::string(what) + " number too large");
            value = value * 10 + digit;
        }
        return value;
    }

    std::vector<std::string_view> split_dots(std::string_view s)
    {
        std::vector<std::string_view> parts;
        for (;;) {
            std::size_t dot = s.find('.');
            parts.push_back(s.substr(0, dot));
            if (dot == std::string_view::npos)
                return parts;
            s.remove_prefix(dot + 1);
        }
    }

    // Numeric identifiers compare by value (leading zeros, allowed in build metadata, break ties
    // by length), rank below alphanumeric ones; alphanumeric ones compare by bytes.
    std::strong_ordering compare_identifier(std::string_view a, std::string_view b)
    {
        bool a_number = all_digits(a), b_number = all_digits(b);
        if (a_number && b_number) {
            std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
            std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
            if (auto order = a_value.size() <=> b_value.size(); order != 0)
                return order;
            if (auto order = a_value.compare(b_value) <=> 0; order != 0)
                return order;
            return a.size() <=> b.size();
        }
        if (a_number != b_number)
            return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
        return a.compare(b) <=> 0;
    }

    std::strong_ordering compare_identifiers(std::string_view a, std::string_view b)
    {
        auto left = split_dots(a), right = split_dots(b);
        for (std::size_t i = 0; i < left.size() && i < right.size(); ++i)
            if (auto order = compare_identifier(left[i], right[i]); order != 0)
                return order;
        return left.size() <=> right.size();
    }

}

std::string Version::text() const
{
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        out += "-" + pre_release;
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::expected<Version, std::string> parse_version(std::string_view text)
{
    Version version;
    std::string_view rest = text;
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto part : split_dots(build))
            if (!identifier_characters(part))
                return std::unexpected(std::string("invalid build metadata"));
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (std::size_t minus = rest.find('-'); minus != std::string_view::npos) {
        std::string_view pre = rest.substr(minus + 1);
        for (auto part : split_dots(pre)) {
            if (!identifier_characters(part))
                return std::unexpected(std::string("invalid pre-release"));
            if (all_digits(part) && part.size() > 1 && part[0] == '0')
                return std::unexpected(std::string("leading zero in a numeric pre-release identifier"));
        }
        version.pre_release = std::string(pre);
        rest = rest.substr(0, minus);
    }
    auto numbers = split_dots(rest);
    if (numbers.size() != 3)
        return std::unexpected(std::string("expected major.minor.patch"));
    auto major = TRY(parse_number(numbers[0], "major"));
    auto minor = TRY(parse_number(numbers[1], "minor"));
    auto patch = TRY(parse_number(numbers[2], "patch"));
    version.major = major;
    version.minor = minor;
    version.patch = patch;
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b)
{
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0)
        return order;
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build);
}

}
