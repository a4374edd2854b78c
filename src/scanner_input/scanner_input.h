#pragma once

// The item scanner's shortcuts: the text grammar ("Ctrl+Shift+KeyI", "Shift+MouseRight"), the
// parsed Binding and its match against recorded input, and the input hooks that record every
// press and release of the desktop into a bounded queue for the scanner's tick.

#include "base/result.h"
#include "platform/desktop.h"
#include "platform/input_hook.h"
#include "platform/key_state.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanner_input {

inline constexpr std::size_t kMaxShortcutBytes = 180;
inline constexpr std::size_t kMaxParts = 12;
inline constexpr std::size_t kQueueLimit = 128;
// A mouse release further than this from its press, along either axis, is a drag.
inline constexpr std::int32_t kDragDistance = 10;
inline constexpr std::string_view kStartFailed = "Scanner shortcuts could not start. Restart the app.";

using Clock = std::chrono::steady_clock;

struct Event {
    // Left and right variants folded into the generic code.
    std::uint16_t key = 0;
    bool down = false;
    // Every key and button down at the event, folded, ascending, without repeats; a release still
    // holds the released key.
    std::vector<std::uint16_t> held;
    platform::Point point;
    platform::WindowHandle window;
    Clock::time_point at;
    bool dragged = false;
};

struct Part {
    std::string name;
    std::uint16_t code = 0;
    bool operator==(const Part&) const = default;
};

class Binding {
public:
    std::vector<Part> parts;

    std::size_t len() const { return parts.size(); }
    // One code per part: a part with a key position is looked up in the keyboard layout, so
    // "KeyQ" means the key in the Q position whatever the layout prints on it.
    std::vector<std::uint16_t> codes(const Event& event, const platform::KeyState& keys) const;
    // Fires on the release of any of its keys while all of them are down and no other modifier is.
    bool matches(const Event& event, const platform::KeyState& keys = platform::system_key_state()) const;
    bool operator==(const Binding&) const = default;
};

std::optional<Binding> parse(std::string_view text);
// The pointer shortcut; with activation "hold-click" a binding without a mouse button gets the
// left button added.
std::optional<Binding> pointer(std::string_view text, std::string_view activation);
// Both texts parse to the same set of codes.
bool conflicts(std::string_view first, std::string_view second);
bool mouse(std::uint16_t code);
// The generic code of a left or right variant (Shift, Ctrl, Alt, the Windows key).
std::uint16_t fold(std::uint16_t code);

// The recorded input: the bounded event queue, the down flags of the hooks' raw codes and the
// press points of the mouse buttons. Safe to use from the hook thread and the drainers at once.
class InputState {
public:
    using Foreground = std::function<platform::WindowHandle()>;
    explicit InputState(Foreground foreground, std::function<Clock::time_point()> now = Clock::now);

    // Records one edge of a raw code (not folded); repeats of the current state record nothing.
    void record(std::uint16_t raw_code, bool down, platform::Point point);
    // Every queued event, oldest first; the queue is left empty.
    std::vector<Event> events();
    // Takes the key flags from the current key state; the generic modifier codes start clear.
    void seed(const std::array<bool, 256>& down);

private:
    struct Button {
        bool pressed = false;
        platform::Point point;
    };
    Foreground m_foreground;
    std::function<Clock::time_point()> m_now;
    std::mutex m_mutex;
    std::deque<Event> m_queue;
    std::array<bool, 256> m_keys {};
    std::array<Button, 7> m_buttons {};
};

// The process's input state, filled by the hooks once they run.
InputState& process_input();

// Starts the thread "scanner-input" with the session's hook, once per process; waits at most 2 s
// for the hook to run. Every later call answers the first call's outcome.
Result<void> start();

// The same start on a hook of the caller's choosing, for `state`; for tests of the hook thread.
Result<void> start_with(InputState& state, const platform::InputHookFactory& factory,
    std::chrono::milliseconds wait = std::chrono::seconds(2));

// Every queued event of the process, oldest first.
std::vector<Event> events();

}
