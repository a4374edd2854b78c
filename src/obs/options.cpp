#include "base/result.h"
#include "obs/obs.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/uuid.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace obs {

namespace {

    constexpr std::string_view kDefaultLabel = "RAID WRAP";
    constexpr std::size_t kLabelCharacters = 32;

    bool is_code_character(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
    }

    bool is_code(std::string_view text, std::size_t length)
    {
        return text.size() == length && std::all_of(text.begin(), text.end(), is_code_character);
    }

    bool is_hex_digit(char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // A JSON integer that is not negative; fractional and negative numbers are not.
    std::optional<std::uint64_t> whole_number(const Value& value)
    {
        if (!value.is_number_unsigned())
            return std::nullopt;
        return value.get<std::uint64_t>();
    }

    bool is_control(char32_t c) { return c < 32 || c == 127 || (c >= 128 && c <= 159); }

    // Control characters out, the first 32 characters that remain, white space trimmed.
    std::string clean_label(std::string_view text)
    {
        std::string kept;
        std::size_t characters = 0;
        for (std::size_t at = 0; at < text.size() && characters < kLabelCharacters;) {
            auto character = base::decode_utf8_at(text, at);
            if (!is_control(character.code)) {
                kept.append(text.substr(at, character.length));
                ++characters;
            }
            at += character.length;
        }
        auto trimmed = base::trim_unicode_space(kept);
        return trimmed.empty() ? std::string(kDefaultLabel) : std::string(trimmed);
    }

    // A text that must be one of `allowed`; a value of another type keeps the default.
    Result<void> take_word(
        Value& options, const Value& input, const char* key, std::initializer_list<std::string_view> allowed)
    {
        auto found = input.find(key);
        if (found == input.end() || !found->is_string())
            return {};
        const auto& word = found->get_ref<const std::string&>();
        if (std::find(allowed.begin(), allowed.end(), word) == allowed.end())
            return base::error_message(kOptions);
        options[key] = word;
        return {};
    }

}

Value default_options()
{
    return Value {
        { "enabled", false },
        { "duration", 15u },
        { "width", 320u },
        { "language", "en" },
        { "accent", "#cfbd82" },
        { "theme", "olive" },
        { "position", "right" },
        { "label", kDefaultLabel },
        { "showItems", true },
        { "maxItems", 7u },
        { "showBreakdown", true },
        { "showCount", false },
        { "motion", true },
    };
}

Result<Value> normalize_options(const Value& input)
{
    Value options = default_options();
    if (!input.is_object())
        return options;

    for (const char* key : { "enabled", "showItems", "showBreakdown", "showCount", "motion" }) {
        if (auto found = input.find(key); found != input.end() && found->is_boolean())
            options[key] = found->get<bool>();
    }

    auto number = [&](const char* key) -> std::optional<std::uint64_t> {
        auto found = input.find(key);
        return found == input.end() ? std::nullopt : whole_number(*found);
    };
    if (auto duration = number("duration"))
        options["duration"] = std::clamp<std::uint64_t>(*duration, 5, 60);
    if (auto width = number("width"))
        options["width"] = *width == 420 ? 320 : std::clamp<std::uint64_t>(*width, 280, 380);
    if (auto max_items = number("maxItems"))
        options["maxItems"] = *max_items == 0 ? 1 : std::min<std::uint64_t>(*max_items, 15);

    if (auto found = input.find("accent"); found != input.end() && found->is_string()) {
        const auto& accent = found->get_ref<const std::string&>();
        if (accent.size() != 7 || accent[0] != '#'
            || !std::all_of(accent.begin() + 1, accent.end(), is_hex_digit))
            return base::error_message(kOptions);
        options["accent"] = accent;
    }

    TRY(take_word(options, input, "theme", { "olive", "midnight", "glass" }));
    TRY(take_word(options, input, "language", { "en", "tr", "de" }));
    TRY(take_word(options, input, "position", { "right", "left" }));

    if (auto found = input.find("label"); found != input.end() && found->is_string())
        options["label"] = clean_label(found->get_ref<const std::string&>());
    return options;
}

bool is_token(std::string_view text) { return is_code(text, 43); }

bool is_channel_id(std::string_view text) { return base::parses_as_uuid(text); }

bool is_share_code(std::string_view text) { return is_code(text, 12); }

}
