#include "shell_gtk/gtk_facilities.h"

#include "base/kept_files.h"

#include "base/leftovers.h"
#include "platform_x11/x11_global_shortcuts.h"
#include "shell/desktop.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace shell_gtk {

GdkPixbuf* pixbuf_of(const shell::Image& image)
{
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096
        || image.rgba.size() != std::size_t { image.width } * image.height * 4)
        return nullptr;
    auto* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(image.width), static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

namespace {

    // The session bus, only where there is one: asking GIO for it otherwise could start one.
    GDBusConnection* session_bus()
    {
        auto address = shell::session_bus_address();
        if (!address)
            return nullptr;
        GError* failure = nullptr;
        auto* bus = g_dbus_connection_new_for_address_sync(address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        if (!bus) {
            g_clear_error(&failure);
            return nullptr;
        }
        return bus;
    }

    // Runs `work` on the main thread and waits for its answer; at once when already there.
    template <typename T, typename F> std::optional<T> on_main_and_wait(Backend::State& state, F work)
    {
        if (on_main_thread(state))
            return work();
        struct Wait {
            std::mutex mutex;
            std::condition_variable changed;
            bool done = false;
            std::optional<T> value;
        };
        auto wait = std::make_shared<Wait>();
        bool posted = post_to_main(state, [wait, work] {
            auto value = work();
            std::lock_guard lock(wait->mutex);
            wait->value = std::move(value);
            wait->done = true;
            wait->changed.notify_all();
        });
        if (!posted)
            return std::nullopt;
        std::unique_lock lock(wait->mutex);
        wait->changed.wait(lock, [&] { return wait->done; });
        return std::move(wait->value);
    }

}

namespace {

    bool host_registered(GDBusConnection* bus)
    {
        GError* failure = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher",
            "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &failure);
        bool present = false;
        if (answer) {
            GVariant* value = nullptr;
            g_variant_get(answer, "(v)", &value);
            present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(answer);
        }
        g_clear_error(&failure);
        return present;
    }

    // Whether the watcher lists an item of the connection named `owner` (as "<owner>/<path>", or
    // the name alone).
    bool item_listed(GDBusConnection* bus, const std::string& owner)
    {
        GError* failure = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher",
            "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &failure);
        g_clear_error(&failure);
        bool listed = false;
        if (answer) {
            GVariant* value = nullptr;
            g_variant_get(answer, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
                GVariantIter items;
                g_variant_iter_init(&items, value);
                const char* item = nullptr;
                while (!listed && g_variant_iter_next(&items, "&s", &item)) {
                    std::string_view text = item;
                    listed = text == owner
                        || (text.starts_with(owner) && text.substr(owner.size()).starts_with("/"));
                }
            }
            g_variant_unref(value);
            g_variant_unref(answer);
        }
        return listed;
    }

    // Whether a system tray owns the screen's tray selection: it embeds a status icon soon after.
    bool system_tray_present()
    {
        auto* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display))
            return false;
        auto* screen = gdk_display_get_default_screen(display);
        std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
        Atom selection = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
        return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
    }

    // The user's runtime folder where there is one: it is private and emptied at log-out.
    std::string make_icon_folder()
    {
        std::string base = "/tmp";
        std::error_code failed;
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            runtime && *runtime == '/' && std::filesystem::is_directory(runtime, failed)) {
            base = runtime;
        } else if (const char* temporary = g_get_tmp_dir(); temporary && *temporary == '/') {
            base = temporary;
        }
        // A folder of base::kept::tray_icon.
        std::string folder = base + "/tollenbrook-tray-XXXXXX";
        if (!::mkdtemp(folder.data()))
            return {};
        return folder;
    }

}

bool status_notifier_host_present()
{
    auto* bus = session_bus();
    if (!bus)
        return false;
    bool present = host_registered(bus);
    g_object_unref(bus);
    return present;
}

// Tray ---------------------------------------------------------------------------------------------

