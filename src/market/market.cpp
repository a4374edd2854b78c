#include "market/market.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/kept_files.h"
#include "base/overrides.h"
#include "base/result.h"
#include "base/thread_name.h"
#include "engine/engine.h"
#include "market/internal.h"
#include "market/snapshot_text.h"
#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace market {

namespace {

    constexpr std::string_view kMarketUnavailable = "market.unavailable";
    constexpr std::string_view kInvalidMode = "market.invalidMode";
    constexpr std::uint64_t kManualCooldown = 300;
    constexpr std::uint64_t kStaleAge = 600;
    constexpr std::uint64_t kShownAge = 604'800;

    // The built-in service addresses, the one place that names them.
    constexpr std::string_view kSnapshotOrigin = "https://market.tollenbrook.invalid";
    constexpr std::string_view kSiteOrigin = "https://prices.market-site.invalid";
    constexpr std::string_view kFeedOrigin = "https://items.game-data.invalid";
    constexpr std::string_view kIntelligenceOrigin = "https://intelligence.tollenbrook.invalid";
    constexpr std::string_view kStatusOrigin = "https://status.game-publisher.invalid";

    bool expired(const Cache& cache, std::uint64_t now)
    {
        return cache.fetchedAt == 0 || now >= cache.expiresAt;
    }

    std::uint64_t age(const Cache& cache, std::uint64_t now)
    {
        return cache.fetchedAt > now ? 0 : now - cache.fetchedAt;
    }

    Host complete(Host host)
    {
        if (!host.emit)
            host.emit = [](const std::string&, const std::string&) {};
        if (!host.spawn)
            host.spawn = [](std::function<void()> task) {
                std::thread([task = std::move(task)] {
                    base::name_this_thread("market-fetch");
                    task();
                }).detach();
            };
        if (!host.now)
            host.now = now_secs;
        if (!host.sleep)
            host.sleep = [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); };
        return host;
    }

#ifdef TOLLENBROOK_TEST_HOOKS
    std::string_view trimmed(std::string_view text)
    {
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ')
            text.remove_suffix(1);
        return text;
    }
#endif

    Result<shell::RawJson> command(
        const std::shared_ptr<Market>& market, const std::string& mode, bool manual)
    {
        try {
            Table shown;
            auto snapshot = TRY(market->snapshot(mode, manual, shown));
            static const QuoteTable none;
            return shell::RawJson { snapshot_text(snapshot, shown ? *shown : none) };
        } catch (...) {
            return base::error_message(kMarketUnavailable);
        }
    }

}

std::uint64_t now_secs() { return base::now_ms() / 1000; }

Services service_addresses()
{
    Services services { std::string(kSnapshotOrigin), std::string(kSiteOrigin), std::string(kFeedOrigin), {},
        std::string(kIntelligenceOrigin), std::string(kStatusOrigin) };
#ifdef TOLLENBROOK_TEST_HOOKS
    if (auto value = base::test_override(base::TestOverride::market_services)) {
        std::string_view text(*value);
        std::vector<std::string> parts;
        for (std::size_t at = 0;;) {
            auto comma = text.find(',', at);
            parts.emplace_back(
                trimmed(text.substr(at, comma == std::string_view::npos ? comma : comma - at)));
            if (comma == std::string_view::npos)
                break;
            at = comma + 1;
        }
        std::string* targets[] = { &services.snapshot_origin, &services.site_origin, &services.feed_origin,
            &services.intelligence_origin, &services.status_origin };
        for (std::size_t index = 0; index < std::size(targets); ++index) {
            if (parts.size() == 1)
                *targets[index] = parts[0];
            else if (index < parts.size())
                *targets[index] = parts[index];
        }
    }
    if (auto value = base::test_override(base::TestOverride::market_ca))
        services.ca_file = std::move(*value);
#endif
    return services;
}

std::uint64_t random_slack()
{
    thread_local std::mt19937_64 generator { std::random_device {}() };
    return std::uniform_int_distribution<std::uint64_t>(0, 29)(generator);
}

void Market::Shared::emit_prices(const std::string& mode) const
{
    std::string payload;
    base::json::Writer writer(payload);
    writer.begin_object();
    writer.key("mode");
    writer.string(mode);
    writer.end_object();
    host.emit("market-prices", payload);
}

