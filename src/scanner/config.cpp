#include "scanner/config.h"

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/set_aside.h"
#include "scanner_input/scanner_input.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace scanner {

namespace {

    bool one_of(std::string_view value, std::initializer_list<std::string_view> words)
    {
        return std::ranges::find(words, value) != words.end();
    }

    template <class N> bool within(N value, N low, N high) { return value >= low && value <= high; }

    // NaN fails every range.
    bool within(double value, double low, double high) { return value >= low && value <= high; }

    // A shortcut conflicts with another text only when that text is set and both name one set of keys.
    bool conflicts_with_any(std::string_view shortcut, std::initializer_list<std::string_view> others)
    {
        return std::ranges::any_of(others, [&](std::string_view other) {
            return !other.empty() && scanner_input::conflicts(shortcut, other);
        });
    }

    bool accent_colour(std::string_view accent)
    {
        if (accent.size() != 7 || accent[0] != '#')
            return false;
        return std::ranges::all_of(accent.substr(1), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    }

    std::unexpected<std::string> refuse(std::string_view message)
    {
        return std::unexpected(std::string(message));
    }

    // A version mark as stored: absent, negative, fractional or non-numeric marks count as 0.
    std::uint64_t version_mark(const base::json::Value& document, const char* key)
    {
        if (!document.is_object())
            return 0;
        auto found = document.find(key);
        if (found == document.end() || !found->is_number_unsigned())
            return 0;
        return found->get<std::uint64_t>();
    }

}

void Config::native_defaults()
{
    inputVersion = 1;
    recognitionVersion = 8;
    method = "icon";
    minConfidence = 0.8;
    tagOutline = false;
    showFees = false;
    showDifference = false;
    tagDuration = duration;
    bool modifiers_only = !pointerKey.empty();
    std::string_view rest = pointerKey;
    while (modifiers_only) {
        auto end = rest.find('+');
        if (!one_of(rest.substr(0, end), { "Ctrl", "Shift", "Alt", "Meta" }))
            modifiers_only = false;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    pointerActivation = modifiers_only ? "hold-click" : "press";
}

Result<void> Config::validate(const model::Settings& settings, std::string_view stop_shortcut) const
{
    const std::string_view capture = settings.captureKey, pause = settings.pauseKey, loot = settings.lootKey;

    if (!scanner_input::parse(pointerKey) || pointerKey == "KeyM" || pointerKeyLabel.size() > 80
        || !within<std::uint32_t>(pointerWidth, 60, 800) || !within<std::uint32_t>(pointerHeight, 40, 800)
        || conflicts_with_any(pointerKey, { capture, pause, loot, stop_shortcut }))
        return refuse(kPointerShortcutTaken);

    if (!searchKey.empty()
        && (!scanner_input::parse(searchKey) || searchKey == "KeyM"
            || conflicts_with_any(searchKey, { capture, pause, loot, stop_shortcut, pointerKey })))
        return refuse(kCheckScannerSettings);
    if (searchKeyLabel.size() > 80)
        return refuse(kCheckScannerSettings);

    bool tags_fit = tagDuration <= 120 && within<std::uint32_t>(tagFontSize, 10, 24)
        && within(tagOpacity, 0.2, 1.0) && within(minConfidence, 0.6, 0.99)
        && within<std::uint64_t>(historyLimit, 5, 50)
        && one_of(tagPrice, { "best", "flea", "trader", "average", "slot" });
    bool card_fits = one_of(method, { "auto", "icon", "image", "name" })
        && one_of(corner, { "top-left", "top-right", "bottom-left", "bottom-right" })
        && within<std::uint32_t>(width, 300, 640) && within(opacity, 0.5, 1.0) && duration <= 120
        && offsetX <= 2000 && offsetY <= 2000 && within<std::uint32_t>(fontSize, 13, 22)
        && keyLabel.size() <= 80 && accent_colour(accent);
    if (!one_of(pointerActivation, { "hold-click", "press" }) || !tags_fit || !card_fits)
        return refuse(kCheckScannerSettings);
    return {};
}

std::string to_json(const Config& config)
{
    std::string out;
    base::json::write(out, config);
    return out;
}

Result<Config> config_from_json(std::string_view text) { return base::json::from_text<Config>(text); }

std::filesystem::path config_path(const Result<std::filesystem::path>& app_data_folder)
{
    if (!app_data_folder)
        return std::filesystem::path(kConfigFileName);
    return *app_data_folder / kConfigFileName;
}

LoadedConfig load_config(
    const std::filesystem::path& path, const model::Settings& settings, std::string_view stop_shortcut)
{
    std::optional<std::string> stored;
    // Why a file present was not taken: it is set aside before the defaults are written over it.
    std::string refusal;
    // The limit reads one byte past it, so a file of exactly the limit is refused too.
    if (auto text = base::read_file(path, base::kept::scanner_config.cap - 1))
        stored = std::move(*text);
    else if (text.error().kind == base::ReadFailure::Kind::too_large)
        refusal = "not below " + std::to_string(kConfigFileLimit) + " bytes";

    bool migrate_recognition = false, shared_lifetime = false, legacy_input = false;
    if (stored) {
        if (auto document = base::json::parse(*stored)) {
            auto recognition = version_mark(*document, "recognitionVersion");
            migrate_recognition = recognition < 7;
            shared_lifetime = recognition >= 8;
            legacy_input = version_mark(*document, "inputVersion") < 1;
        }
    }

    Config config;
    if (stored) {
        if (auto read = config_from_json(*stored))
            config = std::move(*read);
        else
            refusal = "not a scanner configuration (" + read.error() + ")";
    }
    if (legacy_input && config.pointerKey == "Ctrl+KeyI") {
        config.pointerKey = "Shift";
        config.pointerKeyLabel = "Shift";
    }
    if (migrate_recognition) {
        config.showPriceTags = true;
        config.tagDuration = 5;
        config.width = std::max<std::uint32_t>(config.width, 440);
    }
    if (!shared_lifetime)
        config.duration = config.tagDuration;
    config.native_defaults();
    // A record that reads but does not fit the settings now is kept as it is for a later start,
    // unless the defaults are about to be written over it.
    std::string invalid;
    if (auto valid = config.validate(settings, stop_shortcut); !valid) {
        if (stored && refusal.empty())
            invalid = "not a valid scanner configuration (" + valid.error() + ")";
        config = Config::make_default();
    }
    config.native_defaults();
    bool rewrite = migrate_recognition || !shared_lifetime;
    if (refusal.empty() && rewrite)
        refusal = invalid;
    if (!refusal.empty())
        (void)base::set_aside(path, "scanner", refusal);

    LoadedConfig loaded { config, false };
    if (rewrite) {
        (void)base::create_parent_folders(path);
        auto sibling
            = base::sibling_path(path, "migration"); // among base::kept::scanner_config's temporaries
        if (base::write_file_durably(sibling, to_json(config)))
            loaded.rewritten = base::replace_file(sibling, path).has_value();
    }
    return loaded;
}

}
