#include "window_lifecycle/window_lifecycle.h"

#include "base/result.h"
#include "platform/desktop.h"

#include <future>
#include <memory>
#include <string>

namespace window_lifecycle {

namespace {

    bool is_overlay(std::string_view label) { return label == "overlay" || label == "scanner-tags"; }

    // Look-up and creation; runs on the main thread.
    Result<shell::Window> find_or_create(const shell::AppHandle& app, const std::string& label)
    {
        if (auto existing = app.get_window(label))
            return *existing;
        const shell::WindowConfig* config = app.context().window_config(label);
        if (config == nullptr)
            return base::error_message("Overlay configuration unavailable");
        auto window = TRY(app.create_window(*config));
        if (is_overlay(label)) {
            // An overlay that is not click-through and unfocusable would sit over the game taking
            // its clicks: it goes again, and the next use tries anew.
            if (auto hardened = harden_overlay(window); !hardened) {
                (void)window.destroy();
                return std::unexpected(hardened.error());
            }
        }
        return window;
    }

}

std::mutex& window_lock()
{
    static std::mutex lock;
    return lock;
}

Result<shell::Window> ensure(const shell::AppHandle& app, std::string_view label)
{
    if (app.on_main_thread())
        return find_or_create(app, std::string(label));

    std::lock_guard guard(window_lock());
    auto answer = std::make_shared<std::promise<Result<shell::Window>>>();
    auto answered = answer->get_future();
    TRY(app.run_on_main_thread(
        [app, label = std::string(label), answer] { answer->set_value(find_or_create(app, label)); }));
    try {
        return answered.get();
    } catch (const std::future_error&) {
        return base::error_message("the event loop ended before the window was made");
    }
}

}

namespace window_lifecycle {

namespace {

    // The native styles and keeping the window above the game; they run on the main thread after
    // the routine has returned, behind the requests made before it. The styles are written to the
    // window itself, so a layer is click-through before it is first shown.
    Result<void> queue_native_step(const shell::Window& window, bool click_through)
    {
        auto handle = window.native_handle();
        if (!handle)
            return std::unexpected(handle.error());
        return window.app_handle().run_on_main_thread([window, click_through, handle = *handle] {
            if (handle.kind == shell::NativeHandle::Kind::x11) {
                platform::WindowHandle native { handle.value };
                if (click_through)
                    platform::system_desktop().make_click_through(native);
                else
                    platform::system_desktop().make_activatable(native);
            }
            (void)window.set_always_on_top(true);
        });
    }

}

Result<void> harden_overlay(const shell::Window& window)
{
    constexpr shell::Color transparent { 0, 0, 0, 0 };
    if (auto done = window.set_background_color(transparent); !done)
        return done;
    if (auto done = window.set_webview_background_color(transparent); !done)
        return done;
    if (auto done = window.set_ignore_cursor_events(true); !done)
        return done;
    if (auto done = window.set_focusable(false); !done)
        return done;
    return queue_native_step(window, true);
}

Result<void> make_interactive(const shell::Window& window)
{
    if (auto done = window.set_ignore_cursor_events(false); !done)
        return done;
    if (auto done = window.set_focusable(true); !done)
        return done;
    return queue_native_step(window, false);
}

std::optional<platform::WindowHandle> ShellWindow::native_handle() const
{
    auto handle = m_window.native_handle();
    if (!handle)
        return std::nullopt;
    return platform::WindowHandle { handle->value };
}

void ShellWindow::accept_pointer_and_focus()
{
    (void)m_window.set_ignore_cursor_events(false);
    (void)m_window.set_focusable(true);
}

void ShellWindow::run_on_main_thread(std::function<void()> task)
{
    (void)m_window.app_handle().run_on_main_thread(std::move(task));
}

}
