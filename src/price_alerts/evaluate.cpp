#include "price_alerts/price_alerts.h"

#include "base/json.h"
#include "notifications/notifications.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace price_alerts {

namespace {

    constexpr std::uint64_t kFreshness = 900;
    constexpr std::uint64_t kCooldown = 600;
    constexpr auto kStateWriteInterval = std::chrono::seconds(30);

    bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(b[i]))
                return false;
        }
        return true;
    }

    bool below(const Rule& rule) { return rule.direction == "below"; }

    void append_le(std::string& out, std::uint32_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }

    std::string payload(std::initializer_list<std::pair<std::string_view, std::string_view>> members)
    {
        std::string text;
        base::json::Writer writer(text);
        writer.begin_object();
        for (const auto& [key, value] : members) {
            writer.key(key);
            writer.string(value);
        }
        writer.end_object();
        return text;
    }

    struct Fired {
        Rule rule;
        double price = 0;
    };

}

std::string mode_label(std::string_view mode)
{
    if (mode == "pve")
        return "PvE";
    if (mode == "pvp-season")
        return "PvP S";
    return "PvP";
}

std::string whole_number(double value)
{
    // nearbyint follows the default rounding mode, which rounds halves to even.
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", std::nearbyint(value));
    return text;
}

std::string alert_title(std::string_view language)
{
    std::string_view key = language == "de" ? "Preisziel erreicht"
        : language == "tr"                  ? "Fiyat hedefi yakalandı"
                                            : "Price target reached";
    return notifications::translate(language, key);
}

std::string alert_body(const Rule& rule, double price)
{
    return rule.name + " · " + whole_number(price) + " ₽ · " + (below(rule) ? "≤" : "≥") + " "
        + whole_number(rule.target) + " ₽ · " + mode_label(rule.mode);
}

std::shared_ptr<const std::string> alert_sound()
{
    static const std::shared_ptr<const std::string> sound = [] {
        constexpr std::uint32_t rate = 24'000;
        constexpr std::uint32_t samples = 9'120;
        constexpr std::uint32_t data_bytes = samples * 2;
        std::string wav;
        wav.reserve(44 + data_bytes);
        wav += "RIFF";
        append_le(wav, 36 + data_bytes, 4);
        wav += "WAVEfmt ";
        append_le(wav, 16, 4);
        append_le(wav, 1, 2); // PCM
        append_le(wav, 1, 2); // one channel
        append_le(wav, rate, 4);
        append_le(wav, rate * 2, 4);
        append_le(wav, 2, 2);
        append_le(wav, 16, 2);
        wav += "data";
        append_le(wav, data_bytes, 4);
        for (std::uint32_t n = 0; n < samples; ++n) {
            double t = static_cast<double>(n) / rate;
            double sample = 0;
            if (t < 0.14 || t >= 0.2) {
                double frequency = t < 0.14 ? 880.0 : 1174.66;
                double u = t < 0.14 ? t : t - 0.2;
                double end = t < 0.14 ? 0.14 : 0.18;
                double envelope = std::min(1.0, std::max(0.0, (end - u) / 0.04)) * std::min(u / 0.012, 1.0);
                sample = std::sin(2 * std::numbers::pi * frequency * t) * envelope * 0.2 * 32767;
                sample = std::clamp(sample, -32768.0, 32767.0);
            }
            auto value = static_cast<std::int16_t>(sample); // truncates toward zero
            append_le(wav, static_cast<std::uint16_t>(value), 2);
        }
        return std::make_shared<const std::string>(std::move(wav));
    }();
    return sound;
}

void PriceAlerts::evaluate(
    const std::string& mode, const std::vector<market::Quote>& quotes, std::uint64_t fetched_at)
{
    evaluate(mode, market::QuoteTable(quotes), fetched_at);
}

void PriceAlerts::evaluate(
    const std::string& mode, const market::QuoteTable& quotes, std::uint64_t fetched_at)
{
    const auto& notifier = m_notifier;
    if (!notifier.enabled("priceAlerts") || fetched_at == 0)
        return;
    auto now = now_seconds();
    if (now != 0 && (now > fetched_at ? now - fetched_at : 0) > kFreshness)
        return;
    // A time ahead of the clock is taken as now: kept as it is, a table stamped ahead would keep
    // the correct tables after it out, and a stored notice ahead would hold its cooldown for good.
    if (now != 0)
        fetched_at = std::min(fetched_at, now);

    std::vector<Fired> fired;
    {
        auto store = m_store.lock_taking_over();
        auto& newest = store->evaluated[mode];
        if (fetched_at < newest)
            return;
        newest = fetched_at;
        auto list = store->list;
        bool changed = false;
        for (auto& entry : list) {
            auto& rule = entry.rule;
            if (!rule.enabled || rule.mode != mode)
                continue;
            // Item ids of the game are lower case; a rule may hold them in either case.
            std::optional<double> quoted;
            for (std::size_t at = 0; at < quotes.size(); ++at) {
                if (!quotes.banned(at) && ascii_equal_ignoring_case(quotes.id(at), rule.item)) {
                    quoted = quotes.price(at);
                    break;
                }
            }
            if (!quoted || !std::isfinite(*quoted) || *quoted <= 0)
                continue;
            double price = *quoted;
            bool before_matched = entry.matched;
            bool before_pending = entry.pending;
            bool holds = below(rule) ? price <= rule.target : price >= rule.target;
            if (!holds) {
                entry.matched = false;
                entry.pending = false;
            } else {
                bool better = entry.last_notified_price
                    && (below(rule) ? price < *entry.last_notified_price
                                    : price > *entry.last_notified_price);
                bool due = !entry.last_notified_price || better || !entry.matched || entry.pending;
                entry.matched = true;
                if (due) {
                    entry.pending = true;
                    if (now != 0 && entry.notified_at > now) {
                        entry.notified_at = now;
                        changed = true;
                    }
                    auto since = now > entry.notified_at ? now - entry.notified_at : 0;
                    if (entry.notified_at == 0 || since >= kCooldown) {
                        entry.notified_at = now;
                        entry.last_notified_price = price;
                        entry.pending = false;
                        if (rule.autoDisable)
                            rule.enabled = false;
                        fired.push_back({ rule, price });
                        changed = true;
                    }
                }
            }
            changed = changed || entry.matched != before_matched || entry.pending != before_pending;
        }
        if (changed) {
            store->list = std::move(list);
            store->dirty = true;
        }
        if (store->dirty) {
            auto moment = monotonic_now();
            if (!fired.empty() || !store->last_save || moment - *store->last_save >= kStateWriteInterval) {
                store->last_save = moment;
                if (save(store->list))
                    store->dirty = false;
                else
                    notifier.complain("Price alarm state will be saved again.");
            }
        }
    }
    if (fired.empty())
        return;

    auto [language, sound] = notifier.settings();
    notifier.emit("alarms-changed", R"({"kind":"price"})");
    for (const auto& alarm : fired) {
        auto title = alert_title(language);
        auto body = alert_body(alarm.rule, alarm.price);
        if (notifier.enabled("notifications")) {
            notifier.request_attention();
            if (sound)
                notifier.play_sound();
            notifier.toast(title, body);
        }
        notifier.emit("market-price-alert", payload({ { "title", title }, { "body", body } }));
    }
}

}
