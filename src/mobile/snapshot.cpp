#include "mobile/routes.h"

#include <cmath>

namespace mobile {

namespace {

    using Value = base::json::Value;

    Value finite_or_null(double number) { return std::isfinite(number) ? Value(number) : Value(nullptr); }

    Value group_part(const Value& state)
    {
        Value group = Value::object();
        for (const char* key : { "members", "pins", "selfId", "status", "target" }) {
            if (state.is_object() && state.contains(key))
                group[key] = state[key];
            else
                group[key] = nullptr;
        }
        return group;
    }

}

Value snapshot_of(const Value& navigation, const engine::Engine& engine, const Value& group_state)
{
    const auto& settings = engine.settings;
    Value snapshot = Value::object();
    snapshot["autoZoom"] = settings.autoZoom;
    snapshot["captureMode"] = settings.captureMode;
    snapshot["capturePaused"] = engine.capture_paused;
    snapshot["character"] = settings.character;
    snapshot["floor"] = settings.floor ? Value(*settings.floor) : Value(nullptr);
    snapshot["group"] = group_part(group_state);
    snapshot["language"] = settings.language;
    snapshot["mapId"] = settings.mapId;
    snapshot["navigation"] = navigation;
    if (engine.position) {
        const auto& position = *engine.position;
        Value at = Value::object();
        at["heading"] = position.heading ? finite_or_null(*position.heading) : Value(nullptr);
        at["observedAt"] = position.observedAt;
        at["x"] = finite_or_null(position.x);
        at["y"] = finite_or_null(position.y);
        at["z"] = finite_or_null(position.z);
        snapshot["position"] = std::move(at);
    } else {
        snapshot["position"] = nullptr;
    }
    snapshot["running"] = engine.running;
    snapshot["showExits"] = settings.showExits;
    snapshot["showLabels"] = settings.showLabels;
    snapshot["zoomMeters"] = finite_or_null(settings.zoomMeters);
    return snapshot;
}

Value snapshot(const RouteState& state)
{
    Value navigation = *state.navigation->lock_taking_over();
    // Engine first, group state second: the one lock order of the program.
    auto engine = state.engine->lock_taking_over();
    Value group = state.group_state ? state.group_state() : Value();
    return snapshot_of(navigation, *engine, group);
}

std::string snapshot_text(const RouteState& state) { return base::json::to_text(snapshot(state)); }

}
