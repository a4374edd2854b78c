#include "notifications/fake_notification_server.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

PrivateBus::PrivateBus(const std::filesystem::path& folder)
{
    std::filesystem::path config = folder / "bus.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir="
            << folder.string()
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end goes first: it may itself be descriptor 3.
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 3);
    std::string config_argument = "--config-file=" + config.string();
    std::vector<char*> argv { const_cast<char*>("dbus-daemon"), config_argument.data(),
        const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
        const_cast<char*>("--print-address=3"), nullptr };
    int spawned = posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        throw std::runtime_error("dbus-daemon could not be started");
    }
    char c = 0;
    while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n')
        m_address.push_back(c);
    ::close(pipe_ends[0]);
    if (m_address.empty())
        throw std::runtime_error("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

namespace {

    constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

    GDBusConnection* connect_to(const std::string& address)
    {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) {
            std::string text = error->message;
            g_error_free(error);
            throw std::runtime_error(text);
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        return connection;
    }

    // The bus handles one peer's messages in order: once it has answered a call sent after a signal,
    // that signal is queued to its receivers ahead of anything sent later.
    void settle(GDBusConnection* connection)
    {
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr)
            g_variant_unref(reply);
    }

}

struct FakeNotificationServer::Impl {
    std::vector<std::string> capabilities;
    GDBusConnection* connection = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    guint registration = 0;
    std::thread thread;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool ready = false;
    std::vector<ReceivedNotification> notifications;
    std::vector<std::string> senders;
    std::uint32_t next_id = 1;

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data)
    {
        auto* self = static_cast<Impl*>(user_data);
        std::string_view name = method;
        if (name == "GetCapabilities") {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (const auto& capability : self->capabilities)
                g_variant_builder_add(&list, "s", capability.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
        } else if (name == "Notify") {
            ReceivedNotification received;
            const char *app_name, *icon, *summary, *body;
            GVariantIter *actions, *hints;
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &received.replaces_id, &icon,
                &summary, &body, &actions, &hints, &received.expire_timeout);
            received.app_name = app_name;
            received.app_icon = icon;
            received.summary = summary;
            received.body = body;
            const char* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action))
                received.actions.emplace_back(action);
            const char* key = nullptr;
            GVariant* value = nullptr;
            while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
                gchar* printed = g_variant_print(value, FALSE);
                received.hints[key] = printed;
                g_free(printed);
                g_variant_unref(value);
            }
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            {
                std::lock_guard guard(self->lock);
                received.id = self->next_id++;
                self->notifications.push_back(received);
                self->senders.emplace_back(sender);
            }
            self->changed.notify_all();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", received.id));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "fake", "tollenbrook-tests", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
};

FakeNotificationServer::FakeNotificationServer(
    const std::string& bus_address, std::vector<std::string> capabilities)
    : m_impl(new Impl)
{
    m_impl->capabilities = std::move(capabilities);
    m_impl->connection = connect_to(bus_address);
    m_impl->context = g_main_context_new();
    m_impl->loop = g_main_loop_new(m_impl->context, FALSE);
    m_impl->thread = std::thread([impl = m_impl] {
        g_main_context_push_thread_default(impl->context);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable { &Impl::on_call, nullptr, nullptr, {} };
        impl->registration = g_dbus_connection_register_object(impl->connection,
            "/org/freedesktop/Notifications", node->interfaces[0], &vtable, impl, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(impl->connection, "org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr)
            g_variant_unref(reply);
        {
            std::lock_guard guard(impl->lock);
            impl->ready = true;
        }
        impl->changed.notify_all();
        g_main_loop_run(impl->loop);
        g_dbus_connection_unregister_object(impl->connection, impl->registration);
        while (g_main_context_iteration(impl->context, FALSE)) { }
        g_main_context_pop_thread_default(impl->context);
    });
    std::unique_lock guard(m_impl->lock);
    m_impl->changed.wait(guard, [this] { return m_impl->ready; });
}

FakeNotificationServer::~FakeNotificationServer()
{
    g_main_loop_quit(m_impl->loop);
    m_impl->thread.join();
    g_dbus_connection_close_sync(m_impl->connection, nullptr, nullptr);
    g_object_unref(m_impl->connection);
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
    delete m_impl;
}

std::vector<ReceivedNotification> FakeNotificationServer::received() const
{
    std::lock_guard guard(m_impl->lock);
    return m_impl->notifications;
}

std::vector<ReceivedNotification> FakeNotificationServer::wait_for(std::size_t count) const
{
    std::unique_lock guard(m_impl->lock);
    m_impl->changed.wait_for(
        guard, std::chrono::seconds(20), [&] { return m_impl->notifications.size() >= count; });
    return m_impl->notifications;
}

std::vector<std::string> FakeNotificationServer::senders() const
{
    std::lock_guard guard(m_impl->lock);
    return m_impl->senders;
}

void FakeNotificationServer::click(
    std::uint32_t id, const std::string& action, const std::string& destination)
{
    g_dbus_connection_emit_signal(m_impl->connection, destination.empty() ? nullptr : destination.c_str(),
        "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
        g_variant_new("(us)", id, action.c_str()), nullptr);
    settle(m_impl->connection);
}

void emit_foreign_action(const std::string& bus_address, std::uint32_t id, const std::string& action)
{
    GDBusConnection* connection = connect_to(bus_address);
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, action.c_str()), nullptr);
    settle(connection);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

}
