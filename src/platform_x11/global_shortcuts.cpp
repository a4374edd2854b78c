#include "platform_x11/global_shortcuts.h"

#include "platform/hotkey.h"
#include "platform/key_state.h"
#include "platform_x11/keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <poll.h>
#include <pthread.h>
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
            : handler_(std::move(handler))
            , wake_(wake)
        {
        }

        bool connect(std::string const& display_name)
        {
            display_ = open_display(display_name, lost_);
            if (!display_)
                return false;
            root_ = DefaultRootWindow(display_);
            keymap_ = std::make_unique<Keymap>(display_);
            XSelectInput(display_, root_, KeyPressMask | KeyReleaseMask);
            auto num_lock = XkbKeysymToModifiers(display_, XK_Num_Lock);
            // Caps Lock and Num Lock must not stop a shortcut, so each grab is made with and without them.
            lock_variants_ = { 0, LockMask };
            if (num_lock)
                lock_variants_.insert(lock_variants_.end(), { num_lock, LockMask | num_lock });
            thread_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "x11-shortcuts");
                run();
            });
            return true;
        }

        ~X11GlobalShortcuts() override
        {
            if (display_)
                disconnect();
            close(wake_);
        }

        void disconnect()
        {
            stopping_ = true;
            wake();
            thread_.join();
            {
                std::lock_guard lock(mutex_);
                if (!lost_) {
                    for (auto const& registration : registrations_)
                        ungrab(registration);
                    XSync(display_, False);
                }
            }
            close_display(display_);
        }

        std::expected<void, std::string> register_hotkey(std::string_view hotkey) override
        {
            auto parsed = parse_hotkey(hotkey);
            if (!parsed)
                return std::unexpected("not a hotkey");
            std::lock_guard lock(mutex_);
            if (lost_ || find(*parsed) != registrations_.end())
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
                keymap_->refresh();
                registration.keycode = keymap_->keycode_of(parsed->back(), hotkey.ends_with("NumpadEnter"));
            }
            if (registration.keycode == 0)
                return std::unexpected("not accepted");

            ErrorTrap trap(display_);
            for (auto locks : lock_variants_)
                XGrabKey(display_, registration.keycode, registration.modifiers | locks, root_, False,
                    GrabModeAsync, GrabModeAsync);
            bool refused = trap.failed();
            if (refused) {
                // Another client holds at least one variant: release the ones that were granted.
                ungrab(registration);
                XSync(display_, False);
            } else {
                registrations_.push_back(std::move(registration));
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
            std::lock_guard lock(mutex_);
            auto found = find(*parsed);
            if (found == registrations_.end())
                return;
            if (!lost_) {
                ErrorTrap trap(display_);
                ungrab(*found);
                trap.failed();
            }
            registrations_.erase(found);
            wake();
        }

        bool is_registered(std::string_view hotkey) const override
        {
            auto parsed = parse_hotkey(hotkey);
            std::lock_guard lock(mutex_);
            return parsed && find(*parsed) != registrations_.end();
        }

    private:
        struct Registration {
            std::string text;
            NormalizedHotkey hotkey;
            int keycode;
            unsigned modifiers;
        };

        std::vector<Registration>::const_iterator find(ParsedHotkey const& parsed) const
        {
            auto normalized = normalize_hotkey(parsed);
            return std::find_if(registrations_.begin(), registrations_.end(),
                [&](auto const& registration) { return registration.hotkey == normalized; });
        }

        void ungrab(Registration const& registration)
        {
            for (auto locks : lock_variants_)
                XUngrabKey(display_, registration.keycode, registration.modifiers | locks, root_);
        }

        void wake()
        {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
        }

        void run()
        {
            while (!stopping_) {
                std::vector<std::pair<std::string, bool>> events;
                {
                    std::lock_guard lock(mutex_);
                    if (lost_)
                        return;
                    while (XPending(display_)) {
                        XEvent event;
                        XNextEvent(display_, &event);
                        if (event.type == KeyPress || event.type == KeyRelease)
                            take(event.xkey, events);
                    }
                }
                for (auto const& [hotkey, pressed] : events) {
                    try {
                        handler_(hotkey, pressed);
                    } catch (...) {
                        // A failing handler must not end the thread that serves every shortcut.
                    }
                }
                pollfd fds[2] = { { ConnectionNumber(display_), POLLIN, 0 }, { wake_, POLLIN, 0 } };
                if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] auto got = read(wake_, &count, sizeof count);
                }
            }
        }

        void take(XKeyEvent const& event, std::vector<std::pair<std::string, bool>>& events)
        {
            auto keycode = static_cast<int>(event.keycode);
            if (event.type == KeyRelease) {
                if (auto pressed = pressed_.find(keycode); pressed != pressed_.end()) {
                    events.emplace_back(pressed->second, false);
                    pressed_.erase(pressed);
                }
                return;
            }
            for (auto const& registration : registrations_) {
                if (registration.keycode == keycode
                    && (event.state & kModifierMasks) == registration.modifiers) {
                    pressed_[keycode] = registration.text;
                    events.emplace_back(registration.text, true);
                    return;
                }
            }
        }

        Display* display_ = nullptr;
        ::Window root_ = 0;
        std::unique_ptr<Keymap> keymap_;
        Handler handler_;
        int wake_;
        std::vector<unsigned> lock_variants_;
        mutable std::mutex mutex_;
        std::vector<Registration> registrations_;
        std::map<int, std::string> pressed_;
        std::atomic<bool> lost_ { false };
        std::atomic<bool> stopping_ { false };
        std::thread thread_;
    };

}

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> open_global_shortcuts(
    GlobalShortcuts::Handler handler, std::string const& display_name)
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
