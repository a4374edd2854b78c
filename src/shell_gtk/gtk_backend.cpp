#include "shell_gtk/gtk_backend.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/json.h"
#include "base/kept_files.h"
#include "base/leftovers.h"
#include "shell_gtk/bridge.h"
#include "shell_gtk/gtk_facilities.h"
#include "shell_gtk/gtk_state.h"
#include "shell_gtk/gtk_window.h"

namespace shell_gtk {

namespace {

    const char* kNotOpen = "the display is not open";

}

bool display_available() { return shell::display_named() && gtk_init_check(nullptr, nullptr); }

// The shared web context ---------------------------------------------------------------------------

namespace {

    void serve_asset(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* state = static_cast<Backend::State*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        auto fail = [&](const char* text) {
            GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
            webkit_uri_scheme_request_finish_error(request, failure);
            g_error_free(failure);
        };
        if (!uri || origin_of(uri) != shell::kAppOrigin) {
            fail("not an application page");
            return;
        }
        auto host = state->locked_host();
        const auto* assets = host ? host->context().assets.get() : nullptr;
        std::string path
            = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
        if (path.empty())
            path = "/";
        auto asset = assets ? assets->get(path) : std::nullopt;
        if (!asset) {
            fail("not found");
            return;
        }
        auto size = asset->bytes.size();
        auto* bytes = g_bytes_new(asset->bytes.data(), size);
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", asset->media_type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (asset->media_type.starts_with("text/html"))
            soup_message_headers_append(
                headers, "Content-Security-Policy", host->context().content_security_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

}

WebKitWebContext* Backend::State::context_for_views()
{
    if (web_context)
        return web_context;
    WebKitWebsiteDataManager* data = nullptr;
    if (options.data_dir) {
        auto base = options.data_dir->string();
        auto cache = base::kept::web_view_data.in(*options.data_dir).string();
        data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER,
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Set before the first web process starts; WebKit may keep it on regardless.
    webkit_web_context_set_sandbox_enabled(web_context, options.sandbox);
    auto scheme = std::string(shell::kAppOrigin.substr(0, shell::kAppOrigin.find(':')));
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asset, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // Decided once, for every view: the policy of a process cannot change under its pages.
    settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
        options.hardware_acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, false);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, false);
    webkit_settings_set_allow_file_access_from_file_urls(settings, false);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, false);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, false);
    return web_context;
}

bool post_to_main(Backend::State& state, std::function<void()> task) { return state.post(std::move(task)); }
bool on_main_thread(Backend::State& state) { return state.on_main_thread(); }

// Backend -----------------------------------------------------------------------------------------

Backend::Backend(Options options)
    : m_state(std::make_shared<State>(std::move(options)))
{
}

Backend::~Backend()
{
    {
        std::lock_guard lock(m_state->queue_mutex);
        m_state->ended = true;
        m_state->queue.clear();
    }
    if (m_state->web_context)
        g_object_unref(m_state->web_context);
    if (m_state->settings)
        g_object_unref(m_state->settings);
}

namespace {

