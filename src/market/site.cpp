#include "base/encoding.h"
#include "base/hex.h"
#include "base/json_extents.h"
#include "base/result.h"
#include "market/internal.h"
#include "market/replies.h"
#include "market/sources.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace market {

namespace {

    using base::json::Value;

    constexpr double kNumberLimit = 1e15;
    constexpr std::size_t kTextLimit = 300;
    constexpr std::size_t kMinTextForm = 18;
    constexpr std::uint64_t kSiteSizeWait = 900;
    constexpr std::uint64_t kRefreshPause = 900;

    // A decimal floating-point text: optional sign, digits with an optional fraction, optional
    // exponent; nothing around it.
    std::optional<double> decimal_text(std::string_view text)
    {
        std::size_t at = 0;
        auto digits = [&] {
            std::size_t start = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
            return at - start;
        };
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        auto whole = digits();
        std::size_t fraction = 0;
        if (at < text.size() && text[at] == '.') {
            ++at;
            fraction = digits();
        }
        if (whole == 0 && fraction == 0)
            return std::nullopt;
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-'))
                ++at;
            if (digits() == 0)
                return std::nullopt;
        }
        if (at != text.size())
            return std::nullopt;
        // from_chars takes no leading '+'.
        std::string_view body = text.starts_with('+') ? text.substr(1) : text;
        double value = 0;
        auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
        if (end != body.data() + body.size()
            || (error != std::errc() && error != std::errc::result_out_of_range))
            return std::nullopt;
        if (error == std::errc::result_out_of_range)
            return std::nullopt;
        return value;
    }

    std::optional<double> number(const Value* value)
    {
        if (!value)
            return std::nullopt;
        std::optional<double> read;
        if (value->is_number())
            read = value->get<double>();
        else if (value->is_string())
            read = decimal_text(value->get_ref<const std::string&>());
        if (!read || !std::isfinite(*read) || std::fabs(*read) > kNumberLimit)
            return std::nullopt;
        return read;
    }

    std::optional<double> positive(const Value* value)
    {
        auto read = number(value);
        if (read && *read > 0)
            return read;
        return std::nullopt;
    }

    std::uint64_t whole(double value) { return value <= 0 ? 0 : static_cast<std::uint64_t>(value); }

    // The first `limit` Unicode scalar values of a UTF-8 text.
    std::string cut(std::string_view text, std::size_t limit)
    {
        std::size_t count = 0;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
                if (count == limit)
                    return std::string(text.substr(0, at));
                ++count;
            }
        }
        return std::string(text);
    }

    std::optional<std::string> text(const Value* value)
    {
        if (!value || !value->is_string())
            return std::nullopt;
        return cut(value->get_ref<const std::string&>(), kTextLimit);
    }

    const Value* member(const Value& object, const char* key)
    {
        auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    }

    // One factor of a "grid", stopping at the largest value instead of wrapping.
    std::uint64_t times(std::uint64_t slots, std::uint64_t factor)
    {
        return factor != 0 && slots > UINT64_MAX / factor ? UINT64_MAX : slots * factor;
    }

    std::uint64_t site_slots_of(const Value& object)
    {
        std::uint64_t slots = 1;
        if (auto given = number(member(object, "slots"))) {
            slots = whole(*given);
        } else if (auto grid = member(object, "grid"); grid && grid->is_array()) {
            slots = 1;
            for (const auto& element : *grid)
                slots = times(slots, element.is_number_unsigned() ? element.get<std::uint64_t>() : 1);
        }
        return std::clamp<std::uint64_t>(slots, 1, 100);
    }

    // '%' with two more bytes after it must start an escape; a '+' stands for a first digit 0.
    std::optional<std::string> percent_decode(std::string_view bytes)
    {
        std::string out;
        out.reserve(bytes.size());
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            if (bytes[at] != '%' || at + 2 >= bytes.size()) {
                out.push_back(bytes[at]);
                continue;
            }
            char high = bytes[at + 1];
            int high_value = high == '+' ? 0 : base::hex_digit_value(high);
            int low_value = base::hex_digit_value(bytes[at + 2]);
            if (high_value < 0 || low_value < 0)
                return std::nullopt;
            int value = high_value * 16 + low_value;
            out.push_back(static_cast<char>(value));
            at += 2;
        }
        return out;
    }

    using base::json::Input;
    using base::json::Kind;
    using base::json::Token;

    // The members of a site record that `site_item_quote` reads; the reader keeps no other.
    constexpr std::array<std::string_view, 20> kReadMembers { "bsgId", "slots", "grid", "traderPriceRub",
        "traderName", "minLevelForFlea", "fleaLevel", "enName", "name", "price", "avgDayPrice", "avg24hPrice",
        "avgWeekPrice", "avg7daysPrice", "change24", "change7d", "canSellOnFlea", "bannedOnFlea",
        "priceUpdated", "fee" };

    // A record whose first token was just taken, holding only the members that `site_item_quote`
    // reads: a scalar as it is, an array or object there as an empty object (which reads the
    // same), a "grid" array as the one factor its elements multiply to. Anything but an object
    // is null, which gives no quote either.
    Result<Value> compact_value(Input& in, const Token& first)
    {
        if (first.kind != Kind::object) {
            TRY(base::json::skip_rest(in, first));
            return Value(nullptr);
        }
        Value entry = Value::object();
        auto walked = base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
            if (std::find(kReadMembers.begin(), kReadMembers.end(), key) == kReadMembers.end())
                return in.skip();
            std::string name(key);
            auto value = TRY(in.next());
            if (value.kind == Kind::array && name == "grid") {
                std::uint64_t product = 1;
                auto factors = base::json::for_each_element(in, [&]() -> Result<void> {
                    auto factor = TRY(in.next());
                    product
                        = times(product, factor.kind == Kind::unsigned_integer ? factor.unsigned_integer : 1);
                    return base::json::skip_rest(in, factor);
                });
                if (!factors)
                    return factors;
                entry[name] = Value::array({ product });
                return {};
            }
            if (value.kind == Kind::array || value.kind == Kind::object) {
                entry[name] = Value::object();
                return base::json::skip_rest(in, value);
            }
            entry[name] = base::json::scalar_value(value);
            return {};
        });
        if (!walked)
            return std::unexpected(std::move(walked.error()));
        return entry;
    }

    // One record of the site's list, compacted; nothing when its bytes are no readable JSON value.
    std::optional<Value> compact_record(std::string_view raw)
    {
        base::json::TextInput in(raw);
        auto first = in.next();
        if (!first)
            return std::nullopt;
        auto entry = compact_value(in, *first);
        if (!entry || !in.finish())
            return std::nullopt;
        return std::move(*entry);
    }

    // The elements of the array text `raw`, each read on its own: the first kMaxSiteEntries
    // compacted, the rest passed over; an element whose bytes the reader refuses is left out with a
    // line naming it, and the elements after it are read as usual. False when the array is broken.
    bool read_entries(std::string_view raw, std::vector<Value>& out)
    {
        out.clear();
        std::size_t index = 0;
        return base::json::for_each_raw_element(raw, [&](std::string_view element) {
            ++index;
            if (out.size() == kMaxSiteEntries)
                return true;
            auto entry = compact_record(element);
            if (!entry) {
                std::fprintf(stderr, "market: site entry %zu cannot be read and is left out\n", index - 1);
                return true;
            }
            out.push_back(std::move(*entry));
            return true;
        });
    }

    // An "items" or "item" member of the site's object.
    struct ListMember {
        enum class Shape { absent, list, text, other };
        Shape kind = Shape::absent;
        std::vector<Value> entries;
        std::string text;

        bool read(std::string_view raw)
        {
            entries.clear();
            text.clear();
            if (raw.starts_with('[')) {
                kind = Shape::list;
                return read_entries(raw, entries);
            }
            if (raw.starts_with('"')) {
                kind = Shape::text;
                auto read = base::json::text_of(raw);
                if (read)
                    text = std::move(*read);
                return read.has_value();
            }
            kind = Shape::other;
            return true;
        }
    };

    bool is_array_text(std::string_view text)
    {
        auto first = text.find_first_not_of(" \t\r\n");
        return first != std::string_view::npos && text[first] == '[';
    }

}

