#include "base/kept_files.h"
#include "base/result.h"
#include "price_alerts/price_alerts.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/set_aside.h"
#include "base/uuid.h"
#include "market/cache.h"
#include "market/market.h"
#include "shell/app.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace price_alerts {

namespace {

    constexpr std::string_view kInvalid = "priceAlerts.invalid";
    constexpr std::string_view kSaveFailed = "priceAlerts.save";
    constexpr std::string_view kUnavailable = "priceAlerts.unavailable";

    bool hex_digit(char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    std::size_t characters(std::string_view text)
    {
        std::size_t count = 0;
        for (std::size_t at = 0; at < text.size(); ++count)
            at += base::decode_utf8_at(text, at).length;
        return count;
    }

    // A change of anything the condition depends on starts the rule's state afresh.
    bool same_condition(const Rule& a, const Rule& b)
    {
        return a.item == b.item && a.mode == b.mode && a.target == b.target && a.direction == b.direction
            && a.enabled == b.enabled;
    }

}

bool Rule::validate(const Rule& rule)
{
    if (!base::parses_as_uuid(rule.id))
        return false;
    if (rule.item.size() != 24 || !std::all_of(rule.item.begin(), rule.item.end(), hex_digit))
        return false;
    if (base::trim_unicode_space(rule.name).empty() || characters(rule.name) > 180)
        return false;
    if (!market::is_mode(rule.mode))
        return false;
    if (!std::isfinite(rule.target) || rule.target < 1 || rule.target > 1e12)
        return false;
    return rule.direction == "below" || rule.direction == "above";
}

PriceAlerts::PriceAlerts(std::filesystem::path path, std::vector<Saved> list, Notifier notifier,
    bool rejected_file, std::string rejected_why)
    : now_seconds([] { return base::now_ms() / 1000; })
    , monotonic_now([] { return std::chrono::steady_clock::now(); })
    , m_path(std::move(path))
    , m_notifier(std::move(notifier))
    , m_keep_aside(rejected_file)
    , m_aside_reason(std::move(rejected_why))
    , m_store(Store { std::move(list), std::nullopt, false })
{
}

std::vector<Saved> PriceAlerts::load(const std::filesystem::path& path, bool* rejected, std::string* why)
{
    auto reject = [&](std::string reason) {
        if (rejected)
            *rejected = true;
        if (why)
            *why = std::move(reason);
    };
    if (rejected)
        *rejected = false;
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error) {
        if (std::filesystem::exists(path, error))
            reject("its size cannot be read");
        return {};
    }
    if (size > kMaxFileBytes) {
        reject(std::to_string(size) + " bytes, more than " + std::to_string(kMaxFileBytes));
        return {};
    }
    auto text = base::read_file(path, base::kept::price_alerts.cap);
    if (!text) {
        if (text.error().kind != base::ReadFailure::Kind::missing)
            reject("it cannot be read: " + text.error().message);
        return {};
    }
    // Each entry on its own: one that cannot be read is left out, not every rule with it. An entry
    // holds no list: only the positional forms' values count, thirteen at most (five of the state,
    // eight of the rule); the file's size bounds how many entries there are.
    constexpr std::size_t kMostEntries = kMaxFileBytes / 2;
    auto entries = base::json::entries_from_text<Saved>(*text, kMostEntries, kMostEntries * 13);
    if (!entries) {
        reject("not a list of price alerts (" + entries.error() + ")");
        return {};
    }
    if (entries->dropped > 0)
        reject(std::to_string(entries->dropped) + " price alert(s) that cannot be read left out ("
            + entries->first_error + ")");
    std::vector<Saved> kept;
    for (auto& entry : entries->kept) {
        if (kept.size() == kMaxRules)
            break;
        if (Rule::validate(entry.rule))
            kept.push_back(std::move(entry));
    }
    return kept;
}

