#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fixture.h"
#include "x_facts.h"

namespace {

using shell_gtk_test::read_facts;
using shell_gtk_test::XWindowFacts;

bool has(const std::vector<std::string>& list, const char* item)
{
    return std::ranges::find(list, item) != list.end();
}

TEST(Window, DefinitionsAndOverlayStatesReachTheXServer)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    XWindowFacts main_facts, main_calm, overlay_facts, overlay_interactive;
    shell::PhysicalSize main_size;
    bool overlay_visible_before_show = true;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        auto main = app.create_window(*app.context().window_config("main"));
        if (!main)
            return std::unexpected(main.error());
        auto overlay = app.create_window(*app.context().window_config("overlay"));
        if (!overlay)
            return std::unexpected(overlay.error());
        overlay_visible_before_show = overlay->is_visible().value_or(true);
        // The overlay's click-through, non-activating layer, as the program makes it.
        for (auto step : { overlay->set_background_color(shell::Color { 0, 0, 0, 0 }),
                 overlay->set_webview_background_color(shell::Color { 0, 0, 0, 0 }),
                 overlay->set_ignore_cursor_events(true), overlay->set_focusable(false), overlay->show(),
                 main->request_user_attention(true) })
            if (!step)
                return step;
        auto main_id = main->native_handle();
        auto overlay_id = overlay->native_handle();
        if (!main_id || !overlay_id)
            return base::error_message("no native handle");
        EXPECT_EQ(main_id->kind, shell::NativeHandle::Kind::x11);
        main_size = main->inner_size().value_or(shell::PhysicalSize {});
        main_facts = read_facts(main_id->value);
        overlay_facts = read_facts(overlay_id->value);

        (void)main->request_user_attention(false);
        (void)overlay->set_ignore_cursor_events(false);
        (void)overlay->set_focusable(true);
        main_calm = read_facts(main_id->value);
        overlay_interactive = read_facts(overlay_id->value);
        return app.exit(0);
    };
    auto code
        = shell_gtk_test::run_shell(backend, { { "/index.html", "<!doctype html><title>w</title>" } }, setup);
    ASSERT_TRUE(code.has_value()) << code.error();

    EXPECT_EQ(main_size, (shell::PhysicalSize { 1540, 960 }));
    EXPECT_EQ(main_facts.depth, 24);
    EXPECT_EQ(main_facts.min_width, 980);
    EXPECT_EQ(main_facts.min_height, 640);
    EXPECT_TRUE(main_facts.urgent);
    EXPECT_FALSE(main_calm.urgent);
    EXPECT_TRUE(main_facts.accepts_input);
    EXPECT_FALSE(main_facts.undecorated);
    EXPECT_FALSE(has(main_facts.states, "_NET_WM_STATE_ABOVE"));

    EXPECT_FALSE(overlay_visible_before_show);
    EXPECT_EQ(overlay_facts.depth, 32) << "a transparent window needs an ARGB visual";
    EXPECT_EQ(overlay_facts.input_rectangles, 0) << "an empty input shape lets clicks through";
    EXPECT_FALSE(overlay_facts.accepts_input);
    EXPECT_TRUE(overlay_facts.undecorated);
    EXPECT_TRUE(has(overlay_facts.states, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has(overlay_facts.states, "_NET_WM_STATE_SKIP_TASKBAR"));

    EXPECT_GT(overlay_interactive.input_rectangles, 0);
    EXPECT_TRUE(overlay_interactive.accepts_input);
}