std::string_view site_mode_code(std::string_view mode)
{
    if (mode == "pve")
        return "PVE";
    if (mode == "pvp-season")
        return "SEASON";
    return "PVP";
}

std::optional<std::pair<std::string, Quote>> site_item_quote(const Value& element)
{
    if (!element.is_object())
        return std::nullopt;
    auto id = text(member(element, "bsgId"));
    if (!id || !valid_id(*id))
        return std::nullopt;

    Quote quote;
    quote.id = *id;
    quote.slots = site_slots_of(element);
    if (auto sell = positive(member(element, "traderPriceRub")))
        quote.sell.push_back({ text(member(element, "traderName")).value_or(""), *sell, *sell, "RUB", 0 });
    if (auto level = number(member(element, "minLevelForFlea")))
        quote.fleaLevel = whole(*level);
    else if (auto level = number(member(element, "fleaLevel")))
        quote.fleaLevel = whole(*level);
    const Value* name = element.contains("enName") ? member(element, "enName") : member(element, "name");
    quote.name = text(name).value_or("");
    quote.price = positive(member(element, "price"));
    quote.average = positive(member(element, "avgDayPrice"));
    if (!quote.average)
        quote.average = positive(member(element, "avg24hPrice"));
    quote.averageWeek = positive(member(element, "avgWeekPrice"));
    if (!quote.averageWeek)
        quote.averageWeek = positive(member(element, "avg7daysPrice"));
    quote.change24 = number(member(element, "change24"));
    quote.change7 = number(member(element, "change7d"));
    auto can_sell = member(element, "canSellOnFlea");
    auto banned = member(element, "bannedOnFlea");
    quote.banned = (can_sell && can_sell->is_boolean() && !can_sell->get<bool>())
        || (banned && banned->is_boolean() && banned->get<bool>());
    quote.updated = text(member(element, "priceUpdated")).value_or("");
    quote.fee = positive(member(element, "fee"));
    return std::pair { std::move(*id), std::move(quote) };
}

