#pragma once

// System-wide keyboard shortcuts: a hotkey text taken away from every other program while it is
// registered, reported to a handler on each press and release.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class GlobalShortcuts {
public:
    // Called on the facility's own thread with the registered hotkey text; `pressed` is false for
    // the release.
    using Handler = std::function<void(std::string const& hotkey, bool pressed)>;

    virtual ~GlobalShortcuts() = default;

    // Fails with "not a hotkey" for a text that does not parse and "not accepted" when the system
    // refuses it (another program holds it, or it is registered here already).
    virtual std::expected<void, std::string> register_hotkey(std::string_view hotkey) = 0;
    virtual void unregister_hotkey(std::string_view hotkey) = 0;
    virtual bool is_registered(std::string_view hotkey) const = 0;
};

}
