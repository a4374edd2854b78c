#include "platform_x11/x11_global_shortcuts.h"

#include "base/thread_name.h"
#include "platform/hotkey.h"
#include "platform/key_state.h"
#include "platform_x11/keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform_x11 {

using namespace platform;

namespace {

    constexpr unsigned kModifierMasks = ShiftMask | ControlMask | Mod1Mask;

    class X11GlobalShortcuts final : public GlobalShortcuts {
    public:
        X11GlobalShortcuts(Handler handler, int wake)
            : m_handler(std::move(handler))
            , m_wake(wake)
        {
        }

        bool connect(const std::string& display_name)
        {
            m_display = open_display(display_name, m_lost);
            if (!m_display)
                return false;
            m_root = DefaultRootWindow(m_display);
            m_keymap = std::make_unique<Keymap>(m_display);
            XSelectInput(m_display, m_root, KeyPressMask | KeyReleaseMask);
            auto num_lock = XkbKeysymToModifiers(m_display, XK_Num_Lock);
            // Caps Lock and Num Lock must not stop a shortcut, so each grab is made with and without them.
            m_lock_variants = { 0, LockMask };
            if (num_lock)
                m_lock_variants.insert(m_lock_variants.end(), { num_lock, LockMask | num_lock });
            m_thread = std::thread([this] {
                base::name_this_thread("x11-shortcuts");
                run();
            });
            return true;
        }

        ~X11GlobalShortcuts() override
        {
            if (m_display)
                disconnect();
            close(m_wake);
        }

        void disconnect()
        {
            m_stopping = true;
            wake();
            m_thread.join();
            {
                std::lock_guard lock(m_mutex);
                if (!m_lost) {
                    for (const auto& registration : m_registrations)
                        ungrab(registration);
                    XSync(m_display, False);
                }
            }
            close_display(m_display);
        }

        std::expected<void, std::string> register_hotkey(std::string_view hotkey) override
        {
            auto parsed = parse_hotkey(hotkey);
            if (!parsed)
                return std::unexpected("not a hotkey");
            std::lock_guard lock(m_mutex);
            if (m_lost || find(*parsed) != m_registrations.end())
                return std::unexpected("not accepted");
            Registration registration { std::string(hotkey), normalize_hotkey(*parsed), 0, 0 };
            for (auto code : registration.hotkey.modifiers)
                registration.modifiers |= code == kVkShift ? ShiftMask
                    : code == kVkControl                   ? ControlMask
                                                           : Mod1Mask;
            // By position where the name has one, as the key state and the key presses go.
            if (auto scan_code = key_scan_code(main_key_name(hotkey))) {
                registration.keycode = keycode_of_scan_code(*scan_code, false);
            } else {
                m_keymap->refresh();
                registration.keycode = m_keymap->keycode_of(parsed->back(), hotkey.ends_with("NumpadEnter"));
            }
            if (registration.keycode == 0)
                return std::unexpected("not accepted");

            ErrorTrap trap(m_display);
            for (auto locks : m_lock_variants)
                XGrabKey(m_display, registration.keycode, registration.modifiers | locks, m_root, False,
                    GrabModeAsync, GrabModeAsync);
            bool refused = trap.failed();
            if (refused) {
                // Another client holds at least one variant: release the ones that were granted.
                ungrab(registration);
                XSync(m_display, False);
            } else {
                m_registrations.push_back(std::move(registration));
            }
            wake(); // events read while waiting for the server are queued now
            if (refused)
                return std::unexpected("not accepted");
            return {};
        }

        void unregister_hotkey(std::string_view hotkey) override
        {
            auto parsed = parse_hotkey(hotkey);
            if (!parsed)
                return;
            std::lock_guard lock(m_mutex);
            auto found = find(*parsed);
            if (found == m_registrations.end())
                return;
            if (!m_lost) {
                ErrorTrap trap(m_display);
                ungrab(*found);
                trap.failed();
            }
            m_registrations.erase(found);
            wake();
        }

        bool is_registered(std::string_view hotkey) const override
        {
            auto parsed = parse_hotkey(hotkey);
            std::lock_guard lock(m_mutex);
            return parsed && find(*parsed) != m_registrations.end();
        }

    private:
        struct Registration {
            std::string text;
            NormalizedHotkey hotkey;
            int keycode;
            unsigned modifiers;
        };

        std::vector<Registration>::const_iterator find(const ParsedHotkey& parsed) const
        {
            auto normalized = normalize_hotkey(parsed);
            return std::find_if(m_registrations.begin(), m_registrations.end(),
                [&](const auto& registration) { return registration.hotkey == normalized; });
        }

        void ungrab(const Registration& registration)
        {
            for (auto locks : m_lock_variants)
                XUngrabKey(m_display, registration.keycode, registration.modifiers | locks, m_root);
        }

        void wake()
        {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(m_wake, &one, sizeof one);
        }

        void run()
        {
            while (!m_stopping) {
                std::vector<std::pair<std::string, bool>> events;
                {
                    std::lock_guard lock(m_mutex);
                    if (m_lost)
                        return;
                    while (XPending(m_display)) {
                        XEvent event;
                        XNextEvent(m_display, &event);
                        if (event.type == KeyPress || event.type == KeyRelease)
                            take(event.xkey, events);
                    }
                }
                for (const auto& [hotkey, pressed] : events) {
                    try {
                        m_handler(hotkey, pressed);
                    } catch (...) {
                        // A failing handler must not end the thread that serves every shortcut.
                    }
                }
                pollfd fds[2] = { { ConnectionNumber(m_display), POLLIN, 0 }, { m_wake, POLLIN, 0 } };
                if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] auto got = read(m_wake, &count, sizeof count);
                }
            }
        }

        void take(const XKeyEvent& event, std::vector<std::pair<std::string, bool>>& events)
        {
            auto keycode = static_cast<int>(event.keycode);
            if (event.type == KeyRelease) {
                if (auto pressed = m_pressed.find(keycode); pressed != m_pressed.end()) {
                    events.emplace_back(pressed->second, false);
                    m_pressed.erase(pressed);
                }
                return;
            }
            for (const auto& registration : m_registrations) {
                if (registration.keycode == keycode
                    && (event.state & kModifierMasks) == registration.modifiers) {
                    m_pressed[keycode] = registration.text;
                    events.emplace_back(registration.text, true);
                    return;
                }
            }
        }

        Display* m_display = nullptr;
        ::Window m_root = 0;
        std::unique_ptr<Keymap> m_keymap;
        Handler m_handler;
        int m_wake;
        std::vector<unsigned> m_lock_variants;
        mutable std::mutex m_mutex;
        std::vector<Registration> m_registrations;
        std::map<int, std::string> m_pressed;
        std::atomic<bool> m_lost { false };
        std::atomic<bool> m_stopping { false };
        std::thread m_thread;
    };

}

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> open_global_shortcuts(
    GlobalShortcuts::Handler handler, const std::string& display_name)
{
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return std::unexpected("cannot create the wake-up event");
    auto shortcuts = std::make_unique<X11GlobalShortcuts>(std::move(handler), wake);
    if (!shortcuts->connect(display_name))
        return std::unexpected("cannot open the X display");
    return shortcuts;
}

}
