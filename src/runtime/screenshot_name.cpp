#include "runtime/screenshot_name.h"

#include "base/encoding.h"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace runtime {

namespace {

    constexpr double kCoordinateLimit = 1'000'000.0;
    constexpr double kDegreesPerRadian = 57.29577951308232;

    bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Overflow and underflow both come back from from_chars as out of range; only an overflow is
    // infinite (and so rejected), an underflow reads as zero. Decided from the decimal exponent of the
    // first significant digit, which the grammar check has already made well-formed.
    bool magnitude_below_one(std::string_view text)
    {
        std::size_t exponent_at = text.find_first_of("eE");
        std::string_view mantissa = text.substr(0, exponent_at);
        // The decimal exponent of the first significant digit, plus one.
        std::int64_t position = 0;
        bool seen_point = false;
        for (char c : mantissa) {
            if (c == '.') {
                seen_point = true;
            } else if (c != '0') {
                break;
            } else if (seen_point) {
                --position;
            }
        }
        if (!seen_point) {
            std::size_t point = mantissa.find('.');
            std::string_view whole = mantissa.substr(0, point);
            std::size_t first = whole.find_first_not_of('0');
            if (first != std::string_view::npos)
                position = static_cast<std::int64_t>(whole.size() - first);
        }
        std::int64_t exponent = 0;
        if (exponent_at != std::string_view::npos) {
            std::string_view digits = text.substr(exponent_at + 1);
            bool negative = !digits.empty() && digits.front() == '-';
            if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
                digits.remove_prefix(1);
            for (char c : digits) {
                if (exponent >= 1'000'000'000)
                    break;
                exponent = exponent * 10 + (c - '0');
            }
            if (negative)
                exponent = -exponent;
        }
        return position + exponent <= 0;
    }

    // One decimal number: an optional sign; digits with an optional point and fraction, or a point
    // and a fraction; an optional exponent. No locale, no hexadecimal, no words. Finite only.
    std::optional<double> parse_number(std::string_view piece)
    {
        std::string_view text = base::trim_unicode_space(piece);
        bool negative = false;
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        // The grammar is checked here so that from_chars, which has a grammar of its own, only
        // converts.
        std::size_t at = 0;
        std::size_t digits = 0;
        while (at < text.size() && is_digit(text[at]))
            ++at, ++digits;
        if (at < text.size() && text[at] == '.') {
            ++at;
            while (at < text.size() && is_digit(text[at]))
                ++at, ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-'))
                ++at;
            std::size_t exponent_digits = 0;
            while (at < text.size() && is_digit(text[at]))
                ++at, ++exponent_digits;
            if (exponent_digits == 0)
                return std::nullopt;
        }
        if (at != text.size())
            return std::nullopt;

        double value = 0.0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range) {
            if (!magnitude_below_one(text))
                return std::nullopt;
            value = 0.0;
        } else if (error != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
        if (!std::isfinite(value))
            return std::nullopt;
        return negative ? -value : value;
    }

    // Exactly N numbers separated by ",".
    template <std::size_t N> std::optional<std::array<double, N>> parse_numbers(std::string_view text)
    {
        std::array<double, N> numbers {};
        std::size_t count = 0;
        while (true) {
            std::size_t comma = text.find(',');
            if (count == N)
                return std::nullopt;
            auto number = parse_number(text.substr(0, comma));
            if (!number)
                return std::nullopt;
            numbers[count++] = *number;
            if (comma == std::string_view::npos)
                break;
            text.remove_prefix(comma + 1);
        }
        if (count != N)
            return std::nullopt;
        return numbers;
    }

    // Four digits, "-", two digits, "-", two digits, "[", two digits, "-", two digits, "]".
    bool is_time_stamp(std::string_view text)
    {
        constexpr std::string_view shape = "dddd-dd-dd[dd-dd]";
        if (text.size() != shape.size())
            return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == 'd' ? !is_digit(text[i]) : text[i] != shape[i])
                return false;
        }
        return true;
    }

    // The compass heading of the camera's forward direction, or nothing when it looks straight up
    // or down. `q` is normalised already.
    std::optional<double> heading_of(const std::array<double, 4>& q)
    {
        auto [a, b, c, d] = q;
        double s = 2.0 * (a * c + b * d);
        double t = 1.0 - 2.0 * (a * a + b * b);
        if (!(std::hypot(s, t) > 1e-4))
            return std::nullopt;
        double heading = std::fmod(std::atan2(s, t) * kDegreesPerRadian, 360.0);
        if (heading < 0.0)
            heading += 360.0;
        return heading;
    }

    // Cuts `text` at the next "_": the part before it, or all of it when there is none.
    std::string_view next_segment(std::string_view& text, bool& ended_at_separator)
    {
        std::size_t separator = text.find('_');
        ended_at_separator = separator != std::string_view::npos;
        std::string_view segment = text.substr(0, separator);
        text.remove_prefix(ended_at_separator ? separator + 1 : text.size());
        return segment;
    }

}

std::optional<std::array<double, 4>> parse_quaternion(std::string_view text)
{
    return parse_numbers<4>(text);
}

std::optional<model::Position> parse_screenshot_name(std::string_view file_name, std::uint64_t observed_at)
{
    if (file_name.size() < 4)
        return std::nullopt;
    std::string_view extension = file_name.substr(file_name.size() - 4);
    if (extension != ".png" && extension != ".PNG")
        return std::nullopt;
    std::string_view rest = file_name.substr(0, file_name.size() - 4);

    bool separated = false;
    std::string_view stamp = next_segment(rest, separated);
    if (!separated || !is_time_stamp(stamp))
        return std::nullopt;

    std::string_view position_text = next_segment(rest, separated);
    auto coordinates = parse_numbers<3>(position_text);
    if (!coordinates)
        return std::nullopt;
    for (double coordinate : *coordinates) {
        if (std::fabs(coordinate) > kCoordinateLimit)
            return std::nullopt;
    }

    // The rotation must follow a second "_"; whatever follows a third one is ignored.
    if (!separated)
        return std::nullopt;
    std::string_view rotation_text = next_segment(rest, separated);
    auto rotation = parse_quaternion(rotation_text);
    if (!rotation)
        return std::nullopt;
    auto& [a, b, c, d] = *rotation;
    double norm = std::sqrt(a * a + b * b + c * c + d * d);
    if (!std::isfinite(norm) || norm < 1e-8)
        return std::nullopt;
    for (double& component : *rotation)
        component /= norm;

    model::Position position;
    position.x = (*coordinates)[0];
    position.y = (*coordinates)[1];
    position.z = (*coordinates)[2];
    position.heading = heading_of(*rotation);
    position.observedAt = observed_at;
    position.filename = std::string(file_name);
    return position;
}

}
