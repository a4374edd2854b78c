#include "shell_gtk/gtk_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/json.h"
#include "base/result.h"
#include "shell_gtk/bridge.h"
#include "shell_gtk/gtk_facilities.h"

namespace shell_gtk {

namespace {

    struct GObjectDeleter {
        void operator()(gpointer object) const
        {
            if (object)
                g_object_unref(object);
        }
    };
    template <typename T> using Owned = std::unique_ptr<T, GObjectDeleter>;

    GdkRGBA to_rgba(const shell::Color& color)
    {
        return GdkRGBA { color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0 };
    }

    void set_icon(GtkWindow* window, const shell::Image& image)
    {
        if (auto* pixbuf = pixbuf_of(image)) {
            gtk_window_set_icon(window, pixbuf);
            g_object_unref(pixbuf);
        }
    }

}

class GtkShellWindow final : public shell::NativeWindow {
public:
    GtkShellWindow(std::shared_ptr<Backend::State> state, const shell::WindowConfig& config)
        : m_state(std::move(state))
        , m_label(config.label)
        , m_config(config)
    {
    }

    ~GtkShellWindow() override
    {
        forget();
        if (m_window) {
            g_signal_handlers_disconnect_by_data(m_window, this);
            if (m_view)
                g_signal_handlers_disconnect_by_data(m_view, this);
            if (m_content)
                g_signal_handlers_disconnect_by_data(m_content, this);
            gtk_widget_destroy(m_window);
        }
        if (m_content)
            g_object_unref(m_content);
    }

    Result<void> build()
    {
        auto* context = m_state->context_for_views();
        m_content = webkit_user_content_manager_new();
        auto* script = webkit_user_script_new(std::string(bridge_script()).c_str(),
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages(),
            nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        webkit_user_script_unref(script);
        g_signal_connect(
            m_content, "script-message-with-reply-received::tollenbrook", G_CALLBACK(on_message), this);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                m_content, kMessageHandler, nullptr))
            return base::error_message("the command bridge could not be registered");

