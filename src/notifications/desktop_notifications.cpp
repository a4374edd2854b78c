#include "base/result.h"
#include "notifications/notifications.h"
#include "shell/desktop.h"

#include "base/error.h"
#include "base/thread_name.h"
#include "client_control/policy.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace notifications {

namespace {

    constexpr const char* kService = "org.freedesktop.Notifications";
    constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
    constexpr const char* kInterface = "org.freedesktop.Notifications";
    constexpr int kCallTimeoutMs = 5000;
    // A long-lived notification, like the long toast duration.
    constexpr int kExpireTimeoutMs = 25'000;

    std::string take_error(GError* error)
    {
        std::string text
            = error != nullptr && error->message != nullptr ? error->message : "unknown D-Bus error";
        if (error != nullptr)
            g_error_free(error);
        return text;
    }

}

struct DesktopNotifications::State {
    GDBusConnection* connection = nullptr;
    std::mutex lock;
    std::deque<std::uint32_t> recent; // ids of the newest notifications, oldest first
    GMainLoop* loop = nullptr; // set while serve_activations runs
    bool stopped = false;
    std::function<void()> on_activate;

    bool is_ours(std::uint32_t id)
    {
        std::lock_guard guard(lock);
        return std::find(recent.begin(), recent.end(), id) != recent.end();
    }

    // The unique name that owns the service now, so a look-alike signal from any other peer on the
    // bus cannot bring the window forward.
    std::string service_owner()
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kService),
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (reply == nullptr) {
            g_clear_error(&error);
            return {};
        }
        const char* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string text = owner;
        g_variant_unref(reply);
        return text;
    }

    bool body_markup()
    {
        GError* error = nullptr;
        GVariant* reply
            = g_dbus_connection_call_sync(connection, kService, kObjectPath, kInterface, "GetCapabilities",
                nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (reply == nullptr) {
            g_clear_error(&error);
            // Unknown: escaping is the safe side, at worst an entity shows as text.
            return true;
        }
        GVariantIter* capabilities = nullptr;
        g_variant_get(reply, "(as)", &capabilities);
        bool markup = false;
        const char* capability = nullptr;
        while (g_variant_iter_next(capabilities, "&s", &capability)) {
            if (std::string_view(capability) == "body-markup")
                markup = true;
        }
        g_variant_iter_free(capabilities);
        g_variant_unref(reply);
        return markup;
    }

    static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
        GVariant* parameters, gpointer user_data)
    {
        auto* self = static_cast<State*>(user_data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
            return;
        std::uint32_t id = 0;
        const char* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        if (!self->is_ours(id))
            return;
        if (sender == nullptr || self->service_owner() != sender)
            return;
        if (self->on_activate)
            self->on_activate();
    }
};

Result<std::string> session_bus_address()
{
    if (auto address = shell::session_bus_address())
        return *address;
    return base::error_message("no session bus");
}

Result<std::shared_ptr<DesktopNotifications>> DesktopNotifications::connect(const std::string& bus_address)
{
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr)
        return base::error_message(take_error(error));
    // The process lives on when the bus goes away; the connection then just fails its calls.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    auto state = std::make_unique<State>();
    state->connection = connection;
    return std::shared_ptr<DesktopNotifications>(new DesktopNotifications(std::move(state)));
}

DesktopNotifications::DesktopNotifications(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

DesktopNotifications::~DesktopNotifications()
{
    g_dbus_connection_close_sync(m_state->connection, nullptr, nullptr);
    g_object_unref(m_state->connection);
}

Result<std::uint32_t> DesktopNotifications::show(const Toast& toast)
{
    std::string body = toast.body;
    if (m_state->body_markup()) {
        gchar* escaped = g_markup_escape_text(toast.body.c_str(), static_cast<gssize>(toast.body.size()));
        body = escaped;
        g_free(escaped);
    }

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The default action is a click on the notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", toast.app_name.c_str());

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    if (!toast.desktop_entry.empty())
        g_variant_builder_add(
            &hints, "{sv}", "desktop-entry", g_variant_new_string(toast.desktop_entry.c_str()));
    if (toast.sound)
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    else
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));

    GVariant* parameters = g_variant_new("(susssasa{sv}i)", toast.app_name.c_str(), 0u,
        toast.icon_path.c_str(), toast.title.c_str(), body.c_str(), &actions, &hints, kExpireTimeoutMs);

    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(m_state->connection, kService, kObjectPath, kInterface,
        "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        &error);
    if (reply == nullptr)
        return base::error_message(take_error(error));
    std::uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);

    std::lock_guard guard(m_state->lock);
    if (m_state->recent.size() >= kRememberedNotifications)
        m_state->recent.pop_front();
    m_state->recent.push_back(id);
    return id;
}

