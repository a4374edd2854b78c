#include "market/replies.h"

#include "base/gzip.h"
#include "base/json.h"
#include "market/cache.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace market {

namespace {

    constexpr std::size_t kReadLimit = kMaxFileBytes + 1;

    bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool iequals(std::string_view a, std::string_view b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            return lower(x) == lower(y);
        });
    }

    // Days since 1970-01-01 of a proleptic Gregorian date.
    std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
    {
        year -= month <= 2;
        std::int64_t era = (year >= 0 ? year : year - 399) / 400;
        auto year_of_era = static_cast<unsigned>(year - era * 400);
        unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
        unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
        return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
    }

    bool leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

    unsigned days_in_month(std::int64_t year, unsigned month)
    {
        static constexpr std::array<unsigned, 12> days { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        return month == 2 && leap(year) ? 29 : days[month - 1];
    }

    // A cursor over a date text that takes exact pieces.
    struct DateReader {
        std::string_view text;
        std::size_t at = 0;

        bool literal(std::string_view piece)
        {
            if (text.substr(at, piece.size()) != piece)
                return false;
            at += piece.size();
            return true;
        }
        std::optional<unsigned> digits(std::size_t count)
        {
            if (at + count > text.size())
                return std::nullopt;
            unsigned value = 0;
            for (std::size_t i = 0; i < count; ++i) {
                char c = text[at + i];
                if (!is_digit(c))
                    return std::nullopt;
                value = value * 10 + static_cast<unsigned>(c - '0');
            }
            at += count;
            return value;
        }
        template <std::size_t N> std::optional<unsigned> one_of(const std::array<std::string_view, N>& names)
        {
            for (std::size_t i = 0; i < N; ++i) {
                if (literal(names[i]))
                    return static_cast<unsigned>(i);
            }
            return std::nullopt;
        }
        bool done() const { return at == text.size(); }
    };

    constexpr std::array<std::string_view, 7> kDays { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    constexpr std::array<std::string_view, 7> kLongDays { "Monday", "Tuesday", "Wednesday", "Thursday",
        "Friday", "Saturday", "Sunday" };
    constexpr std::array<std::string_view, 12> kMonths { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
        "Aug", "Sep", "Oct", "Nov", "Dec" };

    struct Clock {
        unsigned hour, minute, second;
    };

    std::optional<Clock> time_of_day(DateReader& in)
    {
        auto hour = in.digits(2);
        if (!hour || !in.literal(":"))
            return std::nullopt;
        auto minute = in.digits(2);
        if (!minute || !in.literal(":"))
            return std::nullopt;
        auto second = in.digits(2);
        // 60 allows a leap second, which counts as the first second of the next minute.
        if (!second || *hour > 23 || *minute > 59 || *second > 60)
            return std::nullopt;
        return Clock { *hour, *minute, *second };
    }

    std::optional<std::uint64_t> seconds_of(std::int64_t year, unsigned month, unsigned day, Clock clock)
    {
        if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
            return std::nullopt;
        auto days = days_from_civil(year, month, day);
        auto total = days * 86'400 + clock.hour * 3'600 + clock.minute * 60 + clock.second;
        if (total < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(total);
    }

    // "Sun, 06 Nov 1994 08:49:37 GMT"
    std::optional<std::uint64_t> imf_fixdate(std::string_view text)
    {
        DateReader in { text };
        if (!in.one_of(kDays) || !in.literal(", "))
            return std::nullopt;
        auto day = in.digits(2);
        if (!day || !in.literal(" "))
            return std::nullopt;
        auto month = in.one_of(kMonths);
        if (!month || !in.literal(" "))
            return std::nullopt;
        auto year = in.digits(4);
        if (!year || !in.literal(" "))
            return std::nullopt;
        auto clock = time_of_day(in);
        if (!clock || !in.literal(" GMT") || !in.done())
            return std::nullopt;
        return seconds_of(*year, *month + 1, *day, *clock);
    }

    // "Sunday, 06-Nov-94 08:49:37 GMT"
    std::optional<std::uint64_t> rfc850_date(std::string_view text, std::uint64_t now)
    {
        DateReader in { text };
        if (!in.one_of(kLongDays) || !in.literal(", "))
            return std::nullopt;
        auto day = in.digits(2);
        if (!day || !in.literal("-"))
            return std::nullopt;
        auto month = in.one_of(kMonths);
        if (!month || !in.literal("-"))
            return std::nullopt;
        auto two_digits = in.digits(2);
        if (!two_digits || !in.literal(" "))
            return std::nullopt;
        auto clock = time_of_day(in);
        if (!clock || !in.literal(" GMT") || !in.done())
            return std::nullopt;
        // The current year from `now`, then the century that keeps the date within 50 years ahead.
        std::int64_t current = 1970;
        for (std::int64_t days = static_cast<std::int64_t>(now / 86'400);;) {
            std::int64_t length = leap(current) ? 366 : 365;
            if (days < length)
                break;
            days -= length;
            ++current;
        }
        std::int64_t year = current / 100 * 100 + *two_digits;
        if (year > current + 50)
            year -= 100;
        return seconds_of(year, *month + 1, *day, *clock);
    }

    // "Sun Nov  6 08:49:37 1994"
    std::optional<std::uint64_t> asctime_date(std::string_view text)
    {
        DateReader in { text };
        if (!in.one_of(kDays) || !in.literal(" "))
            return std::nullopt;
        auto month = in.one_of(kMonths);
        if (!month || !in.literal(" "))
            return std::nullopt;
        std::optional<unsigned> day;
        if (in.literal(" "))
            day = in.digits(1);
        else
            day = in.digits(2);
        if (!day || !in.literal(" "))
            return std::nullopt;
        auto clock = time_of_day(in);
        if (!clock || !in.literal(" "))
            return std::nullopt;
        auto year = in.digits(4);
        if (!year || !in.done())
            return std::nullopt;
        return seconds_of(*year, *month + 1, *day, *clock);
    }

    bool is_gzip(const http::HttpHead& head)
    {
        auto encoding = head.header("Content-Encoding");
        return encoding && usable_header(*encoding) && iequals(*encoding, "gzip");
    }

}

bool usable_header(std::string_view value)
{
    return std::all_of(
        value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> http_date(std::string_view text, std::uint64_t now)
{
    if (auto date = imf_fixdate(text))
        return date;
    if (auto date = rfc850_date(text, now))
        return date;
    return asctime_date(text);
}

std::uint64_t retry_after_wait(
    std::optional<std::string_view> header, std::uint64_t now, std::uint64_t fallback)
{
    if (!header || !usable_header(*header))
        return fallback;
    if (auto seconds = unsigned_decimal(*header))
        return std::max<std::uint64_t>(60, *seconds);
    if (auto date = http_date(*header, now); date && *date >= now)
        return std::max<std::uint64_t>(60, *date - now);
    return fallback;
}

std::uint64_t secondary_status_wait(long status)
{
    if (status == 403)
        return 21'600;
    if (status == 429)
        return 900;
    return 300;
}

std::optional<std::uint64_t> secondary_failure(Reply const& reply, std::uint64_t now)
{
    switch (reply.kind) {
    case Reply::Kind::no_reply:
        return kNoReplyWait;
    case Reply::Kind::failed:
        return reply.wait;
    case Reply::Kind::status:
        return retry_after_wait(
            reply.head.header("retry-after"), now, secondary_status_wait(reply.head.status));
    case Reply::Kind::body:
        break;
    }
    return std::nullopt;
}

Reply get(http::HttpClient& client, http::HttpRequest const& request, std::uint64_t size_wait)
{
    Reply reply;
    bool have_head = false;
    bool too_large = false;
    bool corrupt = false;
    bool gzip = false;
    base::GzipStream decoder;
    auto result = client.get(
        request,
        [&](http::HttpHead const& head) {
            have_head = true;
            reply.head = head;
            if (head.status < 200 || head.status > 299)
                return false;
            if (auto length = head.header("Content-Length")) {
                auto stated = unsigned_decimal(*length);
                if (stated && *stated > kMaxFileBytes) {
                    too_large = true;
                    return false;
                }
            }
            gzip = is_gzip(head);
            return true;
        },
        [&](std::string_view piece) {
            if (gzip) {
                if (!decoder.feed(piece, reply.body, kMaxFileBytes)) {
                    corrupt = true;
                    return false;
                }
            } else {
                reply.body.append(piece.substr(0, kReadLimit - std::min(kReadLimit, reply.body.size())));
            }
            if (reply.body.size() > kMaxFileBytes) {
                too_large = true;
                return false;
            }
            return true;
        });
    if (!have_head) {
        reply.kind = Reply::Kind::no_reply;
        return reply;
    }
    // A redirect the client did not follow (one too many) leaves no reply to judge.
    auto status = reply.head.status;
    if (status >= 300 && status < 400 && status != 304 && reply.head.header("Location")) {
        reply.kind = Reply::Kind::no_reply;
        return reply;
    }
    if (status < 200 || status > 299) {
        reply.kind = Reply::Kind::status;
        return reply;
    }
    if (too_large) {
        reply.kind = Reply::Kind::failed;
        reply.wait = size_wait;
        reply.body.clear();
        return reply;
    }
    if (corrupt || result.end != http::FetchEnd::Complete || (gzip && !decoder.finished())) {
        reply.kind = Reply::Kind::failed;
        reply.wait = kNoReplyWait;
        reply.body.clear();
        return reply;
    }
    reply.kind = Reply::Kind::body;
    return reply;
}

}