        // Related views share one web process; any live window will do as the relation.
        WebKitWebView* related = nullptr;
        for (auto& [label, window] : m_state->windows)
            if (window->m_view) {
                related = window->m_view;
                break;
            }
        GtkWidget* view = nullptr;
        if (related)
            view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                m_state->settings, "user-content-manager", m_content, nullptr));
        else
            view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                m_state->settings, "user-content-manager", m_content, nullptr));
        m_view = WEBKIT_WEB_VIEW(view);

        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* window = GTK_WINDOW(m_window);
        gtk_window_set_title(window, m_config.title.c_str());
        gtk_window_set_default_size(
            window, static_cast<int>(m_config.width), static_cast<int>(m_config.height));
        gtk_window_set_resizable(window, m_config.resizable);
        gtk_window_set_decorated(window, m_config.decorations);
        gtk_window_set_keep_above(window, m_config.always_on_top);
        gtk_window_set_keep_below(window, m_config.always_on_bottom);
        gtk_window_set_skip_taskbar_hint(window, m_config.skip_taskbar);
        gtk_window_set_skip_pager_hint(window, m_config.skip_taskbar);
        gtk_window_set_accept_focus(window, m_config.focusable);
        gtk_window_set_focus_on_map(window, m_config.focus && m_config.focusable);
        gtk_window_set_deletable(window, m_config.closable);
        if (m_config.icon)
            set_icon(window, *m_config.icon);
        if (m_config.center)
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        if (m_config.position)
            gtk_window_move(window, m_config.position->x, m_config.position->y);
        if (m_config.visible_on_all_workspaces)
            gtk_window_stick(window);
        if (m_config.min_size || m_config.max_size)
            apply_geometry(m_config.min_size);
        if (m_config.transparent) {
            // An ARGB visual lets the compositor show what is behind wherever the page draws nothing.
            if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window))) {
                gtk_widget_set_visual(m_window, visual);
                gtk_widget_set_app_paintable(m_window, true);
            }
            auto clear = to_rgba(shell::Color { 0, 0, 0, 0 });
            webkit_web_view_set_background_color(m_view, &clear);
        }
        if (m_config.background_color)
            background(*m_config.background_color);

        gtk_container_add(GTK_CONTAINER(m_window), view);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
        g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
        g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
        g_signal_connect(m_window, "realize", G_CALLBACK(on_realize), this);
        g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
        gtk_widget_show(view);
        gtk_widget_realize(m_window);
        if (m_config.maximized)
            gtk_window_maximize(window);
        if (m_config.fullscreen)
            gtk_window_fullscreen(window);
        m_state->windows[m_label] = this;

        webkit_web_view_load_uri(m_view, page_url(m_config.url).c_str());
        if (m_config.visible)
            gtk_widget_show(m_window);
        return {};
    }

    Result<void> show() override
    {
        return with_window([&](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    }
    Result<void> hide() override
    {
        return with_window([&](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
    }
    Result<void> set_focus() override
    {
        return with_window([&](GtkWindow* w) { gtk_window_present(w); });
    }
    Result<void> minimize() override
    {
        return with_window([&](GtkWindow* w) { gtk_window_iconify(w); });
    }
    Result<void> unminimize() override
    {
        return with_window([&](GtkWindow* w) { gtk_window_deiconify(w); });
    }
    Result<void> destroy() override
    {
        return with_window([&](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
    }
    Result<void> center() override
    {
        return with_window([&](GtkWindow* w) {
            auto* monitor = monitor_of();
            if (!monitor)
                return;
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            // A size asked for just now is not the window's yet: it is the one to centre. Where no
            // window manager fits the window to the screen, it must fit in the work area itself.
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            if (m_pending_size) {
                width = m_pending_size->first;
                height = m_pending_size->second;
            }
            if (width > area.width || height > area.height) {
                width = std::min(width, area.width);
                height = std::min(height, area.height);
                resize(w, width, height);
            }
            gtk_window_move(w, area.x + std::max(0, (area.width - width) / 2),
                area.y + std::max(0, (area.height - height) / 2));
        });
    }
    Result<void> set_size(shell::PhysicalSize size) override
    {
        return with_window([&](GtkWindow* w) {
            int scale = std::max(1, gtk_widget_get_scale_factor(m_window));
            resize(w, std::max(1, static_cast<int>(size.width) / scale),
                std::max(1, static_cast<int>(size.height) / scale));
        });
    }
    Result<void> set_logical_size(shell::LogicalSize size) override
    {
        return with_window([&](GtkWindow* w) {
            resize(w, std::max(1, static_cast<int>(size.width)), std::max(1, static_cast<int>(size.height)));
        });
    }
    Result<void> set_min_size(std::optional<shell::LogicalSize> size) override
    {
        return with_window([&](GtkWindow*) {
            m_config.min_size = size;
            apply_geometry(size);
        });
    }
    Result<void> set_position(shell::PhysicalPosition position) override
    {
        return with_window([&](GtkWindow* w) {
            int scale = std::max(1, gtk_widget_get_scale_factor(m_window));
            gtk_window_move(w, position.x / scale, position.y / scale);
        });
    }
    Result<void> set_always_on_top(bool on) override
    {
        return with_window([&](GtkWindow* w) { gtk_window_set_keep_above(w, on); });
    }
    Result<void> set_ignore_cursor_events(bool ignore) override
    {
        return with_window([&](GtkWindow*) {
            m_ignore_cursor = ignore;
            apply_input_shape();
        });
    }
    Result<void> set_focusable(bool focusable) override
    {
        return with_window([&](GtkWindow* w) {
            gtk_window_set_accept_focus(w, focusable);
            gtk_window_set_focus_on_map(w, focusable);
        });
    }
    Result<void> set_background_color(std::optional<shell::Color> color) override
    {
        return with_window([&](GtkWindow*) {
            if (color)
                background(*color);
        });
    }
    Result<void> set_webview_background_color(std::optional<shell::Color> color) override
    {
        return with_window([&](GtkWindow*) {
            auto rgba = to_rgba(color.value_or(shell::Color { 255, 255, 255, 255 }));
            webkit_web_view_set_background_color(m_view, &rgba);
        });
    }
    Result<void> request_user_attention(bool on) override
    {
        return with_window([&](GtkWindow* w) { gtk_window_set_urgency_hint(w, on); });
    }
    Result<void> start_dragging() override
    {
        if (!m_window)
            return gone();
        auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_window));
        auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return base::error_message("no pointer to drag the window with");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        guint32 time = gtk_get_current_event_time();
        gtk_window_begin_move_drag(GTK_WINDOW(m_window), 1, x, y, time);
        return {};
    }

    Result<bool> is_visible() override
    {
        if (!m_window)
            return gone();
        return static_cast<bool>(gtk_widget_get_visible(m_window));
    }
    Result<bool> is_focused() override
    {
        if (!m_window)
            return gone();
        return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(m_window)));
    }
    Result<bool> is_minimized() override
    {
        if (!m_window)
            return gone();
        auto* gdk = gtk_widget_get_window(m_window);
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    Result<shell::PhysicalSize> inner_size() override
    {
        if (!m_window)
            return gone();
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        return scaled_size(width, height);
    }
    Result<shell::PhysicalSize> outer_size() override
    {
        if (!m_window)
            return gone();
        auto* gdk = gtk_widget_get_window(m_window);
        if (!gdk)
            return inner_size();
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return scaled_size(frame.width, frame.height);
    }
    Result<shell::PhysicalPosition> outer_position() override
    {
        if (!m_window)
            return gone();
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
        return scaled_position(x, y);
    }
    Result<shell::PhysicalPosition> inner_position() override
    {
        if (!m_window)
            return gone();
        auto* gdk = gtk_widget_get_window(m_window);
        if (!gdk)
            return outer_position();
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        return scaled_position(x, y);
    }
    Result<double> scale_factor() override
    {
        if (!m_window)
            return gone();
        return static_cast<double>(gtk_widget_get_scale_factor(m_window));
    }
    Result<std::optional<shell::Monitor>> current_monitor() override
    {
        if (!m_window)
            return gone();
        auto* monitor = monitor_of();
        if (!monitor)
            return std::optional<shell::Monitor> {};
        return std::optional<shell::Monitor> { describe_monitor(monitor) };
    }
    Result<shell::NativeHandle> native_handle() override
    {
        if (!m_window)
            return gone();
        auto* gdk = gtk_widget_get_window(m_window);
        if (!gdk || !GDK_IS_X11_WINDOW(gdk))
            return base::error_message("the window has no X11 window");
        return shell::NativeHandle { shell::NativeHandle::Kind::x11, GDK_WINDOW_XID(gdk) };
    }

    void deliver_event(const std::string& event, const std::string& payload_json) override
    {
        if (!m_view || !page_of_app())
            return;
#ifdef TOLLENBROOK_TEST_HOOKS
        if (m_state->recording_deliveries)
            m_state->delivered[m_label].push_back({ event, payload_json });
#endif
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
        std::string body(dispatch_call());
        webkit_web_view_call_async_javascript_function(m_view, body.c_str(), -1,
            g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // Test side.
    WebKitWebView* view() const { return m_view; }
    GtkWidget* widget() const { return m_window; }

private:
    static const char* const* app_pages()
    {
        static const std::string pattern = std::string(shell::kAppOrigin) + "/*";
        static const char* const list[] = { pattern.c_str(), nullptr };
        return list;
    }

    template <typename F> Result<void> with_window(F&& action)
    {
        if (!m_window)
            return gone();
        action(GTK_WINDOW(m_window));
        return {};
    }

    // A new window of the same label may have taken the entry meanwhile.
    void forget()
    {
        auto found = m_state->windows.find(m_label);
        if (found != m_state->windows.end() && found->second == this)
            m_state->windows.erase(found);
    }

    std::unexpected<std::string> gone() const
    {
        return base::error_message("window " + m_label + " is destroyed");
    }

    bool page_of_app() const
    {
        const char* uri = webkit_web_view_get_uri(m_view);
        return uri && origin_of(uri) == shell::kAppOrigin;
    }

    GdkMonitor* monitor_of() const
    {
        auto* display = gtk_widget_get_display(m_window);
        if (auto* gdk = gtk_widget_get_window(m_window))
            return gdk_display_get_monitor_at_window(display, gdk);
        return gdk_display_get_primary_monitor(display);
    }

    shell::PhysicalSize scaled_size(int width, int height) const
    {
        auto scale = static_cast<std::uint32_t>(std::max(1, gtk_widget_get_scale_factor(m_window)));
        return { static_cast<std::uint32_t>(std::max(0, width)) * scale,
            static_cast<std::uint32_t>(std::max(0, height)) * scale };
    }
    shell::PhysicalPosition scaled_position(int x, int y) const
    {
        int scale = std::max(1, gtk_widget_get_scale_factor(m_window));
        return { x * scale, y * scale };
    }

    void apply_geometry(std::optional<shell::LogicalSize> min)
    {
        GdkGeometry geometry {};
        int hints = 0;
        if (min) {
            geometry.min_width = static_cast<int>(min->width);
            geometry.min_height = static_cast<int>(min->height);
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (m_config.max_size) {
            geometry.max_width = static_cast<int>(m_config.max_size->width);
            geometry.max_height = static_cast<int>(m_config.max_size->height);
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(
            GTK_WINDOW(m_window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }

    void background(const shell::Color& color)
    {
        // The window's own colour shows before the page paints, and around it while it resizes.
        auto* provider = gtk_css_provider_new();
        char css[128];
        std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", color.red,
            color.green, color.blue, color.alpha / 255.0);
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(m_window), GTK_STYLE_PROVIDER(provider),
            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
        if (color.alpha == 255 || m_config.transparent) {
            auto rgba = to_rgba(color);
            webkit_web_view_set_background_color(m_view, &rgba);
        }
    }

    void apply_input_shape()
    {
        auto* gdk = gtk_widget_get_window(m_window);
        if (!gdk)
            return;
        if (m_ignore_cursor) {
            // An empty input shape sends every click to the window below.
            cairo_region_t* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
            cairo_region_destroy(empty);
        } else {
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
    }

    static void on_realize(GtkWidget*, gpointer data)
    {
        static_cast<GtkShellWindow*>(data)->apply_input_shape();
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<GtkShellWindow*>(data);
        auto host = self->m_state->locked_host();
        bool proceed = !host || host->close_requested(self->m_label);
        return proceed ? FALSE : TRUE; // FALSE lets GTK destroy the window
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* self = static_cast<GtkShellWindow*>(data);
        self->m_window = nullptr;
        self->m_view = nullptr;
        self->forget();
        // The host may free this object from here on, but only later, off this stack.
        if (auto host = self->m_state->locked_host())
            host->window_destroyed(std::string(self->m_label));
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (auto host = self->m_state->locked_host())
            host->window_focused(self->m_label, true);
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (auto host = self->m_state->locked_host())
            host->window_focused(self->m_label, false);
        return FALSE;
    }

    static gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        [[maybe_unused]] auto* self = static_cast<GtkShellWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        std::string target = uri ? uri : "";
#ifdef TOLLENBROOK_TEST_HOOKS
        auto& allowed_once = self->m_state->foreign_load_allowed;
        if (!allowed_once.empty() && origin_of(target) == origin_of(allowed_once)) {
            allowed_once.clear();
            webkit_policy_decision_use(decision);
            return TRUE;
        }
#endif
        if (navigation_allowed(target))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (event != WEBKIT_LOAD_COMMITTED)
            return;
        if (auto host = self->m_state->locked_host())
            host->page_loaded(self->m_label);
    }

    static void on_message(
        WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data);

    std::shared_ptr<Backend::State> m_state;
    std::string m_label;
    shell::WindowConfig m_config;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    bool m_ignore_cursor = false;
    // The size last asked for, until the window has it (gtk_window_get_size answers the old one).
    std::optional<std::pair<int, int>> m_pending_size;

    void resize(GtkWindow* w, int width, int height)
    {
        m_pending_size = std::pair { width, height };
        gtk_window_resize(w, width, height);
    }

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data)
    {
        auto* self = static_cast<GtkShellWindow*>(data);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        if (self->m_pending_size && *self->m_pending_size == std::pair { width, height })
            self->m_pending_size.reset();
        return FALSE;
    }
};

namespace {

    // One reply channel, alive until it is answered. Answers are made in a JavaScript context of the
    // back end's own: the message's context belongs to WebKit and ends with the signal.
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        ~PendingReply() { webkit_script_message_reply_unref(reply); }
    };

    JSCContext* reply_context()
    {
        static JSCContext* context = jsc_context_new();
        return context;
    }

    std::string property_text(JSCValue* object, const char* name)
    {
        Owned<JSCValue> value(jsc_value_object_get_property(object, name));
        if (!value || !jsc_value_is_string(value.get()))
            return {};
        char* text = jsc_value_to_string(value.get());
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }

}

void GtkShellWindow::on_message(
    WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* self = static_cast<GtkShellWindow*>(data);
    auto pending = std::make_shared<PendingReply>(PendingReply { webkit_script_message_reply_ref(reply) });
    auto reject = [&](const std::string& text) {
        webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
    };
    auto host = self->m_state->locked_host();
    if (!host || !self->m_view) {
        reject("the shell is gone");
        return;
    }
    if (!jsc_value_is_object(message)) {
        reject("a bridge message must be an object");
        return;
    }
    shell::InvokeRequest request;
    request.command = property_text(message, "command");
    request.window_label = self->m_label;
    // The origin comes from the view's own URI, never from what the page says about itself.
    const char* uri = webkit_web_view_get_uri(self->m_view);
    request.origin = uri ? origin_of(uri) : "null";

    // Messages travel as plain values (typed arrays arrive as ordinary objects), so a binary
    // body comes as base64 text under "bytes" and a JSON body as text under "payload".
    Owned<JSCValue> bytes(jsc_value_object_get_property(message, "bytes"));
    if (bytes && jsc_value_is_string(bytes.get())) {
        char* text = jsc_value_to_string(bytes.get());
        gsize length = 0;
        guchar* decoded = g_base64_decode(text ? text : "", &length);
        g_free(text);
        request.payload = std::vector<std::uint8_t>(decoded, decoded + length);
        g_free(decoded);
    } else {
        auto text = property_text(message, "payload");
        // The project's strict reader, so a page cannot exhaust the stack with deep nesting.
        auto parsed = base::json::parse(text.empty() ? "{}" : text);
        if (!parsed) {
            reject("the command's arguments are not JSON");
            return;
        }
        request.payload = std::move(*parsed);
    }
    // Any frame of the page can reach the handler; only the top frame's bridge knows the key.
    // Pages of other origins are refused by the shell with its own text.
    if (request.origin == shell::kAppOrigin && property_text(message, "key") != bridge_key()) {
        reject("Command " + request.command + " not allowed from a frame without the bridge");
        return;
    }
    request.reply = [pending](const Result<shell::RawJson>& answer) {
        if (answer) {
            Owned<JSCValue> value(jsc_value_new_string(reply_context(), answer->text.c_str()));
            webkit_script_message_reply_return_value(pending->reply, value.get());
        } else {
            webkit_script_message_reply_return_error_message(pending->reply, answer.error().c_str());
        }
    };
    host->invoke(std::move(request));
}

Result<std::unique_ptr<shell::NativeWindow>> open_window(
    std::shared_ptr<Backend::State> state, const shell::WindowConfig& config)
{
    auto window = std::make_unique<GtkShellWindow>(std::move(state), config);
    TRY(window->build());
    return std::unique_ptr<shell::NativeWindow>(std::move(window));
}

WebKitWebView* view_of(const GtkShellWindow& window) { return window.view(); }

}
