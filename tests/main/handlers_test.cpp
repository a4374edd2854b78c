#include "main/handlers.h"
#include "main/setup.h"

#include "shell/fixture.h"

#include <gtest/gtest.h>

namespace {

using shell_test::RunningApp;
using shell_test::TempHome;

TEST(MainWindowSize, NinetySevenPercentOfTheWorkAreaCapsTheDefinition)
{
    struct Case {
        double width, height, scale;
        main::MainWindowSize expected;
    };
    const Case cases[] = {
        { 1920, 1040, 1.0, { 980, 640, 1862.4, 1008.8 } },
        { 2560, 1400, 1.0, { 980, 640, 2132, 1326 } },
        { 1366, 728, 1.25, { 980, 564.928, 1060.016, 564.928 } },
    };
    for (const auto& row : cases) {
        auto size = main::main_window_size(row.width, row.height, row.scale);
        EXPECT_NEAR(size.min_width, row.expected.min_width, 1e-9) << row.width;
        EXPECT_NEAR(size.min_height, row.expected.min_height, 1e-9) << row.width;
        EXPECT_NEAR(size.width, row.expected.width, 1e-9) << row.width;
        EXPECT_NEAR(size.height, row.expected.height, 1e-9) << row.width;
    }
}

struct Handlers : ::testing::Test {
    TempHome home;
    RunningApp running { [](shell::Builder& builder) { builder.on_window_event(main::window_event); },
        [](const shell::AppHandle& app) {
            (void)app.create_window(*app.context().window_config("main"));
            ASSERT_TRUE(main::tray(app).has_value());
        } };

    shell_headless::WindowState main_window()
    {
        running.drain();
        return running.backend().window_state("main").value();
    }
    void use_icon(shell::TrayIconEvent::Kind kind, shell::MouseButton button, shell::ButtonState state)
    {
        running.backend().tray_driver().use("tollenbrook", { kind, button, state });
        running.drain();
    }
};

TEST_F(Handlers, TheTrayHasItsTwoItemsAndNoMenuOnLeftClick)
{
    auto icons = running.backend().tray_driver().icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].id, "tollenbrook");
    EXPECT_EQ(icons[0].tooltip, "Tollenbrook");
    EXPECT_FALSE(icons[0].menu_on_left_click);
    ASSERT_EQ(icons[0].menu.size(), 2u);
    EXPECT_EQ(icons[0].menu[0].id, "show");
    EXPECT_EQ(icons[0].menu[0].text, "Open Tollenbrook");
    EXPECT_EQ(icons[0].menu[1].id, "quit");
    EXPECT_EQ(icons[0].menu[1].text, "Quit");
}

TEST_F(Handlers, OnlyAReleasedLeftClickOrShowBringsTheMainWindowBack)
{
    auto window = running.app().get_window("main").value();
    ASSERT_TRUE(window.hide().has_value());
    ASSERT_TRUE(window.minimize().has_value());
    using Kind = shell::TrayIconEvent::Kind;
    use_icon(Kind::click, shell::MouseButton::left, shell::ButtonState::pressed);
    use_icon(Kind::click, shell::MouseButton::right, shell::ButtonState::released);
    use_icon(Kind::double_click, shell::MouseButton::left, shell::ButtonState::released);
    use_icon(Kind::enter, shell::MouseButton::left, shell::ButtonState::released);
    EXPECT_FALSE(main_window().visible);

    use_icon(Kind::click, shell::MouseButton::left, shell::ButtonState::released);
    auto shown = main_window();
    EXPECT_TRUE(shown.visible);
    EXPECT_FALSE(shown.minimized);
    EXPECT_TRUE(shown.focused);

    ASSERT_TRUE(window.hide().has_value());
    running.backend().tray_driver().choose("tollenbrook", "show");
    EXPECT_TRUE(main_window().visible);
    running.backend().tray_driver().choose("tollenbrook", "other");
    running.drain();
    EXPECT_EQ(running.exit_events(), 0);
}

TEST_F(Handlers, QuitEndsTheLoopWithStatusZero)
{
    running.backend().tray_driver().choose("tollenbrook", "quit");
    running.join();
    EXPECT_EQ(running.exit_events(), 1);
    EXPECT_EQ(running.stop().value(), 0);
}

TEST_F(Handlers, TheMainWindowRefusesItsFrameCloseAndEndsTheProgramWhenDestroyed)
{
    running.backend().user_close("main");
    running.drain();
    EXPECT_TRUE(running.app().get_window("main").has_value());
    ASSERT_TRUE(running.app().get_window("main")->destroy().has_value());
    running.join();
    EXPECT_EQ(running.stop().value(), 0);
}