// GtkStatusIcon is deprecated, but it is GTK 3's XEmbed tray icon, the only icon that panels without
// a StatusNotifier host (XEmbed trays, bare window managers' docks) show.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct Tray::Icon {
    shell::TrayConfig config;
    std::function<void()> on_embedded;
    // The indicator has been answered by the watcher (or has lost it).
    std::function<void()> on_registration;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;
    GtkWidget* menu = nullptr;
    std::string icon_dir;
    std::string icon_name;
    std::unique_ptr<base::Leftover> leftover;
    bool icon_written = false;
    // How often the indicator was made afresh.
    int generation = 0;

    ~Icon()
    {
        drop_indicator();
        drop_status_icon();
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        if (!icon_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(icon_dir, ignored);
            if (leftover)
                leftover->forget();
        }
    }

    // The indicator names its image by file: a PNG in a folder of this process's own.
    void write_icon()
    {
        if (icon_written)
            return;
        icon_written = true;
        auto* pixbuf = config.icon ? pixbuf_of(*config.icon) : nullptr;
        if (!pixbuf)
            return;
        icon_dir = make_icon_folder();
        if (icon_dir.empty()) {
            g_object_unref(pixbuf);
            return;
        }
        auto path = (std::filesystem::path(icon_dir) / (config.id + ".png")).string();
        leftover = std::make_unique<base::Leftover>(path, icon_dir);
        GError* failure = nullptr;
        bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &failure, nullptr);
        g_object_unref(pixbuf);
        g_clear_error(&failure);
        if (saved)
            icon_name = config.id;
    }

    void build_menu()
    {
        menu = gtk_menu_new();
        g_object_ref_sink(menu);
        for (const auto& item : config.menu) {
            auto* entry = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(entry, item.enabled);
            g_object_set_data_full(G_OBJECT(entry), "tollenbrook-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                auto* self = static_cast<Icon*>(data);
                const char* id
                    = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tollenbrook-id"));
                if (self->config.on_menu && id)
                    self->config.on_menu(shell::MenuEvent { id });
            }),
                this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            gtk_widget_show(entry);
        }
    }

    void export_indicator()
    {
        if (indicator)
            return;
        write_icon();
        auto id = generation == 0 ? config.id : config.id + "-" + std::to_string(generation + 1);
        indicator
            = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!icon_dir.empty())
            app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
        if (!icon_name.empty())
            app_indicator_set_icon_full(indicator, icon_name.c_str(), config.tooltip.c_str());
        app_indicator_set_title(indicator, config.tooltip.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
            G_CALLBACK(+[](AppIndicator*, gboolean, gpointer data) {
                auto* self = static_cast<Icon*>(data);
                if (self->on_registration)
                    self->on_registration();
            }),
            this);
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    }

    void drop_indicator()
    {
        if (!indicator)
            return;
        g_signal_handlers_disconnect_by_data(indicator, this);
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator);
        indicator = nullptr;
    }

    void report(const GdkEventButton* event)
    {
        if (!config.on_icon || !event)
            return;
        shell::MouseButton button = event->button == 1 ? shell::MouseButton::left
            : event->button == 3                       ? shell::MouseButton::right
                                                       : shell::MouseButton::middle;
        shell::TrayIconEvent reported;
        reported.button = button;
        if (event->type == GDK_2BUTTON_PRESS)
            reported.kind = shell::TrayIconEvent::Kind::double_click;
        else if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE)
            reported.state = event->type == GDK_BUTTON_PRESS ? shell::ButtonState::pressed
                                                             : shell::ButtonState::released;
        else
            return;
        config.on_icon(reported);
    }

    void pop_up_menu(const GdkEvent* trigger) { gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger); }

    void show_status_icon()
    {
        if (status_icon)
            return;
        auto* pixbuf = config.icon ? pixbuf_of(*config.icon) : nullptr;
        status_icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
        if (pixbuf)
            g_object_unref(pixbuf);
        gtk_status_icon_set_name(status_icon, config.id.c_str());
        gtk_status_icon_set_title(status_icon, config.tooltip.c_str());
        gtk_status_icon_set_tooltip_text(status_icon, config.tooltip.c_str());
        // Presses are taken here, so the toolkit opens no menu on them: the menu opens when the
        // button is released, and on the left button only where the icon asks for it.
        g_signal_connect(status_icon, "button-press-event",
            G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                static_cast<Icon*>(data)->report(event);
                return TRUE;
            }),
            this);
        g_signal_connect(status_icon, "button-release-event",
            G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                auto* self = static_cast<Icon*>(data);
                self->report(event);
                if (event->button == 3 || (event->button == 1 && self->config.menu_on_left_click))
                    self->pop_up_menu(reinterpret_cast<const GdkEvent*>(event));
                return TRUE;
            }),
            this);
        // The keyboard's menu key on a focused icon.
        g_signal_connect(status_icon, "popup-menu",
            G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                static_cast<Icon*>(data)->pop_up_menu(nullptr);
            }),
            this);
        g_signal_connect(status_icon, "notify::embedded",
            G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                auto* self = static_cast<Icon*>(data);
                if (self->on_embedded)
                    self->on_embedded();
            }),
            this);
        gtk_status_icon_set_visible(status_icon, TRUE);
    }

    void drop_status_icon()
    {
        if (!status_icon)
            return;
        g_signal_handlers_disconnect_by_data(status_icon, this);
        gtk_status_icon_set_visible(status_icon, FALSE);
        g_object_unref(status_icon);
        status_icon = nullptr;
    }

    bool embedded() const { return status_icon && gtk_status_icon_is_embedded(status_icon); }
};