void DesktopNotifications::serve_activations(
    std::function<void()> on_activate, std::function<void(Result<void>)> on_ready)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
        std::lock_guard guard(m_state->lock);
        if (m_state->stopped || m_state->loop != nullptr) {
            g_main_loop_unref(loop);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
            on_ready(base::error_message(
                m_state->stopped ? "activation server stopped" : "activation server running"));
            return;
        }
        m_state->loop = loop;
        m_state->on_activate = std::move(on_activate);
    }
    // Signals are delivered on this thread's context, whether the service addresses them to this
    // connection or to everyone.
    guint subscription
        = g_dbus_connection_signal_subscribe(m_state->connection, nullptr, kInterface, "ActionInvoked",
            kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, m_state.get(), nullptr);
    on_ready({});
    g_main_loop_run(loop);

    g_dbus_connection_signal_unsubscribe(m_state->connection, subscription);
    {
        std::lock_guard guard(m_state->lock);
        m_state->loop = nullptr;
    }
    // Lets pending callbacks of the subscription finish before the context goes.
    while (g_main_context_iteration(context, FALSE)) { }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

void DesktopNotifications::stop()
{
    std::lock_guard guard(m_state->lock);
    m_state->stopped = true;
    if (m_state->loop != nullptr)
        g_main_loop_quit(m_state->loop);
}

Result<void> start_activation_server(std::shared_ptr<DesktopNotifications> notifications,
    std::function<void()> on_activate, std::chrono::milliseconds wait)
{
    auto report = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> reported = report->get_future();
    try {
        std::thread([notifications, on_activate = std::move(on_activate), report]() mutable {
            // Linux keeps 15 bytes of a thread name.
            base::name_this_thread("toast-activator");
            auto sender = std::move(report);
            notifications->serve_activations(std::move(on_activate), [&sender](Result<void> outcome) {
                if (sender) {
                    sender->set_value(std::move(outcome));
                    sender.reset();
                }
            });
        }).detach();
    } catch (const std::system_error& error) {
        return base::error_message(error.what());
    }
    if (reported.wait_for(wait) != std::future_status::ready)
        return base::error_message("timed out waiting on channel");
    try {
        return reported.get();
    } catch (const std::future_error&) {
        return base::error_message("channel is empty and sending half is closed");
    }
}

}

namespace notifications {

Result<std::shared_ptr<DesktopNotifications>> session_notifications()
{
    static std::mutex lock;
    static std::shared_ptr<DesktopNotifications> connected;
    std::lock_guard guard(lock);
    if (connected)
        return connected;
    auto address = TRY(session_bus_address());
    auto made = DesktopNotifications::connect(address);
    if (!made)
        return made;
    connected = *made;
    return connected;
}

void send_toast(const ToastSource& app, std::string_view title, std::string_view body, bool sound)
{
    if (!client_control::enabled("notifications"))
        return;
    auto fail = [&](std::string_view reason) {
        log_notification(
            app.local_data_folder, "Sending desktop notification failed: " + std::string(reason));
    };
    if (!app.notifications) {
        fail(app.notifications.error());
        return;
    }
    Toast toast;
    toast.app_name = app.app_name;
    toast.desktop_entry = app.identifier;
    if (app.local_data_folder) {
        std::error_code error;
        auto icon = *app.local_data_folder / "notification-icon.png";
        if (std::filesystem::is_regular_file(icon, error))
            toast.icon_path = icon.string();
    }
    toast.title = title;
    toast.body = body;
    toast.sound = sound;
    if (auto shown = (*app.notifications)->show(toast); !shown)
        fail(shown.error());
}

}