std::optional<std::vector<Value>> decode_text_form(std::string_view text)
{
    if (text.size() < kMinTextForm)
        return std::nullopt;
    std::string joined(text.substr(0, 9));
    joined.append(text.substr(18));
    auto decoded = base::decode_base64(joined);
    if (!decoded)
        return std::nullopt;
    auto plain = percent_decode(*decoded);
    if (!plain)
        return std::nullopt;
    decoded->clear();
    decoded->shrink_to_fit();
    std::vector<Value> entries;
    if (is_array_text(*plain)) {
        if (!read_entries(*plain, entries))
            return std::nullopt;
        return entries;
    }
    auto entry = compact_record(*plain);
    if (!entry)
        return std::nullopt;
    entries.push_back(std::move(*entry));
    return entries;
}

std::optional<std::vector<Value>> site_entries(std::string_view reply, std::string_view code)
{
    std::vector<Value> entries;
    if (is_array_text(reply)) {
        if (!read_entries(reply, entries))
            return std::nullopt;
        return entries;
    }
    auto first = reply.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || reply[first] != '{') {
        base::json::TextInput in(reply);
        auto token = in.next();
        bool scalar = token && token->kind != Kind::array && token->kind != Kind::object && in.finish();
        return scalar ? std::optional(std::move(entries)) : std::nullopt;
    }

    // The members may come in any order and the later of two equal keys wins, so all are read
    // before the game mode and the list are judged.
    ListMember items;
    ListMember item;
    bool other_mode = false;
    bool walked = base::json::for_each_raw_member(reply, [&](std::string_view key, std::string_view raw) {
        auto name = base::json::text_of(key);
        if (!name)
            return false;
        if (*name == "gameMode") {
            base::json::TextInput in(raw);
            auto mode = in.next();
            if (!mode)
                return false;
            other_mode = mode->kind == Kind::string && mode->string != code;
            return base::json::skip_rest(in, *mode) && in.finish();
        }
        if (*name == "items")
            return items.read(raw);
        if (*name == "item")
            return item.read(raw);
        return true;
    });
    if (!walked)
        return std::nullopt;
    if (other_mode)
        return entries;
    ListMember& list = items.kind != ListMember::Shape::absent ? items : item;
    if (list.kind == ListMember::Shape::list)
        return std::move(list.entries);
    if (list.kind == ListMember::Shape::text) {
        const auto& form = list.text;
        bool ascii = std::all_of(
            form.begin(), form.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (form.size() < kMinTextForm || form.size() > kMaxFileBytes || !ascii)
            return entries;
        return decode_text_form(form).value_or(std::vector<Value> {});
    }
    return entries;
}

