#include "fixture.h"

namespace {

using shell_test::RunningApp;

TEST(Facilities, TrayRecordsItsIconAndDeliversEventsOnTheMainThread)
{
    RunningApp running;
    std::promise<std::pair<std::string, bool>> chosen;
    std::promise<bool> clicked;
    shell::TrayConfig config;
    config.id = "tollenbrook";
    config.tooltip = "Tollenbrook";
    config.menu = { { "show", "Open Tollenbrook" }, { "quit", "Quit" } };
    config.menu_on_left_click = false;
    config.on_menu = [&](const shell::MenuEvent& event) {
        chosen.set_value({ event.id, running.app().on_main_thread() });
    };
    config.on_icon = [&](const shell::TrayIconEvent& event) {
        clicked.set_value(
            event.button == shell::MouseButton::left && event.state == shell::ButtonState::released);
    };
    ASSERT_TRUE(running.app().tray().create(config).has_value());
    EXPECT_FALSE(running.app().tray().create(config).has_value());

    auto icons = running.backend().tray_driver().icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tooltip, "Tollenbrook");
    ASSERT_EQ(icons[0].menu.size(), 2u);
    EXPECT_EQ(icons[0].menu[0].text, "Open Tollenbrook");
    EXPECT_FALSE(icons[0].menu_on_left_click);
    EXPECT_FALSE(icons[0].has_icon);

    running.backend().tray_driver().choose("tollenbrook", "quit");
    EXPECT_EQ(chosen.get_future().get(), (std::pair<std::string, bool> { "quit", true }));
    running.backend().tray_driver().use("tollenbrook",
        { shell::TrayIconEvent::Kind::click, shell::MouseButton::left, shell::ButtonState::released });
    EXPECT_TRUE(clicked.get_future().get());
}

TEST(Facilities, GlobalShortcutsRegisterAndReachTheProgramsHandler)
{
    std::promise<std::pair<std::string, shell::ShortcutState>> pressed;
    RunningApp running([&](shell::Builder& builder) {
        builder.on_global_shortcut(
            [&](const shell::AppHandle& app, const std::string& shortcut, shell::ShortcutState state) {
                EXPECT_TRUE(app.on_main_thread());
                pressed.set_value({ shortcut, state });
            });
    });
    auto& shortcuts = running.app().global_shortcuts();
    auto& driver = running.backend().shortcut_driver();
    driver.mark_taken("Ctrl+Shift+F8");
    EXPECT_EQ(shortcuts.register_shortcut("Ctrl+Shift+F8").error(),
        "shortcut Ctrl+Shift+F8 is in use by another program");
    ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+F10").has_value());
    EXPECT_EQ(shortcuts.register_shortcut("Ctrl+Shift+F10").error(),
        "shortcut Ctrl+Shift+F10 is registered already");
    EXPECT_FALSE(shortcuts.register_shortcut("").has_value());
    EXPECT_TRUE(shortcuts.is_registered("Ctrl+Shift+F10"));

    // Presses of shortcuts that are not registered never arrive.
    driver.press("Ctrl+Shift+F8");
    driver.press("Ctrl+Shift+F10", shell::ShortcutState::released);
    auto [shortcut, state] = pressed.get_future().get();
    EXPECT_EQ(shortcut, "Ctrl+Shift+F10");
    EXPECT_EQ(state, shell::ShortcutState::released);
    ASSERT_TRUE(shortcuts.unregister_shortcut("Ctrl+Shift+F10").has_value());
    EXPECT_FALSE(shortcuts.is_registered("Ctrl+Shift+F10"));
}

TEST(Facilities, DialogsNotificationsAndMessageBoxesRecordWhatTheyAreAsked)
{
    RunningApp running;
    auto& dialogs = running.backend().dialog_driver();
    dialogs.answer_next(std::filesystem::path("/games/screenshots"));
    EXPECT_EQ(running.app().dialogs().pick_folder({ "Choose", std::nullopt }),
        std::filesystem::path("/games/screenshots"));
    // Unscripted: the user cancels.
    EXPECT_EQ(running.app().dialogs().pick_folder({ "Again", std::filesystem::path("/tmp") }), std::nullopt);
    ASSERT_EQ(dialogs.asked().size(), 2u);
    EXPECT_EQ(dialogs.asked()[1].start, std::filesystem::path("/tmp"));

    ASSERT_TRUE(running.app().notifications().notify({ "Price alert", "Graphics card", false }).has_value());
    running.backend().notification_driver().fail_with("no notification service");
    EXPECT_EQ(running.app().notifications().notify({ "x", "y", true }).error(), "no notification service");
    ASSERT_EQ(running.backend().notification_driver().sent().size(), 1u);
    EXPECT_EQ(running.backend().notification_driver().sent()[0].title, "Price alert");

    running.app().message_boxes().show(
        { "Tollenbrook", "Application files could not be verified.", shell::MessageBox::Icon::error });
    ASSERT_EQ(running.backend().message_box_driver().shown().size(), 1u);
    EXPECT_EQ(running.backend().message_box_driver().shown()[0].caption, "Tollenbrook");
}

TEST(Facilities, AppDataFoldersFollowTheXdgFolders)
{
    shell_test::TempHome home;
    RunningApp running;
    EXPECT_EQ(running.app().app_data_dir(), home.root() / "config" / "local.tollenbrook.desktop");
    EXPECT_EQ(running.app().app_local_data_dir(), home.root() / "data" / "local.tollenbrook.desktop");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(running.app().app_data_dir(), home.root() / ".config" / "local.tollenbrook.desktop");
}

}
