#include <atomic>
#include <mutex>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "shell_gtk/status_notifier_watcher.h"
#include "x_facts.h"
#include "x_tray.h"

namespace {

using shell_gtk_test::FakeWatcher;

// One property of a StatusNotifier item ("<bus name>/<path>") as text, asked over a connection of
// its own; empty when it cannot be read.
std::string item_property(const std::string& item, const char* property)
{
    auto slash = item.find('/');
    if (slash == std::string::npos)
        return {};
    GVariant* answer = shell_gtk_test::call_on_bus(item.substr(0, slash), item.substr(slash),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
    std::string text;
    if (answer) {
        GVariant* value = nullptr;
        g_variant_get(answer, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(answer);
    }
    return text;
}

shell::TrayConfig tray_config()
{
    shell::TrayConfig config;
    config.id = "tollenbrook";
    config.tooltip = "Tollenbrook";
    config.menu = { { "show", "Open Tollenbrook", true }, { "quit", "Quit", true } };
    config.menu_on_left_click = false;
    shell::Image icon;
    icon.width = icon.height = 16;
    icon.rgba.assign(16 * 16 * 4, 0xc0);
    config.icon = icon;
    return config;
}

TEST(Tray, IsExportedWhenAStatusNotifierHostIsOnTheBus)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    std::vector<std::string> items;
    // The item's icon as a host finds it: a PNG named by the item's icon name in its theme path.
    // The item answers on the shell's loop, so it is asked from a thread of its own.
    std::thread asking;
    std::atomic<bool> asked = false;
    int icon_width = 0, icon_height = 0;
    std::vector<unsigned char> first_pixel;
    std::vector<bool> told;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        app.tray().on_reachable_changed([&](bool reachable) { told.push_back(reachable); });
        if (auto made = app.tray().create(tray_config()); !made)
            return made;
        // Reachable only once the watcher lists the item; the answer comes then.
        EXPECT_FALSE(app.tray().settled());
        EXPECT_FALSE(app.tray().reachable());
        EXPECT_FALSE(app.tray().create(tray_config()).has_value()) << "one icon per id";
        shell_gtk_test::poll_until([&, app] {
            if (items.empty()) {
                if (told.empty())
                    return false;
                EXPECT_EQ(told, std::vector<bool> { true });
                EXPECT_TRUE(app.tray().reachable());
                EXPECT_TRUE(backend->tray_exported());
                items = watcher.items();
                if (items.empty())
                    return false;
                asking = std::thread([&, item = items[0]] {
                    auto file = item_property(item, "IconThemePath") + "/" + item_property(item, "IconName")
                        + ".png";
                    if (auto* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
                        icon_width = gdk_pixbuf_get_width(pixbuf);
                        icon_height = gdk_pixbuf_get_height(pixbuf);
                        auto* pixels = gdk_pixbuf_get_pixels(pixbuf);
                        first_pixel.assign(pixels, pixels + gdk_pixbuf_get_n_channels(pixbuf));
                        g_object_unref(pixbuf);
                    }
                    asked = true;
                });
                return false;
            }
            if (!asked)
                return false;
            (void)app.exit(0);
            return true;
        });
        return {};
    };
    auto code = shell_gtk_test::run_shell(backend, { { "/index.html", "<!doctype html>" } }, setup);
    if (asking.joinable())
        asking.join();
    ASSERT_TRUE(code.has_value()) << code.error();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(icon_width, 16);
    EXPECT_EQ(icon_height, 16);
    EXPECT_EQ(first_pixel, (std::vector<unsigned char> { 0xc0, 0xc0, 0xc0, 0xc0 }));
}

TEST(Tray, IsNotReachableWithoutAHostOrASystemTray)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        if (auto made = app.tray().create(tray_config()); !made)
            return made;
        EXPECT_FALSE(backend->tray_exported());
        EXPECT_FALSE(app.tray().reachable()) << "no desktop shows the icon";
        return app.exit(0);
    };
    auto code = shell_gtk_test::run_shell(backend, { { "/index.html", "<!doctype html>" } }, setup);
    ASSERT_TRUE(code.has_value()) << code.error();
}

