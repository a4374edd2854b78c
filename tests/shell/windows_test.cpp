#include "fixture.h"

namespace {

using shell_test::RunningApp;

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const shell::Window& window, const shell::WindowEvent& event)
    {
        std::string text = window.label() + ":";
        if (auto focus = std::get_if<shell::FocusChanged>(&event))
            text += focus->focused ? "focus" : "blur";
        else if (std::holds_alternative<shell::CloseRequested>(event))
            text += "close-requested";
        else
            text += "destroyed";
        std::lock_guard lock(mutex);
        events.push_back(text);
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

struct WindowsByLabel : ::testing::Test {
    Recorder recorder;
    RunningApp running { [this](shell::Builder& builder) {
        builder.on_window_event([this](const shell::Window& window, shell::WindowEvent& event) {
            recorder.add(window, event);
            // The program's close policy: "main" and "tactical" refuse a close request.
            if (auto close = std::get_if<shell::CloseRequested>(&event))
                if (window.label() == "main" || window.label() == "tactical")
                    close->prevent_close();
        });
    } };
    shell::Window create(const std::string& label)
    {
        return running.app().create_window(*running.app().context().window_config(label)).value();
    }
};

TEST_F(WindowsByLabel, CreatedFromTheirDefinitions)
{
    create("main");
    create("overlay");
    auto main = running.backend().window_state("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    EXPECT_EQ(main->size, (shell::PhysicalSize { 1540, 960 }));
    EXPECT_EQ(main->min_size, (shell::LogicalSize { 980, 640 }));
    // Centred in the work area of the primary monitor.
    EXPECT_EQ(main->position, (shell::PhysicalPosition { 190, 40 }));
    auto overlay = running.backend().window_state("overlay");
    EXPECT_FALSE(overlay->visible);
    EXPECT_FALSE(overlay->focused);
    EXPECT_FALSE(overlay->focusable);
    EXPECT_TRUE(overlay->always_on_top);
    EXPECT_EQ(running.backend().page("overlay")->url(), "tollenbrook://localhost/index.html?overlay=1");
    EXPECT_EQ(running.app().windows().size(), 2u);
    EXPECT_FALSE(running.app().get_window("scanner").has_value());
}

TEST_F(WindowsByLabel, ALabelIsCreatedOnce)
{
    create("scanner");
    auto again = running.app().create_window(*running.app().context().window_config("scanner"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "a window with the label `scanner` already exists");
}

TEST_F(WindowsByLabel, RequestsAndQueries)
{
    auto overlay = create("overlay");
    overlay.set_size(shell::PhysicalSize { 300, 200 }).value();
    overlay.set_position({ -50, 10 }).value();
    overlay.set_ignore_cursor_events(true).value();
    overlay.set_background_color(shell::Color { 0, 0, 0, 0 }).value();
    overlay.set_webview_background_color(shell::Color { 0, 0, 0, 0 }).value();
    overlay.set_always_on_top(false).value();
    overlay.show().value();
    EXPECT_EQ(overlay.inner_size(), (shell::PhysicalSize { 300, 200 }));
    EXPECT_EQ(overlay.outer_position(), (shell::PhysicalPosition { -50, 10 }));
    EXPECT_EQ(overlay.is_visible(), true);
    auto state = running.backend().window_state("overlay");
    EXPECT_TRUE(state->ignore_cursor_events);
    EXPECT_FALSE(state->always_on_top);
    EXPECT_EQ(state->background_color, (shell::Color { 0, 0, 0, 0 }));
    auto handle = overlay.native_handle();
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->kind, shell::NativeHandle::Kind::headless);
    EXPECT_NE(handle->value, 0u);
}

TEST_F(WindowsByLabel, MonitorsAndScale)
{
    running.backend().set_monitors(
        { { "left", { 0, 0 }, { 2560, 1440 }, { 0, 0 }, { 2560, 1400 }, 1.5 },
            { "right", { 2560, 0 }, { 1920, 1080 }, { 2560, 0 }, { 1920, 1080 }, 1.0 } },
        1);
    auto tactical = create("tactical");
    tactical.set_position({ 100, 100 }).value();
    EXPECT_EQ(tactical.current_monitor()->value().name, "left");
    EXPECT_EQ(tactical.scale_factor(), 1.5);
    tactical.set_size(shell::LogicalSize { 100, 50 }).value();
    EXPECT_EQ(tactical.inner_size(), (shell::PhysicalSize { 150, 75 }));
    EXPECT_EQ(running.app().primary_monitor()->value().name, "right");
    EXPECT_EQ(running.app().available_monitors()->size(), 2u);
}

TEST_F(WindowsByLabel, RefusedCloseKeepsTheWindow)
{
    create("main");
    running.backend().user_close("main");
    running.drain();
    EXPECT_TRUE(running.app().get_window("main").has_value());
    EXPECT_EQ(recorder.take(), (std::vector<std::string> { "main:close-requested" }));
}

TEST_F(WindowsByLabel, AcceptedCloseDestroysAndTheLabelCanBeCreatedAgain)
{
    auto overlay = create("overlay");
    overlay.close().value();
    running.drain();
    EXPECT_FALSE(running.app().get_window("overlay").has_value());
    EXPECT_EQ(recorder.take(), (std::vector<std::string> { "overlay:close-requested", "overlay:destroyed" }));
    // The old handle names a window that is gone, even once the label is used again.
    EXPECT_EQ(overlay.show().error(), "window overlay not found");
    create("overlay");
    EXPECT_EQ(overlay.is_visible().error(), "window overlay not found");
    EXPECT_EQ(running.app().get_window("overlay")->is_visible(), false);
}

TEST_F(WindowsByLabel, FocusMovesBetweenWindows)
{
    create("main");
    create("tactical");
    running.backend().user_focus("tactical");
    running.drain();
    EXPECT_EQ(recorder.take(), (std::vector<std::string> { "main:blur", "tactical:focus" }));
    running.app().get_window("main")->set_focus().value();
    running.drain();
    EXPECT_EQ(recorder.take(), (std::vector<std::string> { "tactical:blur", "main:focus" }));
    // A window that cannot take the focus does not.
    create("scanner-tags");
    running.app().get_window("scanner-tags")->set_focus().value();
    running.drain();
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(WindowsByLabel, CreationFromAnyThreadIsOnePerLabel)
{
    std::atomic<int> created { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (running.app().create_window(*running.app().context().window_config("scanner")))
                ++created;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(created.load(), 1);
}

}
