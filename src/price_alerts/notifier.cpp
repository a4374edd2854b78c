#include "price_alerts/price_alerts.h"

#include "base/clock.h"
#include "base/thread_name.h"
#include "client_control/policy.h"
#include "engine/engine.h"
#include "market/market.h"
#include "notifications/app_notifications.h"
#include "platform/sound.h"
#include "shell/app.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

namespace price_alerts {

namespace {

    // Hands each fetched table to the price alerts; registered as the market's check.
    class MarketCheck final : public market::PriceCheck {
    public:
        explicit MarketCheck(std::shared_ptr<PriceAlerts> alerts)
            : m_alerts(std::move(alerts))
        {
        }
        void evaluate(
            const std::string& mode, const market::QuoteTable& quotes, std::uint64_t fetched_at) override
        {
            m_alerts->evaluate(mode, quotes, fetched_at);
        }

    private:
        std::shared_ptr<PriceAlerts> m_alerts;
    };

}

Notifier Notifier::from_app(const shell::AppHandle& app, std::function<void()> attention)
{
    Notifier notifier;
    notifier.emit = [app](const std::string& event, const std::string& payload) {
        (void)app.emit(event, shell::RawJson { payload });
    };
    notifier.enabled = [](std::string_view feature) { return client_control::enabled(feature); };
    notifier.settings = [app]() -> std::pair<std::string, bool> {
        auto engine = app.try_state<base::Guarded<engine::Engine>>();
        if (!engine)
            return { "en", true };
        auto locked = engine->lock_taking_over();
        return { locked->settings.language, locked->settings.notifications.sound };
    };
    notifier.request_attention = std::move(attention);
    notifier.play_sound = [] { (void)platform::system_sound_player()->play(alert_sound()); };
    notifier.toast = [app](const std::string& title, const std::string& body) {
        notifications::send_toast(app, title, body, false);
    };
    notifier.now_ms = [] { return base::now_ms(); };
    notifier.complain = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    return notifier;
}

void register_market_check(const shell::AppHandle& app, std::shared_ptr<PriceAlerts> alerts)
{
    app.manage(
        std::static_pointer_cast<market::PriceCheck>(std::make_shared<MarketCheck>(std::move(alerts))));
}

void checker(
    std::shared_ptr<PriceAlerts> alerts, market::Market market, std::function<std::string()> game_mode)
{
    base::name_this_thread("price-alerts");
    std::mt19937 generator { std::random_device {}() };
    auto f = std::uniform_int_distribution<int>(0, 19)(generator);
    std::this_thread::sleep_for(std::chrono::seconds(f + 2));
    for (;;) {
        std::vector<std::string> modes { game_mode() };
        for (auto& mode : alerts->active_modes()) {
            if (std::find(modes.begin(), modes.end(), mode) == modes.end())
                modes.push_back(std::move(mode));
        }
        try {
            evaluate_modes(*alerts, market, modes);
        } catch (...) {
            // The next round tries again.
        }
        std::this_thread::sleep_for(std::chrono::seconds(f + 30));
    }
}

}
