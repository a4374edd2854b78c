#include "model/position.h"
#include "model/quests.h"
#include "model/styles.h"

namespace model {

namespace json = base::json;

using json::read;

Result<NotificationSettings> NotificationSettings::deserialize(json::Input& in)
{
    return read<NotificationSettings>(in);
}

void RouteStyle::serialize(json::Writer& w, const RouteStyle& style)
{
    json::Codec<RouteStyle>::write(w, style);
}

Result<RouteStyle> RouteStyle::deserialize(json::Input& in) { return read<RouteStyle>(in); }

void MarkerStyle::serialize(json::Writer& w, const MarkerStyle& style)
{
    json::Codec<MarkerStyle>::write(w, style);
}

Result<MarkerStyle> MarkerStyle::deserialize(json::Input& in) { return read<MarkerStyle>(in); }

void marker_styles::serialize(json::Writer& w, const MarkerStyles& styles)
{
    json::Codec<MarkerStyles>::write(w, styles);
}

void UserPin::serialize(json::Writer& w, const UserPin& pin) { json::Codec<UserPin>::write(w, pin); }

void UserPin::serialize_list(json::Writer& w, const std::vector<UserPin>& pins)
{
    json::Codec<std::vector<UserPin>>::write(w, pins);
}

Result<std::vector<UserPin>> UserPin::deserialize_list(json::Input& in)
{
    return read<std::vector<UserPin>>(in);
}

Result<QuestProgress> QuestProgress::from_text(std::string_view text)
{
    return json::from_text<QuestProgress>(text);
}

Result<QuestProgress> QuestProgress::from_value(const json::Value& value)
{
    return json::from_value<QuestProgress>(value);
}

void QuestProgress::serialize(json::Writer& w, const QuestProgress& progress)
{
    w.key("quests");
    json::Codec<QuestProgress>::write(w, progress);
}

json::Value QuestProgress::to_value(const QuestProgress& progress) { return json::to_value(progress); }

void Position::serialize(json::Writer& w, const std::optional<Position>& position)
{
    w.key("position");
    json::Codec<std::optional<Position>>::write(w, position);
}

Result<std::optional<Position>> Position::from_value(json::Input& in)
{
    return read<std::optional<Position>>(in);
}

}
