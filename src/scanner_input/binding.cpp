#include "scanner_input/scanner_input.h"

#include "platform/hotkey.h"

#include <algorithm>

namespace scanner_input {

namespace {

    struct NamedCode {
        std::string_view name;
        std::uint16_t code;
    };

    constexpr NamedCode kNamed[] = {
        { "Ctrl", platform::kVkControl },
        { "Shift", platform::kVkShift },
        { "Alt", platform::kVkAlt },
        { "Meta", platform::kVkLeftWindows },
        { "MouseLeft", platform::kVkLeftButton },
        { "MouseRight", platform::kVkRightButton },
        { "MouseMiddle", platform::kVkMiddleButton },
        { "MouseBack", platform::kVkBackButton },
        { "MouseForward", platform::kVkForwardButton },
    };

    constexpr std::uint16_t kModifiers[]
        = { platform::kVkShift, platform::kVkControl, platform::kVkAlt, platform::kVkLeftWindows };

    std::optional<std::uint16_t> code_of(std::string_view part)
    {
        for (const auto& named : kNamed) {
            if (named.name == part)
                return named.code;
        }
        // Only a bare name: the hotkey lookup would read the text after a "+", and parts have none.
        if (part.empty())
            return std::nullopt;
        return platform::virtual_key(part);
    }

    std::vector<std::uint16_t> sorted_codes(const Binding& binding)
    {
        std::vector<std::uint16_t> codes;
        for (const auto& part : binding.parts)
            codes.push_back(part.code);
        std::ranges::sort(codes);
        return codes;
    }

    bool contains(const std::vector<std::uint16_t>& codes, std::uint16_t code)
    {
        return std::ranges::find(codes, code) != codes.end();
    }

}

std::uint16_t fold(std::uint16_t code)
{
    switch (code) {
    case 160:
    case 161:
        return platform::kVkShift;
    case 162:
    case 163:
        return platform::kVkControl;
    case 164:
    case 165:
        return platform::kVkAlt;
    case platform::kVkRightWindows:
        return platform::kVkLeftWindows;
    default:
        return code;
    }
}

bool mouse(std::uint16_t code)
{
    return code == platform::kVkLeftButton || code == platform::kVkRightButton
        || code == platform::kVkMiddleButton || code == platform::kVkBackButton
        || code == platform::kVkForwardButton;
}

std::optional<Binding> parse(std::string_view text)
{
    if (text.empty() || text.size() > kMaxShortcutBytes)
        return std::nullopt;
    Binding binding;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('+', start);
        auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto code = code_of(part);
        if (!code)
            return std::nullopt;
        if (std::ranges::any_of(binding.parts, [&](const Part& earlier) { return earlier.code == *code; }))
            return std::nullopt;
        binding.parts.push_back(Part { std::string(part), *code });
        if (binding.parts.size() > kMaxParts)
            return std::nullopt;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return binding;
}

std::optional<Binding> pointer(std::string_view text, std::string_view activation)
{
    auto binding = parse(text);
    if (!binding)
        return std::nullopt;
    if (activation == "hold-click"
        && std::ranges::none_of(binding->parts, [](const Part& part) { return mouse(part.code); }))
        binding->parts.push_back(Part { "MouseLeft", platform::kVkLeftButton });
    return binding;
}

bool conflicts(std::string_view first, std::string_view second)
{
    auto a = parse(first);
    auto b = parse(second);
    return a && b && sorted_codes(*a) == sorted_codes(*b);
}

std::vector<std::uint16_t> Binding::codes(const Event&, const platform::KeyState& keys) const
{
    // The layout is the desktop's; the event's window needs no lookup of its own here.
    std::vector<std::uint16_t> result;
    result.reserve(parts.size());
    for (const auto& part : parts) {
        std::uint16_t code = part.code;
        if (auto scan_code = platform::key_scan_code(part.name)) {
            if (auto translated = keys.foreground_layout_key(*scan_code); translated != 0)
                code = fold(translated);
        }
        result.push_back(code);
    }
    return result;
}

bool Binding::matches(const Event& event, const platform::KeyState& keys) const
{
    if (event.down)
        return false;
    auto wanted = codes(event, keys);
    if (!contains(wanted, event.key))
        return false;
    if (!std::ranges::all_of(wanted, [&](std::uint16_t code) { return contains(event.held, code); }))
        return false;
    return std::ranges::all_of(kModifiers,
        [&](std::uint16_t modifier) { return contains(event.held, modifier) == contains(wanted, modifier); });
}

}
