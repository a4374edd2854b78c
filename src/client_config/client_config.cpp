#include "client_config/client_config.h"

#include "base/embedded.h"

#include <cstdio>
#include <cstdlib>

// The build links either the shipped text or, for tests that ask for it, the test configuration.
TB_DECLARE_EMBEDDED(tb_client_config_text);

namespace client_config {

std::string_view builtin_text()
{
    return base::embedded_text(tb_client_config_text, tb_client_config_text_size);
}

Result<ClientConfig> parse(std::string_view text)
{
    auto config = base::json::from_text<ClientConfig>(text);
    if (config && config->channel == "dev")
        config->updater.enabled = false;
    return config;
}

ClientConfig load()
{
    auto config = parse(builtin_text());
    if (!config) {
        std::fprintf(stderr, "valid client deployment configuration: %s\n", config.error().c_str());
        std::abort();
    }
    return std::move(*config);
}

base::json::Value get_client_config(const ClientConfig& config)
{
    return base::json::Value {
        { "group_server_url", config.groupServerUrl },
        { "updater_enabled", config.updater.enabled },
    };
}

base::json::Value get_client_config() { return get_client_config(load()); }

}
