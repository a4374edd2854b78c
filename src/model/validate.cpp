#include "model/settings.h"

#include "base/encoding.h"
#include "platform/hotkey.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <unordered_set>

namespace model {

namespace {

    constexpr std::string_view kGameModes[] = { "pve", "pvp-season", "regular" };
    constexpr std::string_view kLanguages[]
        = { "en", "tr", "de", "ru", "es", "fr", "it", "ja", "pl", "cs", "zh-CN", "es-MX" };
    constexpr std::string_view kShapes[] = { "arrow", "circle", "square", "diamond", "triangle" };
    constexpr std::string_view kIcons[]
        = { "dot", "key", "box", "cross", "skull", "none", "star", "flag", "exit" };

    bool one_of(std::string_view text, std::span<const std::string_view> allowed)
    {
        return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
    }

    bool one_of(std::string_view text, std::initializer_list<std::string_view> allowed)
    {
        return one_of(text, std::span(allowed.begin(), allowed.size()));
    }

    bool within(double value, double low, double high)
    {
        return std::isfinite(value) && value >= low && value <= high;
    }

    bool is_ascii_alphanumeric(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    bool is_route_point_id(std::string_view text)
    {
        return text.size() <= 200 && std::all_of(text.begin(), text.end(), [](char c) {
            return is_ascii_alphanumeric(c) || c == '-' || c == '/' || c == ':' || c == '_';
        });
    }

    bool is_colour(std::string_view text)
    {
        return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    }

    bool texts_within(const TextList& list, std::size_t count, std::size_t bytes)
    {
        return list.size() <= count && std::all_of(list.begin(), list.end(), [&](const std::string& text) {
            return text.size() <= bytes;
        });
    }

    // The Unicode scalar values of a UTF-8 text; a stray byte counts as one.
    std::vector<char32_t> decode(std::string_view text)
    {
        std::vector<char32_t> out;
        for (std::size_t i = 0; i < text.size();) {
            auto c = base::decode_utf8_at(text, i);
            out.push_back(c.code);
            i += c.length;
        }
        return out;
    }

    bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

    bool is_pin_name(std::string_view name)
    {
        auto characters = decode(name);
        bool blank = std::all_of(characters.begin(), characters.end(), base::is_unicode_space);
        return !blank && characters.size() <= 48
            && std::none_of(characters.begin(), characters.end(), is_control);
    }

    bool is_pin_valid(const UserPin& pin, std::unordered_set<std::string_view>& ids)
    {
        if (pin.id.empty() || pin.id.size() > 100 || !ids.insert(pin.id).second)
            return false;
        if (!is_pin_name(pin.name))
            return false;
        if (!within(pin.x, -1'000'000, 1'000'000) || !within(pin.z, -1'000'000, 1'000'000))
            return false;
        for (const auto& height : { pin.y, pin.minY, pin.maxY }) {
            if (height && !within(*height, -10'000, 10'000))
                return false;
        }
        return true;
    }

    bool is_source_valid(const std::string& key, const QuestSource& source)
    {
        return key.size() <= 100 && one_of(source.kind, { "automatic", "manual" })
            && (!source.profile || source.profile->size() <= 64)
            && (!source.eventAt || source.eventAt->size() <= 32)
            && (!source.resetAt || source.resetAt->size() <= 32)
            && (!source.status || *source.status == 10 || *source.status == 11 || *source.status == 12);
    }

    bool all_text_ids(const TextList& list)
    {
        return std::all_of(
            list.begin(), list.end(), [](const std::string& text) { return is_text_id(text); });
    }

    // The structural checks of the quest progress that come before the hotkeys, in their order.
    bool quest_records_valid(const QuestProgress& q)
    {
        if (q.hiddenShared.size() > 1'000 || q.active.size() > 1'000 || q.completed.size() > 10'000
            || q.amounts.size() > 10'000)
            return false;
        for (const auto& [key, amount] : q.amounts) {
            if (key.size() > 180 || amount > 1'000'000)
                return false;
        }
        if (q.locations.size() > 10'000)
            return false;
        for (const auto& [key, list] : q.locations) {
            if (key.size() > 180 || !texts_within(list, 1'000, 180))
                return false;
        }
        if (q.sources.size() > 10'000)
            return false;
        for (const auto& [key, source] : q.sources) {
            if (!is_source_valid(key, source))
                return false;
        }
        if (q.activeByMode.size() > 3)
            return false;
        for (const auto& [mode, list] : q.activeByMode) {
            if (!one_of(mode, kGameModes) || list.size() > 1'000)
                return false;
        }
        return true;
    }

    bool quest_ids_valid(const QuestProgress& q)
    {
        if (!all_text_ids(q.active))
            return false;
        for (const auto& [mode, list] : q.activeByMode) {
            if (!all_text_ids(list))
                return false;
        }
        return all_text_ids(q.shared) && all_text_ids(q.hiddenShared) && all_text_ids(q.completed)
            && (!q.trackedObjective || is_text_id(*q.trackedObjective))
            && (!q.trackedLocation || is_text_id(*q.trackedLocation));
    }

    std::unexpected<std::string> refuse(std::string_view key) { return std::unexpected(std::string(key)); }

}

bool is_text_id(std::string_view text)
{
    return !text.empty() && text.size() <= 180 && std::all_of(text.begin(), text.end(), [](char c) {
        return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    });
}

bool RouteStyle::is_valid(const RouteStyle& style)
{
    return is_colour(style.color) && within(style.width, 0.5, 8) && within(style.dash, 2, 30)
        && within(style.speed, 0, 120);
}

bool MarkerStyle::is_valid(const MarkerStyle& style)
{
    return is_colour(style.color) && within(style.size, 4, 32) && one_of(style.shape, kShapes)
        && one_of(style.icon, kIcons);
}

Result<void> Settings::validate(const Settings& s)
{
    constexpr std::string_view save = "error.save";
    constexpr std::string_view key = "error.key";
    const QuestProgress& q = s.quests;

    if (q.route) {
        const QuestRoute& route = *q.route;
        if (route.mapId.empty() || route.mapId.size() > 100 || !one_of(route.mode, kGameModes)
            || route.pointIds.size() > 1'000
            || !std::all_of(route.pointIds.begin(), route.pointIds.end(),
                [](const std::string& id) { return is_route_point_id(id); }))
            return refuse(save);
    }
    if (!one_of(s.captureMode, { "manual", "automatic" })
        || !one_of(s.overlayDisplay, { "monitor", "hidden", "game" }) || s.overlayMonitor.size() > 80)
        return refuse(save);
    if (s.overlayX < -1 || s.overlayX > 20'000 || s.overlayY < -1 || s.overlayY > 20'000)
        return refuse(save);
    if (!one_of(s.gameMode, kGameModes) || !one_of(s.navigationMode, { "pin", "exit", "quest", "location" }))
        return refuse(save);
    if (!quest_records_valid(q))
        return refuse(save);

    if (s.captureKey == "KeyM" || s.pauseKey == "KeyM")
        return refuse("error.mapKeyConflict");
    if (!s.lootKey.empty()
        && (s.lootKey == "KeyM" || !platform::parse_hotkey(s.lootKey)
            || platform::same_hotkey(s.lootKey, s.captureKey)
            || platform::same_hotkey(s.lootKey, s.pauseKey)))
        return refuse(key);
    if (s.lootKeyLabel.size() > 100 || s.pauseKeyLabel.size() > 100 || !platform::parse_hotkey(s.pauseKey))
        return refuse(key);
    if (platform::same_hotkey(s.captureKey, s.pauseKey))
        return refuse("error.pauseKeyConflict");

    if (!RouteStyle::is_valid(s.routeStyle) || s.markerStyles.size() > 20)
        return refuse(save);
    for (const auto& [name, style] : s.markerStyles) {
        if (!MarkerStyle::is_valid(style))
            return refuse(save);
    }
    // Pin styles are walked before the pins are counted.
    for (const auto& pin : s.pins) {
        if (pin.style && !MarkerStyle::is_valid(*pin.style))
            return refuse(save);
    }
    if (q.shared.size() > 1'000)
        return refuse(save);
    if (s.pins.size() > 100)
        return refuse("error.pinsLimit");
    std::unordered_set<std::string_view> ids;
    for (const auto& pin : s.pins) {
        if (!is_pin_valid(pin, ids))
            return refuse("error.pin");
    }
    if (!quest_ids_valid(q))
        return refuse(save);

    if (!within(s.intervalSeconds, 0.1, 3600))
        return refuse("error.interval");
    if (!one_of(s.language, kLanguages))
        return refuse("error.language");
    if (!one_of(s.character, { "scav", "pmc" }))
        return refuse("error.character");
    if (s.size < 260 || s.size > 520 || !within(s.opacity, 0.35, 1.0) || !within(s.zoomMeters, 60, 1200))
        return refuse("error.appearance");
    if (s.captureKeyLabel.size() > 100 || !platform::parse_hotkey(s.captureKey))
        return refuse(key);
    return {};
}

}