G_GNUC_END_IGNORE_DEPRECATIONS

// The watcher's name and its host signals, on a connection kept for the tray's life.
struct Tray::Watch {
    GDBusConnection* bus = nullptr;
    guint name_watch = 0;
    guint host_signals = 0;

    ~Watch()
    {
        if (host_signals)
            g_dbus_connection_signal_unsubscribe(bus, host_signals);
        if (name_watch)
            g_bus_unwatch_name(name_watch);
        if (bus)
            g_object_unref(bus);
    }
};

Tray::~Tray()
{
    if (m_deadline)
        g_source_remove(m_deadline);
    m_watch.reset();
    m_icons.clear();
    if (m_session)
        g_object_unref(m_session);
}

bool Tray::hold_session_bus()
{
    if (m_session)
        return true;
    // The indicator asks GIO for the process's session connection and may hear of the watcher
    // before that connection is there; held first, the connection is there from the start.
    if (!shell::session_bus_address())
        return false;
    GError* failure = nullptr;
    m_session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    g_clear_error(&failure);
    if (!m_session)
        return false;
    g_dbus_connection_set_exit_on_close(m_session, FALSE);
    m_session_name = g_dbus_connection_get_unique_name(m_session);
    return true;
}

void Tray::check_listed()
{
    bool listed
        = m_watch && m_watch->bus && !m_session_name.empty() && item_listed(m_watch->bus, m_session_name);
    {
        std::lock_guard lock(m_mutex);
        if (!m_host || m_fallen_back)
            return;
        m_listed = listed;
    }
    report_reachable();
}

void Tray::start_deadline()
{
    if (m_deadline)
        g_source_remove(m_deadline);
    m_deadline = g_timeout_add(
        kRegistrationWaitMs,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<Tray*>(data);
            self->m_deadline = 0;
            self->registration_overdue();
            return G_SOURCE_REMOVE;
        },
        this);
}

void Tray::registration_overdue()
{
    check_listed();
    std::vector<std::shared_ptr<Icon>> icons;
    bool again = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_host || m_listed || m_fallen_back)
            return;
        // Registered once more with a fresh item; past that, shown as a status icon, which an
        // XEmbed tray may still take, and the user is told what became of it.
        again = ++m_attempts < kRegistrationAttempts;
        m_fallen_back = !again;
        for (const auto& [id, icon] : m_icons)
            icons.push_back(icon);
    }
    for (const auto& icon : icons) {
        icon->drop_indicator();
        if (again) {
            // The library keeps the old item on the bus: the new one takes a path of its own.
            ++icon->generation;
            icon->export_indicator();
        } else {
            icon->show_status_icon();
        }
    }
    if (again)
        start_deadline();
    else
        std::fprintf(stderr,
            "shell: the StatusNotifier host did not take the tray icon; it is shown as a "
            "status icon instead\n");
    report_reachable();
}

