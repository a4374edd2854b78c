#include "base/overrides.h"

#include <cstdlib>

namespace base {

#ifdef TOLLENBROOK_TEST_HOOKS
std::string_view variable_name(TestOverride which)
{
    switch (which) {
    case TestOverride::feedback_ca:
        return "TOLLENBROOK_TEST_FEEDBACK_CA";
    case TestOverride::feedback_service:
        return "TOLLENBROOK_TEST_FEEDBACK_SERVICE";
    case TestOverride::group_server:
        return "TOLLENBROOK_TEST_GROUP_SERVER";
    case TestOverride::market_ca:
        return "TOLLENBROOK_TEST_MARKET_CA";
    case TestOverride::market_services:
        return "TOLLENBROOK_TEST_MARKET_SERVICES";
    case TestOverride::mobile_port:
        return "TOLLENBROOK_TEST_MOBILE_PORT";
    case TestOverride::obs_ca:
        return "TOLLENBROOK_TEST_OBS_CA";
    case TestOverride::obs_site:
        return "TOLLENBROOK_TEST_OBS_SITE";
    case TestOverride::price_checker:
        return "TOLLENBROOK_TEST_PRICE_CHECKER";
    case TestOverride::scan_analyzing_ms:
        return "TOLLENBROOK_TEST_SCAN_ANALYZING_MS";
    case TestOverride::sound_folder:
        return "TOLLENBROOK_TEST_SOUND_FOLDER";
    case TestOverride::update_ca:
        return "TOLLENBROOK_TEST_UPDATE_CA";
    case TestOverride::update_endpoint:
        return "TOLLENBROOK_TEST_UPDATE_ENDPOINT";
    case TestOverride::wiki_ca:
        return "TOLLENBROOK_TEST_WIKI_CA";
    case TestOverride::wiki_connect_to:
        return "TOLLENBROOK_TEST_WIKI_CONNECT_TO";
    }
    return {};
}

std::optional<std::string> test_override(TestOverride which)
{
    const char* value = std::getenv(std::string(variable_name(which)).c_str());
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}
#endif

std::optional<std::string> gpu_profile_prefix()
{
    const char* value = std::getenv("HARROWMERE_GPU_PROFILE");
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}