    // The web processes' sandbox writes what the desktop portal reads into the runtime folder
    // ("webkit-<pid>-<n>/bwrapinfo.json" below ".flatpak", and the session bus proxy's socket
    // below "webkitgtk") and removes it only on an orderly end of the toolkit. What an earlier
    // start left is tidied here: the folders of processes that are gone and the sockets nobody
    // listens on. This process's own folders go however it ends.
    void tidy_web_sandbox(const std::filesystem::path& runtime)
    {
        std::error_code failed;
        auto flatpak = runtime / ".flatpak";
        for (const auto& entry : std::filesystem::directory_iterator(flatpak, failed)) {
            auto name = entry.path().filename().string();
            if (!name.starts_with("webkit-"))
                continue;
            long pid = std::strtol(name.c_str() + 7, nullptr, 10);
            if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
                continue;
            std::error_code ignored;
            std::filesystem::remove(entry.path() / "bwrapinfo.json", ignored);
            std::filesystem::remove(entry.path(), ignored);
        }
        auto proxies = runtime / "webkitgtk";
        for (const auto& entry : std::filesystem::directory_iterator(proxies, failed)) {
            auto name = entry.path().filename().string();
            struct stat info { };
            if (!name.starts_with("bus-proxy-") || ::lstat(entry.path().c_str(), &info) != 0
                || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid())
                continue;
            int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            if (probe < 0 || entry.path().native().size() >= sizeof address.sun_path) {
                if (probe >= 0)
                    ::close(probe);
                continue;
            }
            std::strcpy(address.sun_path, entry.path().c_str());
            bool stale = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
                && errno == ECONNREFUSED;
            ::close(probe);
            if (stale)
                ::unlink(entry.path().c_str());
        }
        ::rmdir(proxies.c_str());
        ::rmdir(flatpak.c_str());
        // Held for the process's life: its end removes the folders.
        static auto* own = new base::Leftover(base::Leftover::matching(
            flatpak.string(), "webkit-" + std::to_string(::getpid()) + "-", "bwrapinfo.json"));
        static auto* proxy_folder = new base::Leftover({}, proxies.string());
        (void)own;
        (void)proxy_folder;
    }

}

Result<void> Backend::open()
{
    if (m_state->opened)
        return {};
    if (!display_available())
        return base::error_message("no display to open windows on");
    // The toolkit ends the process at once when the X server goes away (a log-out, a crash of
    // the server), past every exit handler: the program's files in the runtime folder would stay.
    // The end here is as abrupt, but removes them first.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        XSetIOErrorHandler(+[](Display*) -> int {
            static std::atomic<bool> ending { false };
            if (!ending.exchange(true)) {
                std::fprintf(stderr, "shell: the connection to the X server is lost; the program ends\n");
                std::quick_exit(1);
            }
            for (;;)
                ::pause();
        });
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        tidy_web_sandbox(runtime);
    m_state->opened = true;
    return {};
}

void Backend::attach(std::weak_ptr<shell::BackendHost> host) { m_state->host = std::move(host); }

void Backend::run(std::function<void()> ready)
{
    if (!m_state->opened && !open()) {
        std::fprintf(stderr, "shell: %s\n", "no display to open windows on");
        return;
    }
    {
        std::lock_guard lock(m_state->queue_mutex);
        if (m_state->ended)
            return;
    }
    struct Start {
        State* state;
        std::function<void()> ready;
    } start { m_state.get(), std::move(ready) };
    // `ready` runs first; tasks posted before the loop started follow it, in order.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* start = static_cast<Start*>(data);
            {
                std::lock_guard lock(start->state->queue_mutex);
                start->state->running = true;
                start->state->main_thread = std::this_thread::get_id();
            }
            if (start->ready)
                start->ready();
            std::lock_guard lock(start->state->queue_mutex);
            if (!start->state->ended && !start->state->queue.empty() && !start->state->drain_scheduled) {
                start->state->drain_scheduled = true;
                g_idle_add_full(G_PRIORITY_DEFAULT, State::drain, start->state, nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        &start, nullptr);
    gtk_main();
    std::lock_guard lock(m_state->queue_mutex);
    m_state->running = false;
    m_state->ended = true;
    m_state->queue.clear();
}

bool Backend::post(std::function<void()> task) { return m_state->post(std::move(task)); }

void Backend::quit()
{
    bool was_running = false;
    {
        std::lock_guard lock(m_state->queue_mutex);
        was_running = m_state->running && !m_state->ended;
        m_state->ended = true;
        m_state->queue.clear();
    }
    if (was_running)
        gtk_main_quit();
}

Result<std::unique_ptr<shell::NativeWindow>> Backend::create_window(const shell::WindowConfig& config)
{
    if (!m_state->opened)
        return base::error_message(kNotOpen);
    if (m_state->windows.contains(config.label))
        return base::error_message("a window with the label `" + config.label + "` already exists");
    return open_window(m_state, config);
}

shell::Monitor describe_monitor(GdkMonitor* monitor)
{
    shell::Monitor out;
    const char* model = gdk_monitor_get_model(monitor);
    out.name = model ? model : "";
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    out.position = { area.x * scale, area.y * scale };
    out.size
        = { static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale) };
    gdk_monitor_get_workarea(monitor, &area);
    out.work_area_position = { area.x * scale, area.y * scale };
    out.work_area_size
        = { static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale) };
    out.scale_factor = scale;
    return out;
}