void Tray::watch_hosts()
{
    if (m_watching)
        return;
    m_watching = true;
    auto watch = std::make_shared<Watch>();
    watch->bus = session_bus();
    if (!watch->bus)
        return;
    auto placed
        = +[](GDBusConnection*, const char*, gpointer data) { static_cast<Tray*>(data)->place_icons(); };
    watch->name_watch = g_bus_watch_name_on_connection(
        watch->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, gpointer data) {
            static_cast<Tray*>(data)->place_icons();
        },
        placed, this, nullptr);
    watch->host_signals = g_dbus_connection_signal_subscribe(
        watch->bus, "org.kde.StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", nullptr,
        "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
             gpointer data) {
            std::string_view name = signal;
            if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
                static_cast<Tray*>(data)->place_icons();
            else if (name == "StatusNotifierItemRegistered")
                static_cast<Tray*>(data)->check_listed();
        },
        this, nullptr);
    m_watch = std::move(watch);
}

void Tray::place_icons()
{
    bool host = m_watch && m_watch->bus && host_registered(m_watch->bus) && hold_session_bus();
    std::vector<std::shared_ptr<Icon>> icons;
    bool fresh = false;
    {
        std::lock_guard lock(m_mutex);
        // A host that comes (again) gets the icon afresh, even after an earlier one failed it.
        fresh = host && (!m_host || m_fallen_back);
        if (fresh || !host) {
            m_listed = false;
            m_fallen_back = false;
            m_attempts = 0;
        }
        m_host = host;
        for (const auto& [id, icon] : m_icons)
            icons.push_back(icon);
    }
    for (const auto& icon : icons) {
        if (host) {
            icon->drop_status_icon();
            icon->export_indicator();
        } else {
            icon->drop_indicator();
            icon->show_status_icon();
        }
    }
    if (fresh)
        start_deadline();
    if (host)
        check_listed();
    else
        report_reachable();
}

void Tray::report_reachable()
{
    std::function<void(bool)> handler;
    bool now = false;
    {
        std::lock_guard lock(m_mutex);
        bool shown_icon = false;
        for (const auto& [id, icon] : m_icons)
            shown_icon = shown_icon || icon->indicator || icon->status_icon;
        bool tray = false;
        for (const auto& [id, icon] : m_icons)
            tray = tray || icon->embedded();
        // An item counts once the watcher lists it; until then, or until it is given up, the
        // answer is still to come.
        bool exported = m_host && !m_fallen_back;
        bool settled = !shown_icon || !exported || m_listed;
        now = shown_icon && (exported ? m_listed : (tray || system_tray_present()));
        bool was_settled = m_settled;
        m_settled = settled;
        if (!settled || (now == m_reachable && was_settled))
            return;
        m_reachable = now;
        handler = m_on_reachable;
    }
    if (handler)
        handler(now);
}

Result<void> Tray::create(shell::TrayConfig config)
{
    {
        std::lock_guard lock(m_mutex);
        if (config.id.empty())
            return base::error_message("a tray icon needs an id");
        if (m_icons.contains(config.id))
            return base::error_message("a tray icon with the id `" + config.id + "` already exists");
        auto icon = std::make_shared<Icon>();
        icon->config = std::move(config);
        icon->on_embedded = [this] { report_reachable(); };
        icon->on_registration = [this] { check_listed(); };
        icon->build_menu();
        auto id = icon->config.id;
        m_icons[id] = std::move(icon);
    }
    watch_hosts();
    place_icons();
    return {};
}

bool Tray::reachable() const
{
    std::lock_guard lock(m_mutex);
    return m_reachable;
}

bool Tray::settled() const
{
    std::lock_guard lock(m_mutex);
    return m_settled;
}

void Tray::on_reachable_changed(std::function<void(bool)> handler)
{
    std::lock_guard lock(m_mutex);
    m_on_reachable = std::move(handler);
}

bool Tray::exported() const
{
    std::lock_guard lock(m_mutex);
    if (!m_listed)
        return false;
    for (const auto& [id, icon] : m_icons)
        if (icon->indicator)
            return true;
    return false;
}

bool Tray::embedded() const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [id, icon] : m_icons)
        if (icon->embedded())
            return true;
    return false;
}

// Global shortcuts ----------------------------------------------------------------------------------

GlobalShortcuts::~GlobalShortcuts()
{
    // Ends the grab thread before the handler it calls goes away.
    std::unique_ptr<platform::GlobalShortcuts> grabs;
    {
        std::lock_guard lock(m_mutex);
        grabs = std::move(m_grabs);
    }
}

