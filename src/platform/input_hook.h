#pragma once

// Low-level observation of the whole desktop's keyboard and mouse input: every physical press and
// release, whichever window has the focus. Input injected by programs is not reported. The hook
// only observes; events go on to their windows unchanged.

#include "base/result.h"
#include "platform/desktop.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// One press or release as the hook reports it: the key's own virtual-key code (left and right
// variants apart) or a mouse button's code (kVkLeftButton …), and the pointer position.
struct RawInput {
    std::uint16_t code = 0;
    bool down = false;
    Point point;
};

class InputHook {
public:
    virtual ~InputHook() = default;
    // Which of the 256 codes are down at this moment, as the hook's own codes count them.
    virtual std::array<bool, 256> keys_down() = 0;
    // Delivers every observed edge to `sink` on the calling thread until the hook ends; the sink
    // must only record. Returns when the hook's source goes away.
    virtual void run(const std::function<void(const RawInput&)>& sink) = 0;
};

// Opens a hook on the session's desktop; the error says why it cannot observe input.
using InputHookFactory = std::function<Result<std::unique_ptr<InputHook>>()>;

// The factory the program installs at setup (the X11 back end); until then one that fails.
InputHookFactory& session_input_hook();

}