bool Market::Shared::fits(const std::string& mode, const QuoteTable& table)
{
    auto locked = state.lock_taking_over();
    std::size_t held = table.bytes();
    for (const auto& [name, record] : locked->caches) {
        if (name != mode && record.table)
            held += record.table->bytes();
    }
    return held <= kMaxHeldBytes;
}

void Market::Shared::check_alerts(const std::string& mode, const Record& record) const
{
    if (host.check_alerts)
        host.check_alerts(mode, record.quotes(), record.fields.fetchedAt);
}

Table make_table(const std::vector<Quote>& quotes) { return std::make_shared<const QuoteTable>(quotes); }

Record Record::of(LoadedTable loaded)
{
    return { std::move(loaded.fields), std::make_shared<const QuoteTable>(std::move(loaded.table)) };
}

const QuoteTable& Record::quotes() const
{
    static const QuoteTable none;
    return table ? *table : none;
}

Result<Market> Market::create(const shell::AppHandle& app)
{
    auto folder = app.app_data_dir();
    if (!folder)
        return base::error_message(kMarketUnavailable);
    Options options;
    options.app_data_folder = *folder;
    options.services = service_addresses();
    options.host.emit = [app](const std::string& event, const std::string& payload) {
        (void)app.emit(event, shell::RawJson { payload });
    };
    options.host.check_alerts
        = [app](const std::string& mode, const QuoteTable& quotes, std::uint64_t fetched_at) {
              if (auto check = app.try_state<PriceCheck>())
                  check->evaluate(mode, quotes, fetched_at);
          };
    options.host.game_mode = [app] {
        return engine::read_settings(app.try_state<base::Guarded<engine::Engine>>(),
            [](const model::Settings& settings) { return settings.gameMode; });
    };
    return create(std::move(options));
}

Result<Market> Market::create(Options options)
{
    auto host = complete(std::move(options.host));
    // The folder of the price caches and the manual refreshes (base::kept::market_prices).
    auto folder = options.app_data_folder / kFolderName;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    MarketState state;
    auto manual = load_manual_refresh(folder, host.game_mode);
    if (manual.rewrite_failed) {
        // The converted time still holds for this run; the next conversion tries the rewrite again.
        std::fprintf(stderr, "market: manual-refresh.json could not be rewritten (%s)\n",
            manual.rewrite_failed->c_str());
    }
    state.manual_refresh = std::move(manual.times);
    auto now = host.now();
    std::size_t held = 0;
    for (std::string_view mode : { "regular", "pve", "pvp-season" }) {
        auto cache = load_table(folder, mode, now);
        // A table past what all modes may hold together is left on disk, as a file too large is.
        if (cache && held + cache->table.bytes() > kMaxHeldBytes)
            cache.reset();
        if (cache) {
            held += cache->table.bytes();
            state.source_blocked_until = std::max(state.source_blocked_until, cache->fields.sourceRetry);
            state.caches.emplace(std::string(mode), Record::of(std::move(*cache)));
        }
    }

    http::ClientOptions client_options;
    client_options.user_agent = options.client.user_agent;
    client_options.ca_file = options.services.ca_file;
    client_options.connect_timeout = options.client.connect_timeout;
    // The first address counts as visited, so `max_redirects` more may follow; the client speaks
    // only https, so a redirect to plain http fails.
    client_options.follow_redirect
        = [limit = options.client.max_redirects](
              std::string_view, std::size_t visited) { return visited <= static_cast<std::size_t>(limit); };
    auto client = http::HttpClient::create(std::move(client_options));
    if (!client)
        return base::error_message(kMarketUnavailable);
    return Market(std::make_shared<Shared>(std::move(folder), std::move(options.services),
        std::move(options.client), std::move(host), std::move(*client), std::move(state)));
}

const std::filesystem::path& Market::folder() const { return m_shared->folder; }

Result<MarketSnapshot> Market::snapshot(std::string_view mode, bool manual) const
{
    Table shown;
    auto answer = TRY(snapshot(mode, manual, shown));
    if (shown)
        answer.quotes = shown->quotes();
    return answer;
}

