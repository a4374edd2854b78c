#include "settings_store/settings_store.h"

#include "base/error.h"

#include <utility>

namespace settings_store {

namespace {

    using base::json::Value;
    using model::Settings;

    // The validation key, or nothing for a valid document.
    std::optional<std::string> refusal_of(const Settings& settings)
    {
        if (auto valid = Settings::validate(settings); !valid)
            return std::move(valid.error());
        return std::nullopt;
    }

    std::optional<std::string> judge_settings(const Value& candidate)
    {
        auto document = Settings::from_value(candidate);
        if (!document)
            return std::move(document.error());
        return refusal_of(*document);
    }

    bool reads_back_valid(std::string_view bytes)
    {
        auto document = Settings::from_text(bytes);
        return document && !refusal_of(*document);
    }

}

Settings load(const Place& place)
{
    Settings defaults = Settings::make_default();
    auto defaults_value = Settings::to_value(defaults);
    if (!defaults_value) {
        place.log("settings: defaults did not convert: " + defaults_value.error());
        return defaults;
    }
    Value document = load_document(place, std::move(*defaults_value), judge_settings);
    auto loaded = Settings::from_value(document);
    if (!loaded) {
        // Every accepted key passed the reader, so this cannot happen; the defaults are the safe answer.
        place.log("settings: merged document did not read: " + loaded.error());
        return defaults;
    }
    return std::move(*loaded);
}

Settings merge(Settings base, Value stored, const Refused& refused)
{
    auto accepted = Settings::to_value(base);
    if (!accepted)
        return base;
    Value merged = merge_values(std::move(*accepted), std::move(stored), judge_settings, refused);
    auto result = Settings::from_value(merged);
    if (!result)
        return base;
    return std::move(*result);
}

Result<void> save(const Settings& settings, const Place& place)
{
    auto folder = place.folder();
    if (!folder) {
        place.log("settings: save failed: " + folder.error());
        return base::error_message("error.save");
    }
    if (auto refusal = refusal_of(settings))
        return std::unexpected(std::move(*refusal));

    std::string bytes;
    bytes.reserve(128);
    Settings::serialize(settings, bytes);
    return write_verified(place, *folder, bytes, reads_back_valid);
}

// The catalogue's own look-up, under the names the settings commands call.
bool has_map(std::span<const model::MapPack> maps, std::string_view id)
{
    return model::find_map(maps, id) != nullptr;
}

const model::MapPack* find_map(std::span<const model::MapPack> maps, std::string_view id)
{
    return model::find_map(maps, id);
}

}
