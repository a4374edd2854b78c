#include "base/kept_files.h"
#include "base/result.h"
#include "intelligence/intelligence.h"

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/file.h"
#include "base/set_aside.h"
#include "base/thread_name.h"
#include "base/uuid.h"
#include "market/cache.h"
#include "notifications/notifications.h"
#include "shell/app.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace intelligence {

namespace {

    using Value = base::json::Value;
    using namespace std::chrono_literals;

    constexpr std::string_view kState = "error.state";
    constexpr std::string_view kSaveFailed = "error.save";
    constexpr std::uint64_t kAfterRestock = 120'000;
    constexpr std::uint64_t kSameRestock = 30'000;
    constexpr std::uint64_t kBetweenNotices = 30'000;
    constexpr std::uint64_t kFeedAge = 300'000;
    constexpr std::uint64_t kDayAhead = 86'400'000;
    constexpr auto kStateWriteInterval = 30s;

    // Stored values are read back unchecked, so every sum and product saturates instead of wrapping.
    std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
    std::uint64_t subtract(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
    std::uint64_t times_1000(std::uint64_t a) { return a > UINT64_MAX / 1000 ? UINT64_MAX : a * 1000; }
    std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

    // The notification window of a restock: from the lead time before it to two minutes after.
    std::uint64_t window_start(const Alert& alert)
    {
        return subtract(alert.cycle, times_1000(alert.leadSeconds));
    }
    std::uint64_t window_end(const Alert& alert) { return add(alert.cycle, kAfterRestock); }

    bool adopts(const Alert& alert, std::uint64_t restock, std::uint64_t now)
    {
        if (alert.cycle == 0)
            return true;
        if (distance(restock, alert.cycle) <= kSameRestock)
            return false;
        auto start = window_start(alert);
        auto end = window_end(alert);
        if (start <= now && now <= end)
            return alert.sent >= alert.repeat;
        // The current restock's window opens within 30 s although the feed already shows a later one.
        bool keep = restock > add(alert.cycle, 60'000) && now < start && start - now <= 30'000;
        return !keep;
    }

    void complain(const price_alerts::Notifier& notifier, std::string_view line)
    {
        if (notifier.complain)
            notifier.complain(line);
    }

    // Writes the file when the state changed and a notice was made now, or no write was tried
    // yet, or the last try is 30 s old. The caller holds the shared lock.
    void write_back(
        Intelligence& intelligence, Record& record, bool noticed, const price_alerts::Notifier& notifier)
    {
        if (!record.save_pending)
            return;
        auto now = intelligence.monotonic_now();
        if (!noticed && record.last_write_try && now - *record.last_write_try < kStateWriteInterval)
            return;
        record.last_write_try = now;
        if (save_alerts(intelligence.path, record.alerts))
            record.save_pending = false;
        else
            complain(notifier, "Trader alarm state will be saved again.");
    }

}

std::vector<Alert> load_alerts(const std::filesystem::path& path)
{
    // What cannot be read is set aside at once: the next save would write over it, and the alarm
    // loop saves on its own.
    constexpr std::string_view kWho = "trader alarms";
    auto text = base::read_file(path, base::kept::trader_alarms.cap);
    if (!text || text->size() >= kMaxFileBytes) {
        if (text || text.error().kind == base::ReadFailure::Kind::too_large)
            (void)base::set_aside(path, kWho, "not below " + std::to_string(kMaxFileBytes) + " bytes");
        return {};
    }
    // An alarm holds no list: only the positional form's values count, twelve at most.
    auto alerts = base::json::entries_from_text<Alert>(*text, kMaxAlerts, kMaxAlerts * 12);
    if (!alerts) {
        (void)base::set_aside(path, kWho,
            "not a list of at most " + std::to_string(kMaxAlerts) + " alarms (" + alerts.error() + ")");
        return {};
    }
    if (alerts->dropped > 0) {
        // Only the alarms that cannot be read are left out; the others stay in the file.
        auto reason = std::to_string(alerts->dropped) + " alarm(s) that cannot be read left out ("
            + alerts->first_error + ")";
        (void)base::set_aside_keeping(path, base::json::to_text(alerts->kept),
            base::kept::trader_alarms.temporary_extension(), kWho, reason);
    }
    std::vector<Alert> kept;
    for (auto& alert : alerts->kept) {
        if (is_known_trader(alert.trader))
            kept.push_back(std::move(alert));
    }
    return kept;
}

Result<void> save_alerts(const std::filesystem::path& path, const std::vector<Alert>& alerts)
{
    std::string text;
    try {
        text = base::json::to_text(alerts);
    } catch (...) {
        return base::error_message(kSaveFailed);
    }
    if (!base::write_file_atomically(path, text, base::kept::trader_alarms.temporary_extension()))
        return base::error_message(kSaveFailed);
    return {};
}

std::vector<std::tuple<std::string, std::string, std::uint64_t>> restock_times(
    const Record& record, std::uint64_t now_ms)
{
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> times;
    for (const auto& [key, feed] : record.cache) {
        if (!key.starts_with("traders:") || !feed.payload.is_object())
            continue;
        const auto& payload = feed.payload;
        if (auto stale = payload.find("stale");
            stale != payload.end() && stale->is_boolean() && stale->get<bool>())
            continue;
        auto checked = payload.find("checkedAt");
        if (checked == payload.end() || !checked->is_number_unsigned())
            continue;
        auto checked_at = checked->get<std::uint64_t>();
        if (checked_at < now_ms && now_ms - checked_at > kFeedAge)
            continue;
        auto traders = payload.find("traders");
        if (traders == payload.end() || !traders->is_array())
            continue;
        std::string mode = key.substr(std::string_view("traders:").size());
        for (const auto& trader : *traders) {
            if (!trader.is_object())
                continue;
            auto id = trader.find("id");
            auto next = trader.find("nextRestock");
            if (id == trader.end() || !id->is_string() || next == trader.end() || !next->is_number_unsigned())
                continue;
            times.emplace_back(mode, id->get<std::string>(), next->get<std::uint64_t>());
        }
    }
    return times;
}

std::string restock_line(std::string_view language, std::uint64_t seconds, std::string_view mode)
{
    std::string_view text;
    if (language == "tr")
        text = seconds > 0 ? "Yenilenmeye kalan" : "Yenilenme zamanı";
    else if (language == "de")
        text = seconds > 0 ? "Neubestückung in" : "Neubestückung jetzt";
    else
        text = seconds > 0 ? "Restock in" : "Restock now";
    std::string line = notifications::translate(language, text);
    if (seconds > 0) {
        char clock[32];
        std::snprintf(clock, sizeof clock, " %llu:%02llu", static_cast<unsigned long long>(seconds / 60),
            static_cast<unsigned long long>(seconds % 60));
        line += clock;
    }
    return line + " · " + price_alerts::mode_label(mode);
}

std::vector<RestockNotice> run_alarm_pass(Intelligence& intelligence, const price_alerts::Notifier& notifier)
{
    auto [language, settings_sound] = notifier.settings();
    auto now = intelligence.now_ms();
    std::vector<RestockNotice> notices;
    {
        auto record = intelligence.shared.lock_taking_over();
        std::map<std::pair<std::string, std::string>, std::uint64_t> restocks;
        for (auto& [mode, trader, time] : restock_times(*record, now))
            restocks[{ std::move(mode), std::move(trader) }] = time;
        bool changed = false;
        for (auto& alert : record->alerts) {
            if (!alert.enabled || !is_known_trader(alert.trader))
                continue;
            if (auto found = restocks.find({ alert.mode, alert.trader }); found != restocks.end()) {
                auto restock = found->second;
                bool near = add(restock, kAfterRestock) >= now && restock <= add(now, kDayAhead);
                if (near && adopts(alert, restock, now)) {
                    alert.cycle = restock;
                    alert.sent = 0;
                    alert.lastSent = 0;
                    changed = true;
                }
            }
            if (alert.cycle == 0)
                continue;
            auto start = window_start(alert);
            auto end = window_end(alert);
            bool open = start <= now && now <= end;
            // A notice stored ahead of the clock counts as given now, or it would hold the next one
            // back for the rest of the window.
            if (now != 0 && alert.lastSent > now) {
                alert.lastSent = now;
                changed = true;
            }
            bool spaced = alert.sent == 0 || subtract(now, alert.lastSent) >= kBetweenNotices;
            if (!open || alert.sent >= alert.repeat || !spaced)
                continue;
            alert.sent = static_cast<std::uint8_t>(alert.sent + 1);
            alert.lastSent = now;
            if (alert.autoDisable && alert.sent >= alert.repeat)
                alert.enabled = false;
            auto left = subtract(alert.cycle, now);
            notices.push_back({ alert.name, alert.mode, left / 1000 + (left % 1000 != 0 ? 1 : 0),
                alert.sound && settings_sound });
            changed = true;
        }
        if (changed)
            record->save_pending = true;
        write_back(intelligence, *record, !notices.empty(), notifier);
    }
    if (notices.empty())
        return notices;
    notifier.emit("alarms-changed", R"({"kind":"trader"})");
    for (const auto& notice : notices) {
        auto line = restock_line(language, notice.seconds, notice.mode);
        if (notifier.enabled("notifications")) {
            notifier.request_attention();
            if (notice.sound)
                notifier.play_sound();
            notifier.toast("Tollenbrook · " + notice.name, line);
        }
        std::string payload;
        base::json::Writer writer(payload);
        writer.begin_object();
        writer.key("title");
        writer.string(notice.name);
        writer.key("body");
        writer.string(line);
        writer.end_object();
        notifier.emit("trader-restock-alert", payload);
    }
    return notices;
}

void poll_traders(std::shared_ptr<Intelligence> intelligence, std::function<std::string()> game_mode)
{
    base::name_this_thread("trader-poll");
    for (;;) {
        std::vector<std::string> modes { game_mode() };
        {
            auto record = intelligence->shared.lock_taking_over();
            for (const auto& alert : record->alerts) {
                if (alert.enabled && std::find(modes.begin(), modes.end(), alert.mode) == modes.end())
                    modes.push_back(alert.mode);
            }
        }
        for (const auto& mode : modes) {
            try {
                (void)snapshot(*intelligence, "traders", mode);
            } catch (...) {
                // Only the cache is kept fresh here; the next round tries again.
            }
        }
        std::this_thread::sleep_for(5s);
    }
}

void run_alarms(std::shared_ptr<Intelligence> intelligence, price_alerts::Notifier notifier)
{
    base::name_this_thread("trader-alarms");
    for (;;) {
        try {
            (void)run_alarm_pass(*intelligence, notifier);
        } catch (...) {
            // A pass that failed leaves the state as it was; the next one tries again.
        }
        std::this_thread::sleep_for(1s);
    }
}

Result<std::vector<Alert>> trader_alerts_list(
    const shell::Window&, const std::shared_ptr<Intelligence>& intelligence)
{
    return intelligence->shared.lock_taking_over()->alerts;
}

Result<void> trader_alerts_save(
    const shell::Window&, const std::shared_ptr<Intelligence>& intelligence, const std::vector<Alert>& rules)
{
    return replace_alerts(*intelligence, rules);
}

Result<void> replace_alerts(Intelligence& intelligence, const std::vector<Alert>& rules)
{
    if (rules.size() > kMaxAlerts)
        return base::error_message(kState);
    for (const auto& alert : rules) {
        bool valid = base::parses_as_uuid(alert.id) && is_known_trader(alert.trader)
            && market::is_mode(alert.mode) && alert.name.size() <= 100 && alert.leadSeconds <= 3'600
            && alert.repeat >= 1 && alert.repeat <= 3;
        if (!valid)
            return base::error_message(kState);
    }
    auto record = intelligence.shared.lock_taking_over();
    auto old = record->alerts;
    std::vector<Alert> next;
    for (auto alert : rules) {
        alert.cycle = 0;
        alert.sent = 0;
        alert.lastSent = 0;
        auto same = std::find_if(old.begin(), old.end(), [&](const Alert& previous) {
            return previous.id == alert.id && previous.trader == alert.trader && previous.mode == alert.mode
                && previous.leadSeconds == alert.leadSeconds && previous.enabled == alert.enabled
                && previous.repeat == alert.repeat && previous.sound == alert.sound;
        });
        if (same != old.end()) {
            alert.cycle = same->cycle;
            alert.sent = same->sent;
            alert.lastSent = same->lastSent;
        }
        next.push_back(std::move(alert));
    }
    record->alerts = std::move(next);
    if (auto saved = save_alerts(intelligence.path, record->alerts); !saved) {
        record->alerts = std::move(old);
        return saved;
    }
    record->save_pending = false;
    return {};
}

Result<shell::RawJson> intelligence_snapshot(const shell::Window&,
    const std::shared_ptr<Intelligence>& intelligence, const std::string& kind, const std::string& mode)
{
    try {
        auto value = TRY(snapshot(*intelligence, kind, mode));
        return shell::RawJson { base::json::to_text(value) };
    } catch (...) {
        return base::error_message(kState);
    }
}

}