void GlobalShortcuts::set_handler(std::function<void(const std::string&, shell::ShortcutState)> handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

Result<void> GlobalShortcuts::register_shortcut(const std::string& shortcut)
{
    std::lock_guard lock(m_mutex);
    if (!m_grabs) {
        auto opened = platform_x11::open_global_shortcuts([this](const std::string& hotkey, bool pressed) {
            auto state = pressed ? shell::ShortcutState::pressed : shell::ShortcutState::released;
            post_to_main(m_state, [this, hotkey, state] { deliver(hotkey, state); });
        });
        if (!opened)
            return base::error_message(opened.error());
        m_grabs = std::move(*opened);
    }
    // "not accepted" when another program (or this one) holds it: the caller tries another.
    if (auto registered = m_grabs->register_hotkey(shortcut); !registered)
        return base::error_message(registered.error());
    return {};
}

Result<void> GlobalShortcuts::unregister_shortcut(const std::string& shortcut)
{
    std::lock_guard lock(m_mutex);
    if (!m_grabs || !m_grabs->is_registered(shortcut))
        return base::error_message("shortcut " + shortcut + " is not registered");
    m_grabs->unregister_hotkey(shortcut);
    return {};
}

bool GlobalShortcuts::is_registered(const std::string& shortcut)
{
    std::lock_guard lock(m_mutex);
    return m_grabs && m_grabs->is_registered(shortcut);
}

void GlobalShortcuts::deliver(const std::string& shortcut, shell::ShortcutState state)
{
    std::function<void(const std::string&, shell::ShortcutState)> handler;
    {
        std::lock_guard lock(m_mutex);
        if (!m_grabs || !m_grabs->is_registered(shortcut))
            return;
        handler = m_handler;
    }
    if (handler)
        handler(shortcut, state);
}

// Dialogs ----------------------------------------------------------------------------------------------

std::optional<std::filesystem::path> Dialogs::pick_folder(const shell::FolderDialog& dialog)
{
    // The dialog runs its own loop; on the main thread that would stall every window.
    if (on_main_thread(m_state))
        return std::nullopt;
    auto answer = on_main_and_wait<std::optional<std::filesystem::path>>(m_state, [dialog] {
        auto* chooser = gtk_file_chooser_native_new(
            dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        if (dialog.start)
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.start->c_str());
        std::optional<std::filesystem::path> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
                picked = std::filesystem::path(name);
                g_free(name);
            }
        }
        g_object_unref(chooser);
        return picked;
    });
    return answer ? *answer : std::nullopt;
}

// Notifications ----------------------------------------------------------------------------------------

Result<void> Notifications::notify(const shell::Notification& notification)
{
    auto* bus = session_bus();
    if (!bus)
        return base::error_message("no session bus for notifications");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (notification.silent)
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    GError* failure = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications",
        "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Tollenbrook", 0u, "", notification.title.c_str(),
            notification.body.c_str(), nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &failure);
    g_object_unref(bus);
    if (!answer) {
        std::string text = failure ? failure->message : "the notification service did not answer";
        g_clear_error(&failure);
        return base::error_message(text);
    }
    g_variant_unref(answer);
    return {};
}

// Message boxes --------------------------------------------------------------------------------------

namespace {

    class MessageBoxes final : public shell::MessageBoxFacility {
    public:
        void show(const shell::MessageBox& box) override
        {
            static const bool display = display_available();
            if (!display) {
                std::fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
                return;
            }
            GtkMessageType type = box.icon == shell::MessageBox::Icon::error ? GTK_MESSAGE_ERROR
                : box.icon == shell::MessageBox::Icon::warning               ? GTK_MESSAGE_WARNING
                                                                             : GTK_MESSAGE_INFO;
            auto* dialog = gtk_message_dialog_new(
                nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", box.text.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), box.caption.c_str());
            gtk_dialog_run(GTK_DIALOG(dialog));
            gtk_widget_destroy(dialog);
        }
    };

}

shell::MessageBoxFacility& standalone_message_boxes()
{
    static MessageBoxes boxes;
    return boxes;
}

}
