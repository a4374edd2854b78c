#include "model/settings.h"

#include "client_config/client_config.h"

#include <tuple>

namespace model {

namespace json = base::json;

Settings Settings::make_default() { return default_from(client_config::load().defaults); }

Settings Settings::default_from(const json::Value& defaults)
{
    Settings result;
    if (!defaults.is_object())
        return result;
    static constexpr auto declaration = json_record();
    // Each field on its own: a value that does not read leaves that field's fallback.
    auto take = [&](const auto& f) {
        if (f.key == "onboardingVersion")
            return;
        auto found = defaults.find(f.key);
        if (found == defaults.end())
            return;
        using Member = std::remove_cvref_t<decltype(result.*f.member)>;
        Member value {};
        json::ValueInput in(*found);
        if (json::Codec<Member>::read(in, value))
            result.*f.member = std::move(value);
    };
    std::apply([&](const auto&... f) { (take(f), ...); }, declaration.fields);
    return result;
}

void Settings::serialize(const Settings& settings, std::string& out) { json::write(out, settings); }

Result<json::Value> Settings::to_value(const Settings& settings) { return json::to_value(settings); }

Result<Settings> Settings::from_text(std::string_view text) { return json::from_text<Settings>(text); }

Result<Settings> Settings::from_value(const json::Value& value) { return json::from_value<Settings>(value); }

}