// The menu and the clicks of an icon that a system tray embeds, as the user gives them: a left
// click reports its press and release and opens no menu, a right click opens the two items in order.
TEST(Tray, ASystemTrayEmbedsTheIconWithItsMenuWhereNoHostIsRegistered)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    shell_gtk_test::XSystemTray tray;
    ASSERT_TRUE(tray.owned());
    std::vector<std::string> chosen;
    std::vector<std::string> clicks;
    int step = 0, waited = 0;
    const int x = shell_gtk_test::XSystemTray::kLeft + 16, y = shell_gtk_test::XSystemTray::kTop + 16;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        auto config = tray_config();
        config.on_menu = [&, app](const shell::MenuEvent& event) {
            chosen.push_back(event.id);
            if (event.id == "quit")
                (void)app.exit(0);
        };
        config.on_icon = [&](const shell::TrayIconEvent& event) {
            if (event.kind == shell::TrayIconEvent::Kind::click)
                clicks.push_back(std::string(event.button == shell::MouseButton::left ? "left " : "right ")
                    + (event.state == shell::ButtonState::pressed ? "pressed" : "released"));
        };
        if (auto made = app.tray().create(std::move(config)); !made)
            return made;
        EXPECT_FALSE(backend->tray_exported());
        EXPECT_TRUE(app.tray().reachable()) << "the system tray is there";
        shell_gtk_test::poll_until([&] {
            ++waited;
            switch (step) {
            case 0: // docked and embedded
                if (tray.icons().empty() || waited < 10)
                    return false;
                EXPECT_TRUE(shell_gtk_test::click_at(x, y, 1));
                break;
            case 1:
                if (clicks.size() < 2)
                    return false;
                EXPECT_FALSE(shell_gtk_test::popup_menu_shown()) << "a left click opens no menu";
                EXPECT_TRUE(shell_gtk_test::click_at(x, y, 3));
                break;
            case 2:
            case 4:
                if (!shell_gtk_test::popup_menu_shown())
                    return false;
                EXPECT_TRUE(shell_gtk_test::tap_key("Down"));
                if (step == 4) {
                    EXPECT_TRUE(shell_gtk_test::tap_key("Down"));
                }
                EXPECT_TRUE(shell_gtk_test::tap_key("Return"));
                break;
            case 3:
                if (chosen.empty())
                    return false;
                EXPECT_TRUE(shell_gtk_test::click_at(x, y, 3));
                break;
            default:
                return true;
            }
            ++step;
            return false;
        });
        return {};
    };
    auto code = shell_gtk_test::run_shell(backend, { { "/index.html", "<!doctype html>" } }, setup);
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(chosen, (std::vector<std::string> { "show", "quit" }));
    ASSERT_GE(clicks.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(clicks.begin(), clicks.begin() + 2),
        (std::vector<std::string> { "left pressed", "left released" }));
    EXPECT_EQ(tray.icons().size(), 1u) << "one icon, docked once";
}

// Trays that come and go while the program runs: each change is told, and the icon moves between
// the system tray and the StatusNotifier host.
TEST(Tray, FollowsTraysAndHostsThatComeAndGo)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    std::vector<bool> told;
    std::unique_ptr<shell_gtk_test::XSystemTray> tray;
    std::unique_ptr<FakeWatcher> watcher;
    int step = 0;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        app.tray().on_reachable_changed([&](bool reachable) { told.push_back(reachable); });
        if (auto made = app.tray().create(tray_config()); !made)
            return made;
        EXPECT_FALSE(app.tray().reachable());
        shell_gtk_test::poll_until([&, app] {
            switch (step) {
            case 0: // a system tray starts
                tray = std::make_unique<shell_gtk_test::XSystemTray>();
                break;
            case 1:
                if (told.size() < 1)
                    return false;
                EXPECT_TRUE(app.tray().reachable());
                tray.reset(); // the panel quits
                break;
            case 2:
                if (told.size() < 2)
                    return false;
                EXPECT_FALSE(app.tray().reachable());
                watcher = std::make_unique<FakeWatcher>(); // a StatusNotifier host starts
                break;
            case 3:
                if (told.size() < 3)
                    return false;
                EXPECT_TRUE(app.tray().reachable());
                EXPECT_TRUE(backend->tray_exported());
                watcher->set_host(false); // its host leaves; the watcher stays
                break;
            case 4:
                if (told.size() < 4)
                    return false;
                EXPECT_FALSE(app.tray().reachable());
                EXPECT_FALSE(backend->tray_exported());
                watcher->set_host(true);
                break;
            case 5:
                if (told.size() < 5)
                    return false;
                EXPECT_TRUE(backend->tray_exported());
                (void)app.exit(0);
                return true;
            }
            ++step;
            return false;
        });
        return {};
    };
    auto code = shell_gtk_test::run_shell(backend, { { "/index.html", "<!doctype html>" } }, setup);
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(told, (std::vector<bool> { true, false, true, false, true }));
}

}
