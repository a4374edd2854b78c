#include "engine/group_state.h"

#include "base/error.h"

#include <cmath>
#include <cstddef>
#include <string>

namespace engine {

namespace json = base::json;

namespace {

    constexpr std::size_t kMaxMembers = 8;
    constexpr std::size_t kMaxPins = 100;
    constexpr std::size_t kMaxNameCharacters = 24;
    constexpr double kMaxCoordinate = 1e15;

    auto unavailable() { return base::error_message("group.unavailable"); }

    // Code points of UTF-8 text: every byte that does not continue a sequence starts one.
    std::size_t characters(const std::string& text)
    {
        std::size_t count = 0;
        for (unsigned char byte : text)
            count += (byte & 0xC0) != 0x80;
        return count;
    }

    bool bounded_number(const json::Value& value)
    {
        if (!value.is_number())
            return false;
        const double number = value.get<double>();
        return std::isfinite(number) && std::fabs(number) <= kMaxCoordinate;
    }

    bool sound_position(const json::Value& position)
    {
        if (!position.is_object())
            return false;
        for (const char* key : { "x", "y", "z", "observedAt" }) {
            auto found = position.find(key);
            if (found == position.end() || !bounded_number(*found))
                return false;
        }
        auto heading = position.find("heading");
        return heading == position.end() || heading->is_null()
            || (heading->is_number() && std::isfinite(heading->get<double>()));
    }

    bool sound_member(const json::Value& member)
    {
        if (!member.is_object())
            return false;
        auto name = member.find("name");
        if (name == member.end() || !name->is_string()
            || characters(name->get_ref<const std::string&>()) > kMaxNameCharacters)
            return false;
        auto position = member.find("position");
        return position == member.end() || position->is_null() || sound_position(*position);
    }

    bool on_catalogue_map(const model::UserPin& pin, const std::vector<model::MapPack>& maps)
    {
        if (!std::isfinite(pin.x) || !std::isfinite(pin.z))
            return false;
        for (const auto& map : maps) {
            const auto& b = map.bounds;
            if (map.id == pin.mapId && b[0] <= pin.x && pin.x <= b[2] && b[1] <= pin.z && pin.z <= b[3])
                return true;
        }
        return false;
    }

}

Result<void> pins_and_position(const json::Value& group_state, const engine::Shared& engine)
{
    if (!group_state.is_object())
        return unavailable();
    auto members = group_state.find("members");
    auto pins = group_state.find("pins");
    if (members == group_state.end() || !members->is_array() || members->size() > kMaxMembers)
        return unavailable();
    if (pins == group_state.end() || !pins->is_array() || pins->size() > kMaxPins)
        return unavailable();
    for (const auto& member : *members) {
        if (!sound_member(member))
            return unavailable();
    }

    json::ValueInput in(*pins);
    auto shared_pins = model::UserPin::deserialize_list(in);
    if (!shared_pins || !engine)
        return unavailable();

    auto locked = engine->lock();
    if (!locked)
        return unavailable();
    const engine::Engine& state = **locked;
    model::Settings with_shared_pins = state.settings;
    with_shared_pins.pins = std::move(*shared_pins);
    if (!model::Settings::validate(with_shared_pins))
        return unavailable();
    for (const auto& pin : with_shared_pins.pins) {
        if (!on_catalogue_map(pin, state.maps))
            return unavailable();
    }
    return {};
}

}