void overlay_site(std::vector<Quote>& quotes, std::map<std::string, Quote> site)
{
    for (auto& quote : quotes) {
        auto found = site.find(quote.id);
        if (found == site.end())
            continue;
        Quote from = std::move(found->second);
        site.erase(found);
        if (from.price && !quote.price) {
            quote.price = from.price;
            if (!from.updated.empty())
                quote.updated = std::move(from.updated);
        }
        if (!quote.fleaLevel)
            quote.fleaLevel = from.fleaLevel;
        if (!quote.average)
            quote.average = from.average;
        quote.averageWeek = from.averageWeek;
        quote.change24 = from.change24;
        quote.change7 = from.change7;
        quote.fee = from.fee;
        quote.banned = quote.banned || from.banned;
        if (quote.buy.empty())
            quote.buy = std::move(from.buy);
        if (quote.sell.empty())
            quote.sell = std::move(from.sell);
    }
}

void refresh_details(Market::Shared& market, const std::string& mode, Record& record)
{
    auto& cache = record.fields;
    auto code = site_mode_code(mode);
    auto request = request_to(market,
        market.services.site_origin + "/api/be/items?lang=en&limit=10000&skip=0&sort=name&sort_direction=asc",
        { "Accept: application/json", "Accept-Encoding: gzip",
            "cookie: tm_locale=en; tm_game_mode=" + std::string(code) });
    auto reply = get(market.client, request, kSiteSizeWait);
    auto now = market.now();

    auto failed = secondary_failure(reply, now);
    std::optional<std::vector<Value>> entries;
    if (!failed) {
        entries = site_entries(reply.body, code);
        release_body(reply);
        if (!entries)
            failed = kSiteSizeWait;
    }
    if (failed) {
        cache.legacyFailures = cache.legacyFailures == UINT32_MAX ? UINT32_MAX : cache.legacyFailures + 1;
        cache.legacyRetry = detail_retry(now, *failed, cache.legacyFailures);
        return;
    }
    std::map<std::string, Quote> site;
    for (const auto& entry : *entries) {
        if (auto pair = site_item_quote(entry))
            site.insert_or_assign(std::move(pair->first), std::move(pair->second));
    }
    entries.reset();
    if (!site.empty()) {
        // The stored record keeps showing the table as it was until the fetch stores this one.
        auto quotes = record.quote_list();
        overlay_site(quotes, std::move(site));
        // A completed table past what all modes may hold together is not kept; the table stays.
        if (auto table = make_table(quotes); market.fits(mode, *table))
            record.table = std::move(table);
    }
    cache.legacyRetry = add_saturating(now, kRefreshPause);
    cache.legacyFailures = 0;
}

}
