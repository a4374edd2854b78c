#pragma once

// A StatusNotifier watcher with a host, on the private session bus of a test, for the tray's tests
// and the program's.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace shell_gtk_test {

// A call on the test's private bus over a connection of its own; the answer (unref it) or null.
inline GVariant* call_on_bus(const std::string& destination, const std::string& path, const char* interface,
    const char* method, GVariant* arguments, const GVariantType* answer_type)
{
    GError* failure = nullptr;
    auto* bus = g_dbus_connection_new_for_address_sync(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    g_clear_error(&failure);
    if (!bus) {
        if (arguments)
            g_variant_unref(g_variant_ref_sink(arguments));
        return nullptr;
    }
    GVariant* answer = g_dbus_connection_call_sync(bus, destination.c_str(), path.c_str(), interface, method,
        arguments, answer_type, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    g_clear_error(&failure);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return answer;
}

// Chooses the entry `label` of a StatusNotifier item's menu ("<bus name>/<path>") as a host does
// when the user clicks it: the menu's layout is read over the menu protocol and the entry is sent
// its click. False when the item, its menu or the entry is not there.
inline bool choose_from_item_menu(const std::string& item, const std::string& label)
{
    auto slash = item.find('/');
    if (slash == std::string::npos)
        return false;
    std::string name = item.substr(0, slash), path = item.substr(slash);
    GVariant* menu_answer = call_on_bus(name, path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
    if (!menu_answer)
        return false;
    GVariant* menu_value = nullptr;
    g_variant_get(menu_answer, "(v)", &menu_value);
    std::string menu = g_variant_is_of_type(menu_value, G_VARIANT_TYPE_OBJECT_PATH)
        ? g_variant_get_string(menu_value, nullptr)
        : "";
    g_variant_unref(menu_value);
    g_variant_unref(menu_answer);
    if (menu.empty() || menu == "/")
        return false;
    const char* no_properties[] = { nullptr };
    GVariant* layout = call_on_bus(name, menu, "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (!layout)
        return false;
    int chosen = -1;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; chosen < 0 && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* properties = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        properties = g_variant_get_child_value(child, 1);
        const char* text = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &text) && text && label == text)
            chosen = id;
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (chosen < 0)
        return false;
    GVariant* clicked = call_on_bus(name, menu, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", chosen, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!clicked)
        return false;
    g_variant_unref(clicked);
    return true;
}

inline constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// A StatusNotifier watcher with a host, on the test's private bus, in a thread of its own (the
// shell's loop may wait on it). It records the items that register; its host can leave and come
// back, as a panel that restarts.
class FakeWatcher {
public:
    FakeWatcher()
    {
        m_thread = std::thread([this] { serve(); });
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_started; });
    }
    ~FakeWatcher()
    {
        if (m_loop)
            g_main_loop_quit(m_loop);
        m_thread.join();
    }
    std::vector<std::string> items() const
    {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    bool owned() const { return m_owned; }
    // The host leaves (false) or registers (true), with the watcher's signal.
    void set_host(bool registered)
    {
        struct Change {
            FakeWatcher* self;
            bool registered;
        };
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* change = static_cast<Change*>(data);
                change->self->m_host = change->registered;
                if (change->self->m_bus)
                    g_dbus_connection_emit_signal(change->self->m_bus, nullptr, "/StatusNotifierWatcher",
                        "org.kde.StatusNotifierWatcher",
                        change->registered ? "StatusNotifierHostRegistered"
                                           : "StatusNotifierHostUnregistered",
                        nullptr, nullptr);
                return G_SOURCE_REMOVE;
            },
            new Change { this, registered }, [](gpointer data) { delete static_cast<Change*>(data); });
    }

private:
    void serve()
    {
        auto* context = g_main_context_new();
        m_context = context;
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        auto* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable
            = { [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                    GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
                   auto* self = static_cast<FakeWatcher*>(data);
                   std::string registered;
                   if (std::string(method) == "RegisterStatusNotifierItem") {
                       const char* item = nullptr;
                       g_variant_get(args, "(&s)", &item);
                       std::lock_guard lock(self->m_mutex);
                       registered = std::string(item).starts_with("/") ? std::string(sender) + item : item;
                       // Listed once, however often it registers, as a real watcher does.
                       if (std::ranges::find(self->m_items, registered) == self->m_items.end())
                           self->m_items.push_back(registered);
                   }
                   g_dbus_method_invocation_return_value(invocation, nullptr);
                   // As a real watcher does, once the item is listed.
                   if (!registered.empty() && self->m_bus)
                       g_dbus_connection_emit_signal(self->m_bus, nullptr, "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                           g_variant_new("(s)", registered.c_str()), nullptr);
               },
                  [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                      gpointer data) -> GVariant* {
                      auto* self = static_cast<FakeWatcher*>(data);
                      std::string name = property;
                      if (name == "IsStatusNotifierHostRegistered")
                          return g_variant_new_boolean(self->m_host.load());
                      if (name == "ProtocolVersion")
                          return g_variant_new_int32(0);
                      GVariantBuilder list;
                      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
                      std::lock_guard lock(self->m_mutex);
                      for (const auto& item : self->m_items)
                          g_variant_builder_add(&list, "s", item.c_str());
                      return g_variant_builder_end(&list);
                  },
                  nullptr, {} };
        GError* failure = nullptr;
        auto* bus = g_dbus_connection_new_for_address_sync(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        m_bus = bus;
        if (bus) {
            g_dbus_connection_register_object(
                bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (answer) {
                guint32 reply = 0;
                g_variant_get(answer, "(u)", &reply);
                m_owned = reply == 1;
                g_variant_unref(answer);
            }
        }
        g_clear_error(&failure);
        {
            std::lock_guard lock(m_mutex);
            m_started = true;
        }
        m_ready.notify_all();
        g_main_loop_run(m_loop);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(info);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread m_thread;
    GMainContext* m_context = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::atomic<bool> m_host { true };
    GMainLoop* m_loop = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    std::atomic<bool> m_owned { false };
    std::vector<std::string> m_items;
};

}