std::vector<shell::Monitor> Backend::monitors()
{
    std::vector<shell::Monitor> out;
    if (!m_state->opened)
        return out;
    auto* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        out.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    return out;
}

std::optional<shell::Monitor> Backend::primary_monitor()
{
    if (!m_state->opened)
        return std::nullopt;
    auto* display = gdk_display_get_default();
    auto* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    return describe_monitor(monitor);
}

shell::TrayFacility& Backend::tray() { return m_state->tray; }
shell::GlobalShortcutFacility& Backend::global_shortcuts() { return m_state->shortcuts; }
shell::DialogFacility& Backend::dialogs() { return m_state->dialogs; }
shell::NotificationFacility& Backend::notifications() { return m_state->notifications; }
shell::MessageBoxFacility& Backend::message_boxes() { return standalone_message_boxes(); }

bool Backend::tray_exported() const { return m_state->tray.exported(); }

namespace {

    GtkShellWindow* find_window(const Backend::State& state, std::string_view label)
    {
        auto found = state.windows.find(label);
        return found == state.windows.end() ? nullptr : found->second;
    }

}

void Backend::snapshot_png(std::string_view label, std::function<void(Result<std::string>)> done)
{
    auto* window = find_window(*m_state, label);
    if (!window || !view_of(*window)) {
        done(base::error_message("window " + std::string(label) + " not found"));
        return;
    }
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_get_snapshot(
        view_of(*window), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<std::string>)>> done(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* failure = nullptr;
            cairo_surface_t* surface
                = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &failure);
            if (!surface) {
                std::string text = failure ? failure->message : "no snapshot";
                if (failure)
                    g_error_free(failure);
                (*done)(base::error_message(text));
                return;
            }
            std::string png;
            cairo_surface_write_to_png_stream(
                surface,
                [](void* closure, const unsigned char* bytes, unsigned int length) {
                    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
                    return CAIRO_STATUS_SUCCESS;
                },
                &png);
            cairo_surface_destroy(surface);
            (*done)(std::move(png));
        },
        callback);
}

Result<std::string> Backend::page_title(std::string_view label) const
{
    auto* window = find_window(*m_state, label);
    if (!window || !view_of(*window))
        return base::error_message("window " + std::string(label) + " not found");
    const char* title = webkit_web_view_get_title(view_of(*window));
    return std::string(title ? title : "");
}

#ifdef TOLLENBROOK_TEST_HOOKS
void Backend::invoke_as_page(std::string_view label, const std::string& command, shell::InvokePayload payload,
    std::function<void(Result<shell::RawJson>)> reply)
{
    auto host = m_state->locked_host();
    if (!host) {
        reply(base::error_message("the shell is gone"));
        return;
    }
    shell::InvokeRequest request;
    request.command = command;
    request.payload = std::move(payload);
    request.window_label = std::string(label);
    request.origin = std::string(shell::kAppOrigin);
    request.reply = std::move(reply);
    host->invoke(std::move(request));
}

void Backend::record_deliveries() { m_state->recording_deliveries = true; }

std::vector<shell::Event> Backend::take_delivered(std::string_view label)
{
    std::vector<shell::Event> events;
    if (auto found = m_state->delivered.find(label); found != m_state->delivered.end())
        events.swap(found->second);
    return events;
}

Result<void> Backend::load_foreign_html(
    std::string_view label, const std::string& html, const std::string& base_uri)
{
    auto* window = find_window(*m_state, label);
    if (!window || !view_of(*window))
        return base::error_message("window " + std::string(label) + " not found");
    m_state->foreign_load_allowed = base_uri;
    webkit_web_view_load_html(view_of(*window), html.c_str(), base_uri.c_str());
    return {};
}
#endif

}
