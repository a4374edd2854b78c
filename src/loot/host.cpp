#include "loot/state.h"

#include "base/result.h"
#include "client_control/policy.h"
#include "engine/engine.h"
#include "loot_recognition/analysis.h"
#include "market/market.h"
#include "platform/desktop.h"
#include "shell/app.h"

#include <thread>

namespace loot {

Host Host::from_app(const shell::AppHandle& app)
{
    Host host;
    host.emit = [app](std::string_view event, std::string payload) {
        (void)app.emit(std::string(event), shell::RawJson { std::move(payload) });
    };
    host.settings = [app] {
        return engine::read_settings(app.try_state<base::Guarded<engine::Engine>>(),
            [](const model::Settings& settings) { return settings; });
    };
    host.feature_enabled = [](std::string_view feature) { return client_control::enabled(feature); };
    host.app_data_folder = [app] { return app.app_data_dir(); };
    host.quotes = [app](std::string_view mode) -> Result<std::vector<market::Quote>> {
        auto market = app.try_state<market::Market>();
        if (!market)
            return base::error_message("market.unavailable");
        return TRY(market->snapshot(mode, false)).quotes;
    };
    host.analyze = [](const std::filesystem::path& path, std::function<bool()> current) {
        return loot_recognition::analyze_screenshot(path, std::move(current));
    };
    host.prepare = loot_recognition::prepare_analysis;
    host.desktop = &platform::system_desktop();
    host.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    host.remove_file = remove_entry;
    return host;
}

}
