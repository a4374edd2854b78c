#pragma once

#include "platform/key_state.h"

#include <map>
#include <set>

namespace platform {

// A keyboard for tests: the keys in `down` are held; the layouts answer from their maps and 0
// (no key) elsewhere. Left and right modifier codes also count for the generic one.
class FakeKeyState final : public KeyState {
public:
    std::set<std::uint16_t> down;
    std::map<std::uint8_t, std::uint16_t> foreground_layout;
    std::map<std::uint8_t, std::uint16_t> own_layout;
    std::map<std::uint16_t, std::uint16_t> scan_codes;
    // Readings of the live keyboard: one per key asked, one per snapshot (a copy of the keys).
    mutable std::size_t readings = 0;

    bool key_down(std::uint16_t virtual_key) const override;
    std::uint16_t foreground_layout_key(std::uint8_t scan_code) const override;
    std::uint16_t own_layout_key(std::uint8_t scan_code) const override;
    std::uint16_t scan_code_of(std::uint16_t virtual_key) const override;
    std::unique_ptr<KeyState> snapshot() const override;
};

}