// Every window shows the application's default icon, unless its definition brings its own.
TEST(Window, EveryWindowShowsTheApplicationIcon)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    auto solid = [](std::uint32_t size, std::uint8_t red) {
        shell::Image image;
        image.width = image.height = size;
        for (std::uint32_t i = 0; i < size * size; ++i)
            image.rgba.insert(image.rgba.end(), { red, 0x20, 0x30, 0xff });
        return image;
    };
    XWindowFacts main_facts, overlay_facts, own_facts;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        auto own = *app.context().window_config("tactical");
        own.icon = solid(16, 0x99);
        std::vector<XWindowFacts*> facts { &main_facts, &overlay_facts, &own_facts };
        std::vector<shell::WindowConfig> configs { *app.context().window_config("main"),
            *app.context().window_config("overlay"), own };
        for (std::size_t i = 0; i < configs.size(); ++i) {
            auto window = app.create_window(configs[i]);
            if (!window)
                return std::unexpected(window.error());
            *facts[i] = read_facts(window->native_handle().value().value);
        }
        return app.exit(0);
    };
    auto code = shell_gtk_test::run_shell(backend, { { "/index.html", "<!doctype html>" } }, setup, {}, {},
        [&](shell::AppContext& context) { context.default_icon = solid(32, 0x10); });
    ASSERT_TRUE(code.has_value()) << code.error();
    for (auto* facts : { &main_facts, &overlay_facts }) {
        EXPECT_EQ(facts->icon_width, 32);
        EXPECT_EQ(facts->icon_height, 32);
        ASSERT_EQ(facts->icon.size(), 32u * 32u);
        EXPECT_EQ(facts->icon[0], 0xff102030u);
    }
    EXPECT_EQ(own_facts.icon_width, 16);
    ASSERT_FALSE(own_facts.icon.empty());
    EXPECT_EQ(own_facts.icon[0], 0xff992030u);
}

TEST(Window, AFrameCloseIsAskedAndOnlyAnUnrefusedOneDestroysTheWindow)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    std::vector<std::string> events;
    bool scanner_stays = false;
    bool recreated = false;
    shell::Builder builder(
        shell_gtk_test::context_with({ { "/index.html", "<!doctype html><title>w</title>" } }), backend);
    builder.on_window_event([&](const shell::Window& window, shell::WindowEvent& event) {
        if (auto* close = std::get_if<shell::CloseRequested>(&event)) {
            events.push_back(window.label() + " close requested");
            if (window.label() == "scanner")
                close->prevent_close();
        }
        if (std::holds_alternative<shell::Destroyed>(event))
            events.push_back(window.label() + " destroyed");
    });
    builder.setup([&](const shell::AppHandle& app) -> Result<void> {
        shell_gtk_test::watchdog(app);
        for (const char* label : { "scanner", "scanner-tags" }) {
            auto window = app.create_window(*app.context().window_config(label));
            if (!window)
                return std::unexpected(window.error());
            (void)window->show();
            auto id = window->native_handle();
            if (!id)
                return std::unexpected(id.error());
            shell_gtk_test::send_delete_request(id->value);
        }
        shell_gtk_test::poll_until([&, app] {
            if (app.get_window("scanner-tags"))
                return false;
            scanner_stays = app.get_window("scanner").has_value();
            // A closed window comes back from its definition on its next use.
            recreated = app.create_window(*app.context().window_config("scanner-tags")).has_value();
            (void)app.exit(0);
            return true;
        });
        return {};
    });
    auto app = builder.build();
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_TRUE(app->run().has_value());
    EXPECT_TRUE(scanner_stays);
    EXPECT_TRUE(recreated);
    EXPECT_EQ(events,
        (std::vector<std::string> {
            "scanner close requested", "scanner-tags close requested", "scanner-tags destroyed" }));
}

}

namespace {

TEST(MessageBox, ShowsCaptionAndTextAndReturnsWhenClosed)
{
    ASSERT_NE(shell_gtk_test::display(), nullptr);
    ASSERT_TRUE(shell_gtk::display_available());
    std::string title, text;
    // Plays the user: reads the box and presses its OK button.
    using Seen = std::pair<std::string*, std::string*>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
            auto* seen = static_cast<Seen*>(data);
            GList* windows = gtk_window_list_toplevels();
            bool answered = false;
            for (GList* item = windows; item; item = item->next) {
                if (!GTK_IS_MESSAGE_DIALOG(item->data))
                    continue;
                auto* dialog = GTK_MESSAGE_DIALOG(item->data);
                *seen->first = gtk_window_get_title(GTK_WINDOW(dialog));
                gchar* body = nullptr;
                g_object_get(dialog, "text", &body, nullptr);
                *seen->second = body ? body : "";
                g_free(body);
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
                answered = true;
            }
            g_list_free(windows);
            return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        new Seen(&title, &text), [](gpointer data) { delete static_cast<Seen*>(data); });
    shell_gtk::standalone_message_boxes().show(
        { "Tollenbrook", "The interface could not be started.", shell::MessageBox::Icon::error });
    EXPECT_EQ(title, "Tollenbrook");
    EXPECT_EQ(text, "The interface could not be started.");
}

}
