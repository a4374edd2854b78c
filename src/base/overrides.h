#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

#ifdef TOLLENBROOK_TEST_HOOKS
// Every way a test run points the program at its own services and files, each an environment
// variable: one list, so that a reader sees them all. Only builds with the test hooks know them;
// each module reads its own where it builds its addresses.
enum class TestOverride {
    feedback_ca, // TOLLENBROOK_TEST_FEEDBACK_CA: a PEM file trusted for the feedback service
    feedback_service, // TOLLENBROOK_TEST_FEEDBACK_SERVICE: the feedback service's base address
    group_server, // TOLLENBROOK_TEST_GROUP_SERVER: the group server's address
    market_ca, // TOLLENBROOK_TEST_MARKET_CA: a PEM file trusted for the price services
    market_services, // TOLLENBROOK_TEST_MARKET_SERVICES: "<origin>" or the services' origins in a list
    mobile_port, // TOLLENBROOK_TEST_MOBILE_PORT: the phone service on loopback at this port
    obs_ca, // TOLLENBROOK_TEST_OBS_CA: a PEM file trusted for the overlay service
    obs_site, // TOLLENBROOK_TEST_OBS_SITE: the overlay service's base address
    price_checker, // TOLLENBROOK_TEST_PRICE_CHECKER: "off" leaves the price-alert checker out
    scan_analyzing_ms, // TOLLENBROOK_TEST_SCAN_ANALYZING_MS: how long a card stays "analyzing", in ms
    sound_folder, // TOLLENBROOK_TEST_SOUND_FOLDER: sounds go to files in this folder
    update_ca, // TOLLENBROOK_TEST_UPDATE_CA: a PEM file trusted for the update service
    update_endpoint, // TOLLENBROOK_TEST_UPDATE_ENDPOINT: the update service's address
    wiki_ca, // TOLLENBROOK_TEST_WIKI_CA: a PEM file trusted for the wiki
    wiki_connect_to, // TOLLENBROOK_TEST_WIKI_CONNECT_TO: the wiki's connection overrides, by commas
};

// The environment variable that carries `which`.
std::string_view variable_name(TestOverride which);

// The variable's text; nothing while it is unset or empty.
std::optional<std::string> test_override(TestOverride which);
#endif

// HARROWMERE_GPU_PROFILE, which every build honours: while it is set, to any text (the empty text
// included), the OCR runtime profiles its sessions with that text as the profile file's prefix.
std::optional<std::string> gpu_profile_prefix();

}
