#include "platform/fake_key_state.h"

namespace platform {

namespace {

    template <typename Key> std::uint16_t look_up(const std::map<Key, std::uint16_t>& table, Key key)
    {
        auto found = table.find(key);
        return found == table.end() ? 0 : found->second;
    }

}

bool FakeKeyState::key_down(std::uint16_t virtual_key) const
{
    ++readings;
    if (down.contains(virtual_key))
        return true;
    // Generic Shift, Ctrl and Alt and their left and right codes (0xA0 to 0xA5), two per modifier.
    if (virtual_key >= kVkShift && virtual_key <= kVkAlt) {
        std::uint16_t left = 0xA0 + 2 * (virtual_key - kVkShift);
        return down.contains(left) || down.contains(left + 1);
    }
    return false;
}

std::uint16_t FakeKeyState::foreground_layout_key(std::uint8_t scan_code) const
{
    return look_up(foreground_layout, scan_code);
}

std::uint16_t FakeKeyState::own_layout_key(std::uint8_t scan_code) const
{
    return look_up(own_layout, scan_code);
}

std::uint16_t FakeKeyState::scan_code_of(std::uint16_t virtual_key) const
{
    return look_up(scan_codes, virtual_key);
}

std::unique_ptr<KeyState> FakeKeyState::snapshot() const
{
    ++readings;
    auto copy = std::make_unique<FakeKeyState>(*this);
    copy->readings = 0;
    return copy;
}

}