TEST_F(Handlers, AttentionOnlyWhileUnfocusedAndFocusStopsIt)
{
    main::request_attention(running.app(), true);
    EXPECT_FALSE(main_window().attention) << "a focused main window never flashes";

    ASSERT_TRUE(running.app().create_window(*running.app().context().window_config("tactical")).has_value());
    running.backend().user_focus("tactical");
    running.drain();
    main::request_attention(running.app(), true);
    EXPECT_TRUE(main_window().attention);
    main::request_attention(running.app(), true);
    EXPECT_TRUE(main_window().attention);

    running.backend().user_focus("main");
    running.drain();
    EXPECT_FALSE(main_window().attention) << "gaining the focus stops the flashing";
}

TEST_F(Handlers, ASecondStartShowsAndFocusesTheMainWindow)
{
    auto window = running.app().get_window("main").value();
    ASSERT_TRUE(window.hide().has_value());
    ASSERT_TRUE(running.app()
                    .run_on_main_thread([app = running.app()] {
                        main::on_second_instance(app, { "tollenbrook", "--toast-activated" }, "/");
                    })
                    .has_value());
    auto shown = main_window();
    EXPECT_TRUE(shown.visible);
    EXPECT_TRUE(shown.focused);
}

}

namespace {

TEST(StopShortcut, TheFirstFreeCandidateThatRegistersElseNoShortcut)
{
    struct Case {
        const char* why;
        const char* capture;
        const char* pause;
        const char* taken; // held by another program
        const char* expected;
        const char* status;
    };
    const Case cases[] = {
        { "the first candidate", "PrintScreen", "F9", "", "Ctrl+Shift+F8", "status.ready" },
        { "the capture key has the first", "Ctrl+Shift+F8", "F9", "", "Ctrl+Shift+F10", "status.ready" },
        { "another program has the first", "PrintScreen", "F9", "Ctrl+Shift+F8", "Ctrl+Shift+F10",
            "status.ready" },
        { "capture and pause keys have both", "Ctrl+Shift+F8", "Ctrl+Shift+F10", "", "",
            "status.noShortcut" },
    };
    for (const auto& row : cases) {
        TempHome home;
        RunningApp running;
        if (*row.taken != '\0')
            running.backend().shortcut_driver().mark_taken(row.taken);
        engine::Engine state;
        state.settings.captureKey = row.capture;
        state.settings.pauseKey = row.pause;
        auto shared = engine::share(std::move(state));
        main::register_stop_shortcut(running.app(), shared);
        auto engine = shared->lock();
        ASSERT_TRUE(engine.has_value());
        EXPECT_EQ((*engine)->stop_shortcut, row.expected) << row.why;
        EXPECT_EQ((*engine)->status, row.status) << row.why;
        std::vector<std::string> registered;
        if (*row.expected != '\0')
            registered.push_back(row.expected);
        EXPECT_EQ(running.backend().shortcut_driver().registered(), registered) << row.why;
    }
}

// The client-control document reaches the pages as written: its keys in the document's own order.
TEST(ClientControlHost, TheEventCarriesTheDocumentTextUnchanged)
{
    TempHome home;
    RunningApp running({},
        [](const shell::AppHandle& app) { (void)app.create_window(*app.context().window_config("main")); });
    auto page = running.backend().page("main");
    ASSERT_TRUE(page->listen("client-control", [](const base::json::Value&) {}).has_value());
    const std::string document = R"({"revision":3,"features":{"squad":false},"announcement":null})";
    main::client_control_host(running.app()).emit("client-control", document);
    running.drain();
    auto received = page->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].payload_json, document);
}

// A close from the frame: refused for the card, pinned cards and the tactical map, taken for the
// overlay and the price tags (made again on their next use).
TEST(WindowEvent, CloseRequestsFollowTheWindowsLabel)
{
    TempHome home;
    RunningApp running([](shell::Builder& builder) { builder.on_window_event(main::window_event); },
        [](const shell::AppHandle& app) {
            for (const char* label : { "overlay", "tactical", "scanner", "scanner-tags" })
                (void)app.create_window(*app.context().window_config(label));
            auto pin = *app.context().window_config("scanner");
            pin.label = "scanner-pin-1";
            (void)app.create_window(pin);
        });
    for (const char* label : { "overlay", "tactical", "scanner", "scanner-tags", "scanner-pin-1" })
        running.backend().user_close(label);
    running.drain();
    std::vector<std::string> open;
    for (const auto& window : running.app().windows())
        open.push_back(window.label());
    std::ranges::sort(open);
    EXPECT_EQ(open, (std::vector<std::string> { "scanner", "scanner-pin-1", "tactical" }));
}

}
