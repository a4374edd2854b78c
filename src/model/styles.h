#pragma once

// The drawing and notification preferences inside the settings document.

#include "base/json.h"
#include "base/result.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace model {

struct NotificationSettings {
    bool joinRequests = true;
    bool chatMessages = true;
    bool sound = true;

    bool operator==(const NotificationSettings&) const = default;

    static Result<NotificationSettings> deserialize(base::json::Input& in);

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<NotificationSettings>("struct NotificationSettings",
            field("joinRequests", &NotificationSettings::joinRequests).or_default(),
            field("chatMessages", &NotificationSettings::chatMessages).or_default(),
            field("sound", &NotificationSettings::sound).or_default())
            .positional();
    }
};

struct RouteStyle {
    std::string color = "#d9bf7f";
    double width = 2.0;
    double dash = 6.0;
    double speed = 24.0;
    bool animated = true;

    bool operator==(const RouteStyle&) const = default;

    // A colour, then width 0.5 to 8, dash 2 to 30 and speed 0 to 120, each finite.
    static bool is_valid(const RouteStyle& style);
    static void serialize(base::json::Writer& w, const RouteStyle& style);
    static Result<RouteStyle> deserialize(base::json::Input& in);

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<RouteStyle>("struct RouteStyle",
            field("color", &RouteStyle::color).or_default(), field("width", &RouteStyle::width).or_default(),
            field("dash", &RouteStyle::dash).or_default(), field("speed", &RouteStyle::speed).or_default(),
            field("animated", &RouteStyle::animated).or_default())
            .positional();
    }
};

struct MarkerStyle {
    std::optional<bool> showName;
    std::string color;
    double size = 0.0;
    std::string shape;
    std::string icon;

    bool operator==(const MarkerStyle&) const = default;

    // A colour, a finite size 4 to 32, and a known shape and icon.
    static bool is_valid(const MarkerStyle& style);
    static void serialize(base::json::Writer& w, const MarkerStyle& style);
    static Result<MarkerStyle> deserialize(base::json::Input& in);

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<MarkerStyle>("struct MarkerStyle",
            field("showName", &MarkerStyle::showName).omit_if_absent(), field("color", &MarkerStyle::color),
            field("size", &MarkerStyle::size), field("shape", &MarkerStyle::shape),
            field("icon", &MarkerStyle::icon))
            .positional();
    }
};

// Ordered by the bytes of the name.
using MarkerStyles = std::map<std::string, MarkerStyle>;

namespace marker_styles {
    void serialize(base::json::Writer& w, const MarkerStyles& styles);
}

struct UserPin {
    std::string id;
    std::string mapId;
    std::string name;
    double x = 0.0;
    double z = 0.0;
    std::optional<double> y;
    std::optional<double> minY;
    std::optional<double> maxY;
    std::optional<std::string> floor;
    std::optional<MarkerStyle> style;

    bool operator==(const UserPin&) const = default;

    static void serialize(base::json::Writer& w, const UserPin& pin);
    static void serialize_list(base::json::Writer& w, const std::vector<UserPin>& pins);
    static Result<std::vector<UserPin>> deserialize_list(base::json::Input& in);

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<UserPin>("struct UserPin", field("id", &UserPin::id),
            field("mapId", &UserPin::mapId), field("name", &UserPin::name), field("x", &UserPin::x),
            field("z", &UserPin::z), field("y", &UserPin::y).omit_if_absent(),
            field("minY", &UserPin::minY).omit_if_absent(), field("maxY", &UserPin::maxY).omit_if_absent(),
            field("floor", &UserPin::floor), field("style", &UserPin::style).omit_if_absent())
            .positional();
    }
};

}
