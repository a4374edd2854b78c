#include "platform/key_press.h"

#include "platform/hotkey.h"

#include <vector>

namespace platform {

namespace {

    bool is_extended(std::uint16_t code, std::string_view hotkey)
    {
        if (code >= 0x21 && code <= 0x28)
            return true;
        switch (code) {
        case 0x2C:
        case 0x2D:
        case 0x2E:
        case 0x6F:
        case 0x90:
            return true;
        case 0x0D:
            return hotkey.ends_with("NumpadEnter");
        default:
            return false;
        }
    }

}

KeyInput key_input(std::uint16_t code, bool key_up, std::string_view hotkey, std::uint16_t main_key,
    std::optional<std::uint8_t> main_scan_code, const KeyState& keys)
{
    std::uint32_t flags
        = (key_up ? KeyInput::kKeyUp : 0) | (is_extended(code, hotkey) ? KeyInput::kExtendedKey : 0);
    if (code == main_key && main_scan_code)
        return KeyInput {
            .virtual_key = 0, .scan_code = *main_scan_code, .flags = flags | KeyInput::kScanCode
        };
    return KeyInput { .virtual_key = code, .scan_code = keys.scan_code_of(code), .flags = flags };
}

std::expected<void, std::string> press_hotkey(WindowHandle target, std::string_view hotkey, Desktop& desktop)
{
    auto codes = parse_hotkey(hotkey);
    if (!codes)
        return std::unexpected("error.key");
    if (desktop.foreground_window() != target)
        return std::unexpected("status.waitingGame");

    auto main_key = codes->back();
    auto scan_code = key_scan_code(main_key_name(hotkey));
    auto held_main_key = main_key;
    if (scan_code) {
        if (auto translated = desktop.own_layout_key(*scan_code))
            held_main_key = translated;
    }
    for (auto code : { kVkShift, kVkControl, kVkAlt, kVkLeftWindows, kVkRightWindows, held_main_key }) {
        if (desktop.key_down(code))
            return std::unexpected("status.keyHeld");
    }

    std::vector<KeyInput> inputs;
    inputs.reserve(codes->size() * 2);
    for (auto code : *codes)
        inputs.push_back(key_input(code, false, hotkey, main_key, scan_code, desktop));
    for (auto code = codes->rbegin(); code != codes->rend(); ++code)
        inputs.push_back(key_input(*code, true, hotkey, main_key, scan_code, desktop));
    if (desktop.send_input(inputs) == inputs.size())
        return {};

    // Release every key of the hotkey so none stays down after a partial insertion.
    std::vector<KeyInput> releases(inputs.begin() + static_cast<std::ptrdiff_t>(codes->size()), inputs.end());
    desktop.send_input(releases);
    return std::unexpected("error.input");
}

}
