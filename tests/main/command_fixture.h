#pragma once

// A running shell with the program's dispatcher and stop-shortcut handler, an Engine over three
// small test maps (one a demo map), every window of the program (and one pinned card), and a temporary home.

#include "base/json.h"
#include "commands/app_commands.h"
#include "commands/dispatcher.h"
#include "commands/readiness.h"
#include "commands/tracking_commands.h"
#include "engine/engine.h"
#include "engine/fixtures.h"
#include "engine/settings_commit.h"
#include "groups/groups.h"
#include "intelligence/intelligence.h"
#include "loot/state.h"
#include "market/market.h"
#include "mobile/mobile.h"
#include "model/map_pack.h"
#include "obs/obs.h"
#include "price_alerts/price_alerts.h"
#include "scanner/scanner.h"
#include "shell/fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace main_test {

inline const std::vector<std::string>& window_labels()
{
    static const std::vector<std::string> labels
        = { "main", "overlay", "tactical", "scanner", "scanner-tags", "scanner-pin-1" };
    return labels;
}

struct Commands {
    shell_test::TempHome home;
    engine::Shared engine = engine::share(make_engine());
    // The settings road of setup, storing in the temporary home's application-data folder.
    std::shared_ptr<engine::SettingsRoad> road = std::make_shared<engine::SettingsRoad>();
    // A group session whose worker has ended: its requests answer "group.busy" at once.
    std::shared_ptr<groups::Groups> groups = std::make_shared<groups::Groups>(
        groups::offline_state("", ""), groups::request_channel().first, groups::Announce {});
    // How often loot tracking readied its analysis; the real preparation is left out.
    std::shared_ptr<std::atomic<int>> loot_preparations = std::make_shared<std::atomic<int>>(0);
    shell_test::RunningApp running {
        [](shell::Builder& builder) {
            builder.invoke_handler(commands::invoke_handler);
            builder.on_global_shortcut(commands::on_stop_shortcut);
        },
        [this](const shell::AppHandle& app) {
            app.manage(engine);
            app.manage(road);
            app.manage(std::make_shared<commands::ReadyState>());
            app.manage(groups);
            app.manage(make_market());
            app.manage(make_price_alerts());
            app.manage(make_intelligence());
            app.manage(std::make_shared<mobile::MobileService>(mobile::Options { true, 0 }));
            // The scanner as setup registers it, disabled, with its check of settings edits.
            auto item_scanner = std::make_shared<scanner::Scanner>(home.root() / "item-scanner-v1.json",
                scanner::Config::make_default(), std::nullopt, scanner::Services {}, "regular", "en");
            app.manage(item_scanner);
            scanner::register_settings_check(*road, item_scanner);
            // Loot tracking in a folder of its own, so the settings folder's place stays free.
            auto loot_host = loot::Host::from_app(app);
            loot_host.app_data_folder
                = [this]() -> Result<std::filesystem::path> { return home.root() / "loot"; };
            loot_host.prepare = [count = loot_preparations] { ++*count; };
            auto loot = loot::Loot::load(std::move(loot_host));
            EXPECT_TRUE(loot.has_value());
            if (loot)
                app.manage(*loot);
            // The overlay service on a closed port on this machine: every request fails at once.
            auto obs = obs::start(home.root() / "obs", obs::Service { "https://127.0.0.1:9", {} });
            EXPECT_TRUE(obs.has_value());
            if (obs)
                app.manage(*obs);
            for (const auto& label : window_labels()) {
                const auto* known = app.context().window_config(label);
                shell::WindowConfig config = known ? *known : *app.context().window_config("scanner");
                config.label = label;
                (void)app.create_window(config);
            }
        },
    };

    // Market prices from the temporary home; the fetches it starts are dropped, not run.
    std::shared_ptr<market::Market> make_market()
    {
        market::Options options;
        // A folder of its own, so the settings folder's place stays free for the tests that take it.
        options.app_data_folder = home.root() / "market";
        options.host.spawn = [](std::function<void()>) {};
        auto made = market::Market::create(std::move(options));
        EXPECT_TRUE(made.has_value());
        return std::make_shared<market::Market>(std::move(*made));
    }

    // Price alerts in the temporary home whose alarms go nowhere.
    std::shared_ptr<price_alerts::PriceAlerts> make_price_alerts()
    {
        price_alerts::Notifier quiet;
        quiet.emit = [](const std::string&, const std::string&) {};
        quiet.enabled = [](std::string_view) { return true; };
        quiet.settings = [] { return std::pair<std::string, bool> { "en", false }; };
        quiet.request_attention = [] {};
        quiet.play_sound = [] {};
        quiet.toast = [](const std::string&, const std::string&) {};
        quiet.now_ms = [] { return std::uint64_t { 0 }; };
        quiet.complain = [](std::string_view) {};
        return std::make_shared<price_alerts::PriceAlerts>(
            home.root() / "alerts" / "price-alerts-v1.json", std::vector<price_alerts::Saved> {}, quiet);
    }

    // Feeds from a closed port on this machine: every fetch fails at once.
    std::shared_ptr<intelligence::Intelligence> make_intelligence()
    {
        auto made = intelligence::Intelligence::create(home.root() / "alerts" / "trader-alerts-v1.json", {},
            { "https://127.0.0.1:9", "https://127.0.0.1:9", {} });
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    static engine::Engine make_engine()
    {
        engine::Engine state;
        state.maps = { engine_test::small_map("customs"), engine_test::small_map("woods"),
            engine_test::small_map("demo", true) };
        state.settings = model::Settings::make_default();
        state.stop_shortcut = "Ctrl+Shift+F8";
        return state;
    }

    std::shared_ptr<shell_headless::Page> page(const std::string& label)
    {
        return running.backend().page(label);
    }

    // The answer's JSON text, or the error text.
    Result<shell::RawJson> call(const std::string& label, const std::string& command,
        base::json::Value args = base::json::Value::object())
    {
        return page(label)->invoke_raw(command, std::move(args));
    }
    Result<base::json::Value> call_value(const std::string& label, const std::string& command,
        base::json::Value args = base::json::Value::object())
    {
        auto answer = call(label, command, std::move(args));
        if (!answer)
            return std::unexpected(answer.error());
        return base::json::Value::parse(answer->text);
    }

    engine::Engine state()
    {
        auto locked = engine->lock_taking_over();
        return *locked;
    }
    template <class F> void change(F&& edit)
    {
        auto locked = engine->lock_taking_over();
        edit(*locked);
    }
    // Leaves the Engine lock poisoned, as a thread that failed while holding it would.
    void poison()
    {
        try {
            auto locked = engine->lock();
            throw 1;
        } catch (int) {
        }
    }
};

}
