#include "scanner/scanner.h"

#include "scanner_input/scanner_input.h"
#include "scanner_worker/scanner_worker.h"

namespace scanner {

Scanner::Scanner(std::filesystem::path file, Config config, std::optional<std::string> error)
    : m_file(std::move(file))
    , m_inner(std::make_shared<base::Guarded<Inner>>(Inner { std::move(config), std::move(error) }))
{
}

Scanner Scanner::create(const shell::AppHandle& app, const engine::Shared& engine)
{
    auto path = config_path(app.app_data_dir());
    // Held for the whole construction, the hooks' start included, as the settings may not change
    // under the check.
    auto locked = engine->lock_taking_over();
    auto loaded = load_config(path, locked->settings, locked->stop_shortcut);
    std::optional<std::string> error;
    if (loaded.config.enabled) {
        warm_recognition(app);
        if (auto started = scanner_input::start(); !started)
            error = started.error();
    }
    return Scanner(std::move(path), std::move(loaded.config), std::move(error));
}

Config Scanner::config() const { return m_inner->read_taking_over()->config; }

std::optional<std::string> Scanner::error() const { return m_inner->read_taking_over()->error; }

void warm_recognition(const shell::AppHandle& app) { (void)scanner_worker::configure(app); }

std::optional<Config> enabled_config(const shell::AppHandle& app)
{
    auto scanner = app.try_state<Scanner>();
    if (!scanner)
        return std::nullopt;
    auto config = scanner->config();
    if (!config.enabled)
        return std::nullopt;
    return config;
}

}