Result<MarketSnapshot> Market::snapshot(std::string_view mode, bool manual, Table& shown) const
{
    if (!is_mode(mode))
        return base::error_message(kInvalidMode);
    auto locked = m_shared->state.lock();
    if (!locked)
        return base::error_message(kMarketUnavailable);
    auto& state = **locked;
    auto now = m_shared->now();
    std::string name(mode);
    auto& record = state.caches[name];
    const auto& cache = record.fields;

    MarketSnapshot answer;
    answer.mode = name;
    answer.fetchedAt = cache.fetchedAt;
    answer.expiresAt = cache.expiresAt;
    answer.retryAt = cache.nextRetry;

    bool start = false;
    if (now >= cache.nextRetry && !state.refreshing.contains(name)) {
        if (!manual) {
            start = expired(cache, now);
        } else {
            auto cooldown = state.manual_refresh.find(name);
            // No cooldown ends further ahead than one from now: a stored time past that was not
            // set at this clock, and kept it would refuse every manual refresh for good.
            bool ahead = cooldown != state.manual_refresh.end()
                && cooldown->second > add_saturating(now, kManualCooldown);
            if (cooldown == state.manual_refresh.end() || now >= cooldown->second || ahead) {
                auto times = state.manual_refresh;
                times[name] = add_saturating(now, kManualCooldown);
                TRY(save_manual_refresh(m_shared->folder, times));
                state.manual_refresh = std::move(times);
                start = true;
            }
        }
    }
    if (start) {
        state.refreshing.insert(name);
        try {
            m_shared->host.spawn([market = *this, name] { market.fetch(name); });
        } catch (...) {
            // Without a thread there is no fetch to take the mode out again.
            state.refreshing.erase(name);
            return base::error_message(kMarketUnavailable);
        }
    }

    auto manual_at = state.manual_refresh.find(name);
    answer.manualRefreshAt = manual_at == state.manual_refresh.end() ? 0 : manual_at->second;
    answer.refreshing = state.refreshing.contains(name);
    answer.stale = expired(cache, now) || age(cache, now) > kStaleAge;
    if (age(cache, now) <= kShownAge)
        shown = record.table;
    return answer;
}

QuoteSet Market::scanner_quotes(std::string_view mode, const std::vector<std::string>& ids) const
{
    QuoteSet answer;
    if (!is_mode(mode))
        return answer;
    std::string name(mode);
    bool may_refresh = false;
    {
        auto state = m_shared->state.lock_taking_over();
        auto now = m_shared->now();
        auto found = state->caches.find(name);
        if (found != state->caches.end()) {
            const auto& cache = found->second.fields;
            answer.stale = expired(cache, now);
            answer.fetched_at = cache.fetchedAt;
            const auto& table = found->second.quotes();
            for (std::size_t at = 0; at < table.size(); ++at) {
                if (std::find(ids.begin(), ids.end(), table.id(at)) != ids.end())
                    answer.quotes.push_back(table.quote(at));
            }
            may_refresh = answer.stale && !state->refreshing.contains(name) && now >= cache.nextRetry;
        } else {
            may_refresh = !state->refreshing.contains(name);
        }
    }
    if (may_refresh) {
        try {
            m_shared->host.spawn([market = *this, name] { (void)market.snapshot(name, false); });
        } catch (...) {
            // The next request tries again.
        }
    }
    return answer;
}

void Market::block_source(std::uint64_t until) const
{
    std::vector<std::pair<std::string, Record>> copies;
    {
        auto state = m_shared->state.lock_taking_over();
        state->source_blocked_until = std::max(state->source_blocked_until, until);
        for (std::string_view mode : { "regular", "pve", "pvp-season" })
            state->caches[std::string(mode)].fields.sourceRetry = state->source_blocked_until;
        for (const auto& [mode, record] : state->caches)
            copies.emplace_back(mode, record);
    }
    for (const auto& [mode, record] : copies) {
        // A record made empty in memory is written as version 1 only once it holds a fetched table;
        // writing it as version 0 would replace a readable file with one the next start skips.
        if (record.fields.version != kCacheVersion)
            continue;
        save_cache(m_shared->folder, mode, record.fields, record.quotes());
    }
}

Result<shell::RawJson> snapshot_command(
    const shell::Window&, const std::shared_ptr<Market>& market, const std::string& mode)
{
    return command(market, mode, false);
}

Result<shell::RawJson> refresh_command(
    const shell::Window&, const std::shared_ptr<Market>& market, const std::string& mode)
{
    return command(market, mode, true);
}

}
