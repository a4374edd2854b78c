#include "groups/smoke_test.h"

#include "base/app_data.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "group_transport/group_transport.h"
#include "groups/start.h"

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace groups {

namespace json = base::json;

namespace {

    json::Value coordinate_or_null(double value)
    {
        return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
    }

    bool has_entry(
        const json::Value& state, const char* list, const std::function<bool(const json::Value&)>& check)
    {
        auto found = state.is_object() ? state.find(list) : state.end();
        if (!state.is_object() || found == state.end() || !found->is_array())
            return false;
        for (const auto& entry : *found) {
            if (entry.is_object() && check(entry))
                return true;
        }
        return false;
    }

    bool text_is(const json::Value& object, const char* key, std::string_view text)
    {
        auto found = object.find(key);
        return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == text;
    }

}

Result<void> smoke_test(const Groups& groups, const engine::Shared& engine, const std::string& server)
{
    json::Value create = json::Value::object();
    create["name"] = "Native Alpha";
    create["serverUrl"] = server;
    auto created = TRY(groups.request("create", create));
    if (created.is_object() && created.contains("token"))
        return base::error_message("Membership token leaked to frontend");

    group_transport::Connection bravo(
        self_test_file("peer-trust.bin"), "", group_transport::FirstUse::trusted);
    json::Value join = json::Value::object();
    join["name"] = "Native Bravo";
    auto code = created.is_object() ? created.find("code") : created.end();
    join["code"] = created.is_object() && code != created.end() ? *code : json::Value(nullptr);
    auto joined = TRY(bravo.request(server, "join", std::nullopt, join));
    auto token_member = joined.is_object() ? joined.find("token") : joined.end();
    if (!joined.is_object() || token_member == joined.end() || !token_member->is_string())
        return base::error_message("Missing test token");
    std::string token = token_member->get<std::string>();

    std::string map_id;
    std::string exit_id;
    double x = 0;
    double z = 0;
    {
        auto locked = engine->lock_taking_over();
        const auto& map = locked->maps.front();
        map_id = map.id;
        x = (map.bounds[0] + map.bounds[2]) / 2;
        z = (map.bounds[1] + map.bounds[3]) / 2;
        for (const auto& poi : map.pois) {
            if (poi.kind == "exit") {
                exit_id = poi.id;
                break;
            }
        }
        if (exit_id.empty())
            return base::error_message("No extraction");
    }

    json::Value position = json::Value::object();
    position["x"] = coordinate_or_null(x);
    position["y"] = 0.0;
    position["z"] = coordinate_or_null(z);
    position["heading"] = 90.0;
    position["observedAt"] = now_ms();
    json::Value sync = json::Value::object();
    sync["mapId"] = map_id;
    sync["floor"] = nullptr;
    sync["mode"] = "regular";
    sync["positionPaused"] = true;
    sync["position"] = position;
    sync["quests"]
        = json::Value { { "active", json::Value::array() }, { "completed", json::Value::array() } };
    TRY(bravo.request(server, "sync", token, sync));

    json::Value pin = json::Value::object();
    pin["id"] = "pin:native-smoke";
    pin["name"] = "Native marker";
    pin["mapId"] = map_id;
    pin["x"] = coordinate_or_null(x);
    pin["z"] = coordinate_or_null(z);
    pin["floor"] = nullptr;
    json::Value place = json::Value::object();
    place["action"] = "upsertPin";
    place["operationId"] = "native-smoke-pin";
    place["pin"] = pin;
    TRY(bravo.request(server, "action", token, place));

    json::Value target = json::Value::object();
    target["action"] = "target";
    target["operationId"] = "native-smoke-exit";
    target["target"] = json::Value { { "kind", "exit" }, { "id", exit_id }, { "mapId", map_id } };
    auto targeted = TRY(groups.request("action", target));

    const json::Value& state = targeted;
    bool pin_there = has_entry(
        state, "pins", [](const json::Value& entry) { return text_is(entry, "id", "pin:native-smoke"); });
    bool bravo_there = has_entry(state, "members", [](const json::Value& entry) {
        auto position = entry.find("position");
        auto paused = entry.find("positionPaused");
        return text_is(entry, "name", "Native Bravo") && position != entry.end() && !position->is_null()
            && paused != entry.end() && paused->is_boolean() && paused->get<bool>();
    });
    bool target_there = false;
    if (state.is_object()) {
        auto found = state.find("target");
        target_there = found != state.end() && found->is_object() && text_is(*found, "id", exit_id);
    }
    if (!pin_there || !bravo_there || !target_there)
        return base::error_message("Native group roundtrip failed");

    TRY(groups.request("leave", json::Value::object()));
    TRY(bravo.request(server, "leave", token, json::Value::object()));

    json::Value after = groups.state();
    if (!after.is_object() || !text_is(after, "status", "offline"))
        return base::error_message("Native group leave failed");
    return {};
}

}
