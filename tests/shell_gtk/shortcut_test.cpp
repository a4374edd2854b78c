#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/global_shortcuts.h"
#include "platform_x11/x11_desktop.h"
#include "platform_x11/x11_global_shortcuts.h"

namespace {

using Press = std::pair<std::string, shell::ShortcutState>;

constexpr std::uint16_t kLeftControl = 0xA2;
constexpr std::uint16_t kLeftShift = 0xA0;
constexpr std::uint16_t kF8 = 0x77;
constexpr std::uint16_t kF10 = 0x79;

const std::map<std::string, std::string, std::less<>> kPage { { "/index.html",
    "<!doctype html><title>s</title>" } };

// Ctrl+Shift+<key> down and up again through XTest, as the user's keyboard would.
void press_ctrl_shift(platform_x11::X11Desktop& desktop, std::uint16_t key)
{
    auto edge = [](std::uint16_t code, bool up) {
        return platform::KeyInput { .virtual_key = code, .flags = up ? platform::KeyInput::kKeyUp : 0u };
    };
    const platform::KeyInput edges[] = { edge(kLeftControl, false), edge(kLeftShift, false), edge(key, false),
        edge(key, true), edge(kLeftShift, true), edge(kLeftControl, true) };
    EXPECT_EQ(desktop.send_input(edges), std::size(edges));
}

struct Recorder {
    std::vector<Press> presses;
    bool off_main_thread = false;
    std::thread::id main_thread = std::this_thread::get_id();

    shell::ShortcutHandler handler()
    {
        return [this](const shell::AppHandle& app, const std::string& shortcut, shell::ShortcutState state) {
            if (!app.on_main_thread() || std::this_thread::get_id() != main_thread)
                off_main_thread = true;
            presses.emplace_back(shortcut, state);
        };
    }

    // Ends the shell once a press and its release came in.
    void exit_after_one_press(const shell::AppHandle& app)
    {
        shell_gtk_test::poll_until([this, app] {
            if (presses.size() < 2)
                return false;
            (void)app.exit(0);
            return true;
        });
    }
};

TEST(GlobalShortcut, APressAndReleaseReachTheHandlerOnTheMainThread)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    auto desktop = platform_x11::X11Desktop::open(shell_gtk_test::display()->display());
    ASSERT_TRUE(desktop) << desktop.error();
    Recorder recorder;
    Result<void> again;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        auto& shortcuts = app.global_shortcuts();
        if (auto registered = shortcuts.register_shortcut("Ctrl+Shift+F8"); !registered)
            return registered;
        EXPECT_TRUE(shortcuts.is_registered("Ctrl+Shift+F8"));
        again = shortcuts.register_shortcut("Ctrl+Shift+F8");
        EXPECT_FALSE(shortcuts.register_shortcut("Ctrl+Banana"));
        press_ctrl_shift(**desktop, kF8);
        recorder.exit_after_one_press(app);
        return {};
    };
    auto code = shell_gtk_test::run_shell(backend, kPage, setup, {}, recorder.handler());
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(recorder.presses,
        (std::vector<Press> { { "Ctrl+Shift+F8", shell::ShortcutState::pressed },
            { "Ctrl+Shift+F8", shell::ShortcutState::released } }));
    EXPECT_FALSE(recorder.off_main_thread);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "not accepted");

    auto& shortcuts = backend->global_shortcuts();
    EXPECT_TRUE(shortcuts.unregister_shortcut("Ctrl+Shift+F8"));
    EXPECT_FALSE(shortcuts.is_registered("Ctrl+Shift+F8"));
    EXPECT_FALSE(shortcuts.unregister_shortcut("Ctrl+Shift+F8"));
}

TEST(GlobalShortcut, AShortcutHeldByAnotherProgramIsNotAcceptedSoTheNextIsTried)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    auto desktop = platform_x11::X11Desktop::open(shell_gtk_test::display()->display());
    ASSERT_TRUE(desktop) << desktop.error();
    auto other = platform_x11::open_global_shortcuts(
        [](const std::string&, bool) {}, shell_gtk_test::display()->display());
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE((*other)->register_hotkey("Ctrl+Shift+F8"));

    Recorder recorder;
    std::vector<std::string> refusals;
    std::string chosen;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        auto& shortcuts = app.global_shortcuts();
        for (const char* candidate : { "Ctrl+Shift+F8", "Ctrl+Shift+F10" }) {
            if (auto registered = shortcuts.register_shortcut(candidate); registered) {
                chosen = candidate;
                break;
            } else {
                refusals.push_back(registered.error());
            }
        }
        EXPECT_FALSE(shortcuts.is_registered("Ctrl+Shift+F8"));
        if (chosen.empty())
            return base::error_message("neither shortcut was accepted");
        // The other program's key first: had it reached this one, it would come before F10.
        press_ctrl_shift(**desktop, kF8);
        press_ctrl_shift(**desktop, kF10);
        recorder.exit_after_one_press(app);
        return {};
    };
    auto code = shell_gtk_test::run_shell(backend, kPage, setup, {}, recorder.handler());
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(refusals, (std::vector<std::string> { "not accepted" }));
    EXPECT_EQ(chosen, "Ctrl+Shift+F10");
    EXPECT_EQ(recorder.presses,
        (std::vector<Press> { { "Ctrl+Shift+F10", shell::ShortcutState::pressed },
            { "Ctrl+Shift+F10", shell::ShortcutState::released } }));
    EXPECT_FALSE(recorder.off_main_thread);
}

}
