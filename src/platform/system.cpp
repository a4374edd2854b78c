#include "platform/key_state.h"

namespace platform {

namespace {

class NoKeyState final : public KeyState {
public:
    bool key_down(std::uint16_t) const override { return false; }
    std::uint16_t foreground_layout_key(std::uint8_t) const override { return 0; }
    std::uint16_t own_layout_key(std::uint8_t) const override { return 0; }
};

}

KeyState const& system_key_state()
{
    static NoKeyState const none;
    return none;
}

}
