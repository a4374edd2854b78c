#include "shell_gtk/gtk_facilities.h"

#include "platform_x11/x11_global_shortcuts.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>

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

    // The session bus, only when one is named: asking GIO for it otherwise could start one.
    GDBusConnection* session_bus()
    {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address || !*address)
            return nullptr;
        GError* failure = nullptr;
        auto* bus = g_dbus_connection_new_for_address_sync(address,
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

bool status_notifier_host_present()
{
    auto* bus = session_bus();
    if (!bus)
        return false;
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
    g_object_unref(bus);
    return present;
}

// Tray ---------------------------------------------------------------------------------------------

struct Tray::Icon {
    shell::TrayConfig config;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string icon_dir;

    ~Icon()
    {
        if (indicator)
            g_object_unref(indicator);
        if (menu)
            gtk_widget_destroy(menu);
        if (!icon_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(icon_dir, ignored);
        }
    }

    // The indicator names its image by file: a PNG in a folder of this process's own.
    std::string write_icon()
    {
        auto* pixbuf = pixbuf_of(*config.icon);
        if (!pixbuf)
            return {};
        GError* failure = nullptr;
        char* dir = g_dir_make_tmp("tollenbrook-tray-XXXXXX", &failure);
        if (!dir) {
            g_clear_error(&failure);
            g_object_unref(pixbuf);
            return {};
        }
        icon_dir = dir;
        g_free(dir);
        auto path = (std::filesystem::path(icon_dir) / (config.id + ".png")).string();
        bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &failure, nullptr);
        g_object_unref(pixbuf);
        g_clear_error(&failure);
        return saved ? config.id : std::string {};
    }

    void export_indicator()
    {
        std::string name = config.icon ? write_icon() : std::string {};
        indicator
            = app_indicator_new(config.id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!icon_dir.empty())
            app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
        if (!name.empty())
            app_indicator_set_icon_full(indicator, name.c_str(), config.tooltip.c_str());
        app_indicator_set_title(indicator, config.tooltip.c_str());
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
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    }
};

Tray::~Tray() = default;

Result<void> Tray::create(shell::TrayConfig config)
{
    std::lock_guard lock(m_mutex);
    if (config.id.empty())
        return base::error_message("a tray icon needs an id");
    if (m_icons.contains(config.id))
        return base::error_message("a tray icon with the id `" + config.id + "` already exists");
    auto icon = std::make_shared<Icon>();
    icon->config = std::move(config);
    if (status_notifier_host_present())
        icon->export_indicator();
    auto id = icon->config.id;
    m_icons[id] = std::move(icon);
    return {};
}

bool Tray::exported() const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [id, icon] : m_icons)
        if (icon->indicator)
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
