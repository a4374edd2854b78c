#include "obs/obs.h"

#include "base/error.h"
#include "base/kept_files.h"
#include "base/overrides.h"
#include "platform/protected_file.h"

namespace obs {

namespace {

    Stored unpaired(Value options = default_options()) { return Stored { {}, {}, {}, std::move(options) }; }

    bool acceptable_identity(const Stored& record)
    {
        if (record.channel.empty() && record.readToken.empty() && record.writeToken.empty())
            return true;
        return is_channel_id(record.channel) && is_token(record.readToken) && is_token(record.writeToken);
    }

}

Service service()
{
    Service found { std::string(kSite), {} };
#ifdef TOLLENBROOK_TEST_HOOKS
    if (auto value = base::test_override(base::TestOverride::obs_site))
        found.site = std::move(*value);
    if (auto value = base::test_override(base::TestOverride::obs_ca))
        found.ca_file = std::move(*value);
#endif
    return found;
}

Loaded load(const std::optional<std::filesystem::path>& app_data_folder)
{
    Loaded loaded { app_data_folder ? base::kept::obs_channel.in(*app_data_folder)
                                    : std::filesystem::path(kFileName),
        unpaired() };
    auto text = platform::read_protected_file(loaded.path, kFileName);
    if (!text)
        return loaded;
    auto record = base::json::from_text<Stored>(*text);
    if (!record || !acceptable_identity(*record))
        return loaded;
    auto options = normalize_options(record->options);
    record->options = options ? std::move(*options) : default_options();
    loaded.record = std::move(*record);
    return loaded;
}

Result<void> save_channel(Obs& obs, const Stored& record)
{
    std::string text;
    try {
        text = base::json::to_text(record);
    } catch (...) {
        return base::error_message(kSave);
    }
    if (!platform::write_protected_file(obs.path, kFileName, text))
        return base::error_message(kSave);
    auto shared = obs.record->lock();
    if (!shared)
        return base::error_message(kSave);
    **shared = record;
    return {};
}

ObsStatus status(Obs& obs)
{
    ObsStatus view;
    auto record = obs.record->read_taking_over();
    view.paired = record->paired();
    if (view.paired)
        view.url = obs.service.site + "/obs#" + record->channel + "." + record->readToken;
    view.options = record->options;
    view.status = *obs.status->read_taking_over();
    return view;
}

}