Result<std::shared_ptr<PriceAlerts>> PriceAlerts::create(const shell::AppHandle& app, Notifier notifier)
{
    auto folder = app.app_data_dir();
    if (!folder)
        return base::error_message(kUnavailable);
    auto path = base::kept::price_alerts.in(*folder);
    bool rejected = false;
    std::string why;
    auto list = load(path, &rejected, &why);
    return std::make_shared<PriceAlerts>(
        path, std::move(list), std::move(notifier), rejected, std::move(why));
}

std::vector<Rule> PriceAlerts::rules() const
{
    auto store = m_store.lock_taking_over();
    std::vector<Rule> rules;
    for (const auto& entry : store->list)
        rules.push_back(entry.rule);
    return rules;
}

std::vector<Saved> PriceAlerts::saved() const { return m_store.lock_taking_over()->list; }

std::vector<std::string> PriceAlerts::active_modes() const
{
    std::set<std::string> modes;
    auto store = m_store.lock_taking_over();
    for (const auto& entry : store->list) {
        if (entry.rule.enabled)
            modes.insert(entry.rule.mode);
    }
    return { modes.begin(), modes.end() };
}

Result<void> PriceAlerts::save(const std::vector<Saved>& list)
{
    std::string text;
    try {
        text = base::json::to_text(list);
    } catch (...) {
        return base::error_message(kSaveFailed);
    }
    if (m_keep_aside) {
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(m_path, error))
            && !base::set_aside(m_path, "price alerts", m_aside_reason))
            return base::error_message(kSaveFailed);
        m_keep_aside = false;
    }
    if (!base::write_file_atomically(m_path, text, base::kept::price_alerts.temporary_extension()))
        return base::error_message(kSaveFailed);
    return {};
}

Result<std::vector<Rule>> PriceAlerts::replace(const std::vector<Rule>& rules)
{
    if (rules.size() > kMaxRules)
        return base::error_message(kInvalid);
    std::set<std::string> ids;
    for (const auto& rule : rules) {
        if (!Rule::validate(rule) || !ids.insert(rule.id).second)
            return base::error_message(kInvalid);
    }
    auto store = m_store.lock_taking_over();
    std::vector<Saved> next;
    next.reserve(rules.size());
    for (const auto& rule : rules) {
        Saved entry { rule, false, 0, false, std::nullopt };
        auto old = std::find_if(store->list.begin(), store->list.end(),
            [&](const Saved& stored) { return stored.rule.id == rule.id; });
        if (old != store->list.end() && same_condition(old->rule, rule)) {
            entry.matched = old->matched;
            entry.notified_at = old->notified_at;
            entry.pending = old->pending;
            entry.last_notified_price = old->last_notified_price;
        }
        next.push_back(std::move(entry));
    }
    TRY(save(next));
    store->list = std::move(next);
    store->dirty = false;
    store->last_save = monotonic_now();
    std::vector<Rule> answer;
    for (const auto& entry : store->list)
        answer.push_back(entry.rule);
    return answer;
}

void evaluate_modes(PriceAlerts& alerts, const market::Market& market, const std::vector<std::string>& modes)
{
    for (const auto& mode : modes) {
        // The table is shared, not copied out of the market.
        std::shared_ptr<const market::QuoteTable> shown;
        auto snapshot = market.snapshot(mode, false, shown);
        static const market::QuoteTable none;
        if (snapshot)
            alerts.evaluate(mode, shown ? *shown : none, snapshot->fetchedAt);
    }
}

Result<std::vector<Rule>> list_command(const shell::Window&, const std::shared_ptr<PriceAlerts>& alerts)
{
    return alerts->rules();
}

Result<std::vector<Rule>> save_command(const shell::Window&, const std::shared_ptr<PriceAlerts>& alerts,
    const std::shared_ptr<market::Market>& market, const std::vector<Rule>& rules)
{
    try {
        auto stored = alerts->replace(rules);
        if (!stored)
            return stored;
        evaluate_modes(*alerts, *market, alerts->active_modes());
        return stored;
    } catch (...) {
        return base::error_message(kSaveFailed);
    }
}

}
