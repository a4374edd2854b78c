// The X11 back end against a real X server (Xvfb) and the fake game.

#include <gtest/gtest.h>

#include "support/requirements.h"

#include "platform/game_window.h"
#include "platform/hotkey.h"
#include "platform/key_press.h"
#include "platform_x11/x11_desktop.h"
#include "platform_x11/x11_global_shortcuts.h"
#include "x11_session.h"

// After the test framework: the X headers define macros such as None and Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <regex>
#include <unistd.h>

using platform::GameRect;
using platform::KeyInput;
using platform::Point;
using platform::Rect;
using platform::WindowHandle;

namespace {

class NativeWindow final : public platform::AppWindow {
public:
    explicit NativeWindow(WindowHandle handle)
        : m_handle(handle)
    {
    }
    std::optional<WindowHandle> native_handle() const override { return m_handle; }

private:
    WindowHandle m_handle;
};

KeyInput key_edge(std::uint16_t virtual_key, bool up)
{
    return { .virtual_key = virtual_key, .flags = up ? KeyInput::kKeyUp : 0u };
}

KeyInput scan_edge(std::uint16_t scan_code, bool up)
{
    return { .scan_code = scan_code, .flags = KeyInput::kScanCode | (up ? KeyInput::kKeyUp : 0u) };
}

class X11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto server = test::Xvfb::start();
        TB_REQUIRE(
            server.has_value(), "no X server for this test (Xvfb is in tools/deps): " << server.error());
        m_xvfb = std::move(*server);
        auto desktop = platform_x11::X11Desktop::open(m_xvfb->display());
        ASSERT_TRUE(desktop) << desktop.error();
        m_desktop = std::move(*desktop);
        m_display = XOpenDisplay(m_xvfb->display().c_str());
        ASSERT_NE(m_display, nullptr);
        m_folder = std::filesystem::temp_directory_path() / ("platform-x11-" + std::to_string(getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }

    void TearDown() override
    {
        // Everything that talks to the server goes before the server does.
        m_games.clear();
        if (m_display)
            XCloseDisplay(m_display);
        m_desktop.reset();
        m_xvfb.reset();
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    struct Game {
        std::unique_ptr<test::Child> process;
        WindowHandle window;
    };

    Game& start_game(std::vector<std::string> arguments = {},
        const std::filesystem::path& program = test::fake_game_program(),
        const std::optional<std::string>& argument_zero = std::nullopt)
    {
        arguments.insert(
            arguments.end(), { "--display", m_xvfb->display(), "--screenshots", m_folder.string() });
        auto child = test::Child::start(program, arguments, {}, argument_zero);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        auto& game = m_games.emplace_back();
        if (!child)
            return game;
        game.process = std::move(*child);
        auto ready = game.process->read_line();
        EXPECT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("no output");
        if (ready && ready->starts_with("ready "))
            game.window = WindowHandle { std::stoull(ready->substr(6)) };
        return game;
    }

    // A top-level window of this test program, which is not the game.
    WindowHandle plain_window(int x, int y, unsigned width, unsigned height)
    {
        auto window
            = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y, width, height, 0, 0, 0);
        long pid = getpid();
        XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
            PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        XMapWindow(m_display, window);
        XSync(m_display, False);
        return WindowHandle { window };
    }

    std::vector<std::string> read_lines(Game& game, std::size_t count)
    {
        std::vector<std::string> lines;
        while (lines.size() < count) {
            auto line = game.process->read_line();
            if (!line)
                break;
            lines.push_back(*line);
        }
        return lines;
    }

    std::unique_ptr<test::Xvfb> m_xvfb;
    std::unique_ptr<platform_x11::X11Desktop> m_desktop;
    Display* m_display = nullptr;
    std::filesystem::path m_folder;
    std::deque<Game> m_games; // references stay valid as games are added
};

}

TEST_F(X11, FindsTheFakeGameAndItsClientRectangle)
{
    auto other = plain_window(0, 0, 300, 200);
    auto& game = start_game({ "--geometry", "800x600+100+50" });

    EXPECT_EQ(platform::find_game_window(*m_desktop), game.window);
    EXPECT_TRUE(platform::is_game_window(game.window, *m_desktop));
    EXPECT_FALSE(platform::is_game_window(other, *m_desktop));
    EXPECT_EQ(m_desktop->process_image_name(game.window), "EscapeFromTarkov.exe");
    EXPECT_EQ(platform::game_client_rect(game.window, *m_desktop), (GameRect { 100, 50, 800, 600 }));
    EXPECT_EQ(m_desktop->window_rect(game.window), (Rect { 100, 50, 900, 650 }));
    EXPECT_EQ(platform::game_client_rect(other, *m_desktop), std::nullopt);

    // Mapped last, the game is on top of the stacking order.
    auto windows = m_desktop->top_level_windows();
    auto game_at = std::find(windows.begin(), windows.end(), game.window);
    auto other_at = std::find(windows.begin(), windows.end(), other);
    ASSERT_NE(game_at, windows.end());
    ASSERT_NE(other_at, windows.end());
    EXPECT_LT(game_at, other_at);
}

TEST_F(X11, NamesAProgramUnderWineByItsCommandLineAndOnlyTheExactImageName)
{
    auto loader = m_folder / "wine64-preloader";
    std::filesystem::copy_file(test::fake_game_program(), loader);
    auto renamed = m_folder / "EscapeFromTarkov.exe.old";
    std::filesystem::copy_file(test::fake_game_program(), renamed);

    auto& wine = start_game({}, loader, "C:\\Games\\Battlestate\\EscapeFromTarkov.exe");
    auto& other = start_game({}, renamed);
    EXPECT_EQ(m_desktop->process_image_name(wine.window), "EscapeFromTarkov.exe");
    EXPECT_TRUE(platform::is_game_window(wine.window, *m_desktop));
    EXPECT_EQ(m_desktop->process_image_name(other.window), "EscapeFromTarkov.exe.old");
    EXPECT_FALSE(platform::is_game_window(other.window, *m_desktop));
}

TEST_F(X11, ForegroundGameFollowsTheFocus)
{
    auto other = plain_window(0, 0, 300, 200);
    auto& game = start_game({ "--geometry", "640x480+200+120" });
    const GameRect rect { 200, 120, 640, 480 };

    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));
    EXPECT_EQ(platform::foreground_game(*m_desktop), (platform::ForegroundGame { game.window, rect }));
    EXPECT_EQ(platform::foreground_root(*m_desktop), game.window);

    ASSERT_TRUE(m_desktop->set_foreground_window(other));
    EXPECT_EQ(m_desktop->foreground_window(), other);
    EXPECT_EQ(platform::foreground_game(*m_desktop), std::nullopt);

    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));
    EXPECT_TRUE(platform::foreground_game(*m_desktop));

    // Minimised, the game is not in front, yet it is still found and still has its geometry.
    ASSERT_TRUE(game.process->write_line("minimize"));
    ASSERT_EQ(game.process->read_until("ok "), "ok minimize");
    EXPECT_TRUE(m_desktop->window_minimized(game.window));
    EXPECT_EQ(platform::foreground_game(*m_desktop), std::nullopt);
    EXPECT_EQ(platform::game_client_rect(game.window, *m_desktop), rect);
    EXPECT_EQ(platform::find_game_window(*m_desktop), game.window);

    ASSERT_TRUE(game.process->write_line("restore"));
    ASSERT_EQ(game.process->read_until("ok "), "ok restore");
    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));
    EXPECT_EQ(platform::foreground_game(*m_desktop), (platform::ForegroundGame { game.window, rect }));
}

TEST_F(X11, PressedHotkeysArriveAtTheGameInOrder)
{
    auto& game = start_game({ "--capture", "PrintScreen" });
    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));

    ASSERT_TRUE(platform::press_hotkey(game.window, "Ctrl+Shift+F8", *m_desktop));
    EXPECT_EQ(read_lines(game, 6),
        (std::vector<std::string> { "press Control_L 37", "press Shift_L 50", "press F8 74", "release F8 74",
            "release Shift_L 50", "release Control_L 37" }));

    ASSERT_TRUE(platform::press_hotkey(game.window, "PrintScreen", *m_desktop));
    auto lines = read_lines(game, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "press Print 107");
    EXPECT_EQ(lines[2], "release Print 107");
    ASSERT_TRUE(lines[1].starts_with("screenshot ")) << lines[1];
    auto name = lines[1].substr(11);
    EXPECT_TRUE(std::regex_match(name,
        std::regex(
            R"(\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_120\.5, 3\.25, -84\.75_0\.0, 0\.7071068, 0\.0, 0\.7071068_0\.00 \(0\)\.png)")))
        << name;
    std::ifstream file(m_folder / name, std::ios::binary);
    char signature[8] = {};
    file.read(signature, sizeof signature);
    EXPECT_EQ(std::string_view(signature, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(X11, ScreenshotNamesCarryThePositionTheGameIsGiven)
{
    auto& game = start_game({ "--capture", "Ctrl+Shift+F8" });
    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));
    ASSERT_TRUE(game.process->write_line("position -12.5, 0, 7"));
    ASSERT_TRUE(game.process->read_until("ok "));
    ASSERT_TRUE(game.process->write_line("rotation 0, 0, 0, 1"));
    ASSERT_TRUE(game.process->read_until("ok "));

    ASSERT_TRUE(platform::press_hotkey(game.window, "PrintScreen", *m_desktop)); // not its capture key
    ASSERT_TRUE(platform::press_hotkey(game.window, "Ctrl+Shift+F8", *m_desktop));
    std::vector<std::string> skipped;
    auto shot = game.process->read_until("screenshot ", &skipped);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->ends_with("_-12.5, 0, 7_0, 0, 0, 1_0.00 (0).png")) << *shot;
    EXPECT_TRUE(std::find(skipped.begin(), skipped.end(), "release Print 107") != skipped.end());
    EXPECT_TRUE(std::filesystem::exists(m_folder / shot->substr(11)));
}

TEST_F(X11, AHeldKeyBlocksThePress)
{
    auto other = plain_window(0, 0, 300, 200);
    auto& game = start_game();
    ASSERT_TRUE(m_desktop->set_foreground_window(other));
    EXPECT_EQ(platform::press_hotkey(game.window, "PrintScreen", *m_desktop).error(), "status.waitingGame");
    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));

    const KeyInput shift_down[] = { key_edge(0xA0, false) };
    ASSERT_EQ(m_desktop->send_input(shift_down), 1u);
    ASSERT_EQ(game.process->read_line(), "press Shift_L 50");
    EXPECT_TRUE(m_desktop->key_down(platform::kVkShift));
    EXPECT_EQ(platform::hotkey_held(*m_desktop, "Shift+PrintScreen"), (platform::HotkeyHeld { false, true }));
    // A snapshot answers as the keyboard was when it was taken, from one reading.
    auto with_shift = m_desktop->snapshot();
    EXPECT_TRUE(with_shift->key_down(platform::kVkShift));
    EXPECT_FALSE(with_shift->key_down(platform::kVkControl));
    EXPECT_EQ(
        platform::hotkey_held(*with_shift, "Shift+PrintScreen"), (platform::HotkeyHeld { false, true }));
    EXPECT_EQ(platform::press_hotkey(game.window, "PrintScreen", *m_desktop).error(), "status.keyHeld");
    EXPECT_EQ(platform::press_hotkey(game.window, "Shift+F9", *m_desktop).error(), "status.keyHeld");

    const KeyInput shift_up[] = { key_edge(0xA0, true) };
    ASSERT_EQ(m_desktop->send_input(shift_up), 1u);
    ASSERT_EQ(game.process->read_line(), "release Shift_L 50");
    EXPECT_FALSE(m_desktop->key_down(platform::kVkShift));
    EXPECT_TRUE(with_shift->key_down(platform::kVkShift));
    EXPECT_FALSE(m_desktop->snapshot()->key_down(platform::kVkShift));
    ASSERT_TRUE(platform::press_hotkey(game.window, "F9", *m_desktop));
    EXPECT_EQ(read_lines(game, 2), (std::vector<std::string> { "press F9 75", "release F9 75" }));

    // The main key held blocks as well, and shows as held.
    const KeyInput f9_down[] = { key_edge(0x78, false) };
    ASSERT_EQ(m_desktop->send_input(f9_down), 1u);
    EXPECT_EQ(platform::hotkey_held(*m_desktop, "F9"), (platform::HotkeyHeld { true, true }));
    EXPECT_EQ(platform::hotkey_held(*m_desktop->snapshot(), "F9"), (platform::HotkeyHeld { true, true }));
    EXPECT_EQ(platform::press_hotkey(game.window, "F9", *m_desktop).error(), "status.keyHeld");
    const KeyInput f9_up[] = { key_edge(0x78, true) };
    ASSERT_EQ(m_desktop->send_input(f9_up), 1u);
}

TEST_F(X11, AFrenchLayoutMapsKeyNamesToTheirUsPositions)
{
    auto& game = start_game();
    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));
    ASSERT_EQ(test::run({ "setxkbmap", "-display", m_xvfb->display(), "fr" }), 0);

    // The key at the US Q position is labelled A, the one at the US A position Q.
    EXPECT_EQ(m_desktop->foreground_layout_key(0x10), 'A');
    EXPECT_EQ(m_desktop->foreground_layout_key(0x1E), 'Q');
    EXPECT_EQ(m_desktop->foreground_layout_key(0x27), 'M'); // US semicolon position
    EXPECT_EQ(m_desktop->foreground_layout_key(0x32), 0xBC); // US M position: comma
    EXPECT_EQ(m_desktop->foreground_layout_key(0x02), '1'); // digits on the shifted level

    // Pressed by position, "KeyQ" reaches the game as the key that prints "a".
    ASSERT_TRUE(platform::press_hotkey(game.window, "KeyQ", *m_desktop));
    EXPECT_EQ(read_lines(game, 2), (std::vector<std::string> { "press a 24", "release a 24" }));

    const KeyInput q_position_down[] = { scan_edge(0x10, false) };
    ASSERT_EQ(m_desktop->send_input(q_position_down), 1u);
    EXPECT_TRUE(platform::hotkey_held(*m_desktop, "KeyQ").key_down);
    EXPECT_FALSE(platform::hotkey_held(*m_desktop, "KeyA").key_down);
    // A snapshot translates by the layout it was taken in.
    auto french = m_desktop->snapshot();
    EXPECT_EQ(french->foreground_layout_key(0x10), 'A');
    EXPECT_TRUE(platform::hotkey_held(*french, "KeyQ").key_down);
    EXPECT_FALSE(platform::hotkey_held(*french, "KeyA").key_down);
    EXPECT_EQ(platform::press_hotkey(game.window, "KeyQ", *m_desktop).error(), "status.keyHeld");
    const KeyInput q_position_up[] = { scan_edge(0x10, true) };
    ASSERT_EQ(m_desktop->send_input(q_position_up), 1u);
    EXPECT_FALSE(platform::hotkey_held(*m_desktop, "KeyQ").key_down);

    ASSERT_EQ(test::run({ "setxkbmap", "-display", m_xvfb->display(), "us" }), 0);
    EXPECT_EQ(m_desktop->foreground_layout_key(0x10), 'Q');
}

TEST_F(X11, GlobalShortcutsTakeTheKeyAwayFromOtherProgramsUntilReleased)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, bool>> events;
    auto record = [&](const std::string& hotkey, bool pressed) {
        std::lock_guard lock(mutex);
        events.emplace_back(hotkey, pressed);
        changed.notify_all();
    };
    auto first = platform_x11::open_global_shortcuts(record, m_xvfb->display());
    auto second = platform_x11::open_global_shortcuts([](const auto&, bool) {}, m_xvfb->display());
    ASSERT_TRUE(first && second);

    EXPECT_TRUE((*first)->register_hotkey("Ctrl+Shift+F8"));
    EXPECT_EQ((*second)->register_hotkey("Ctrl+Shift+F8").error(), "not accepted");
    EXPECT_EQ((*first)->register_hotkey("Shift+Ctrl+F8").error(), "not accepted");
    EXPECT_EQ((*first)->register_hotkey("Ctrl+Escape").error(), "not a hotkey");
    EXPECT_TRUE((*second)->register_hotkey("Ctrl+Shift+F10"));
    EXPECT_TRUE((*first)->is_registered("Shift+Ctrl+F8"));
    EXPECT_FALSE((*second)->is_registered("Ctrl+Shift+F8"));

    auto& game = start_game();
    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));
    ASSERT_TRUE(platform::press_hotkey(game.window, "Ctrl+Shift+F8", *m_desktop));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= 2; }));
        EXPECT_EQ(events,
            (std::vector<std::pair<std::string, bool>> {
                { "Ctrl+Shift+F8", true }, { "Ctrl+Shift+F8", false } }));
    }
    // The game saw the modifiers but never the grabbed key; a later key shows that nothing is pending.
    ASSERT_TRUE(platform::press_hotkey(game.window, "F9", *m_desktop));
    std::vector<std::string> before;
    ASSERT_TRUE(game.process->read_until("press F9", &before));
    EXPECT_TRUE(std::none_of(
        before.begin(), before.end(), [](const auto& line) { return line.find("F8") != std::string::npos; }));

    (*first)->unregister_hotkey("Ctrl+Shift+F8");
    EXPECT_FALSE((*first)->is_registered("Ctrl+Shift+F8"));
    EXPECT_TRUE((*second)->register_hotkey("Ctrl+Shift+F8"));
}

TEST_F(X11, PointerPositionWindowUnderItAndMouseButtons)
{
    auto other = plain_window(0, 0, 300, 200);
    auto& game = start_game({ "--geometry", "400x300+500+400" });
    NativeWindow game_window(game.window), other_window(other);

    XTestFakeMotionEvent(m_display, 0, 600, 500, CurrentTime);
    XSync(m_display, False);
    EXPECT_EQ(m_desktop->cursor_position(), (Point { 600, 500 }));
    EXPECT_EQ(m_desktop->window_at(Point { 600, 500 }), game.window);
    EXPECT_TRUE(platform::pointer_targets_window(game_window, *m_desktop));
    EXPECT_FALSE(platform::pointer_outside(game_window, *m_desktop));
    EXPECT_TRUE(platform::pointer_outside(other_window, *m_desktop));
    EXPECT_FALSE(platform::screen_point_outside(other_window, Point { 299, 199 }, *m_desktop));
    EXPECT_TRUE(platform::screen_point_outside(other_window, Point { 300, 199 }, *m_desktop));
    EXPECT_EQ(m_desktop->window_at(Point { 1200, 1000 }), WindowHandle {});

    EXPECT_EQ(platform::scanner_mouse_buttons(*m_desktop), 0);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 8, True, CurrentTime);
    XSync(m_display, False);
    EXPECT_EQ(platform::scanner_mouse_buttons(*m_desktop), 0b01001);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XTestFakeButtonEvent(m_display, 8, False, CurrentTime);
    XTestFakeButtonEvent(m_display, 3, True, CurrentTime);
    XSync(m_display, False);
    EXPECT_EQ(platform::scanner_mouse_buttons(*m_desktop), 0b00010);
    XTestFakeButtonEvent(m_display, 3, False, CurrentTime);
    XSync(m_display, False);
}

namespace {

// Runs its main-thread work at once, as the shell's main thread would later.
class ImmediateCard final : public platform::CardWindow {
public:
    explicit ImmediateCard(WindowHandle handle)
        : m_handle(handle)
    {
    }
    std::optional<WindowHandle> native_handle() const override { return m_handle; }
    void accept_pointer_and_focus() override { }
    void run_on_main_thread(std::function<void()> task) override { task(); }

private:
    WindowHandle m_handle;
};

}

TEST_F(X11, KeepsTheTagsBelowTheCardsAndActivatesACard)
{
    auto card = plain_window(50, 50, 100, 100);
    auto tags = plain_window(0, 0, 400, 400);
    auto& game = start_game({ "--geometry", "800x600+0+0" });
    auto order = [&] {
        std::vector<WindowHandle> ours;
        for (auto window : m_desktop->top_level_windows()) {
            if (window == card || window == tags || window == game.window)
                ours.push_back(window);
        }
        return ours;
    };
    ASSERT_EQ(order(), (std::vector { game.window, tags, card }));

    ImmediateCard tags_window(tags), card_window(card);
    const platform::AppWindow* cards[] = { &card_window };
    platform::overlay_below_cards(tags_window, cards, *m_desktop);
    EXPECT_EQ(order(), (std::vector { game.window, card, tags }));

    // A click-through card that cannot take the focus, below the game that has it.
    XWMHints hints {};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(m_display, card.value, &hints);
    XShapeCombineRectangles(m_display, card.value, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XSync(m_display, False);
    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));

    platform::activate_scanner_hover(card_window, game.window, false, *m_desktop);
    EXPECT_EQ(m_desktop->foreground_window(), card);
    EXPECT_EQ(order().front(), card);
    XWMHints* now = XGetWMHints(m_display, card.value);
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE((now->flags & InputHint) && now->input);
    XFree(now);
    int count = 0, ordering = 0;
    XRectangle* input = XShapeGetRectangles(m_display, card.value, ShapeInput, &count, &ordering);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(input[0].width, 100);
    EXPECT_EQ(input[0].height, 100);
    XFree(input);

    // The hover form follows the pointer: over the game nothing happens, over the card it activates.
    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));
    m_desktop->place_topmost(card); // no window manager keeps it above the game
    XTestFakeMotionEvent(m_display, 0, 500, 500, CurrentTime);
    XSync(m_display, False);
    platform::activate_scanner_hover(card_window, game.window, true, *m_desktop);
    EXPECT_EQ(m_desktop->foreground_window(), game.window);
    XTestFakeMotionEvent(m_display, 0, 60, 60, CurrentTime);
    XSync(m_display, False);
    platform::activate_scanner_hover(card_window, game.window, true, *m_desktop);
    EXPECT_EQ(m_desktop->foreground_window(), card);
}

TEST_F(X11, UsesTheWindowManagersListsWhenOneRuns)
{
    auto other = plain_window(0, 0, 300, 200);
    auto& game = start_game();
    // What an EWMH window manager publishes: its check window, the stacking list (bottom first)
    // and the active window.
    auto root = DefaultRootWindow(m_display);
    auto check = XCreateSimpleWindow(m_display, root, -10, -10, 1, 1, 0, 0, 0);
    auto set_windows = [&](::Window window, const char* name, std::vector<long> values) {
        XChangeProperty(m_display, window, XInternAtom(m_display, name, False), XA_WINDOW, 32,
            PropModeReplace, reinterpret_cast<unsigned char*>(values.data()),
            static_cast<int>(values.size()));
    };
    set_windows(check, "_NET_SUPPORTING_WM_CHECK", { static_cast<long>(check) });
    set_windows(root, "_NET_SUPPORTING_WM_CHECK", { static_cast<long>(check) });
    set_windows(root, "_NET_CLIENT_LIST_STACKING",
        { static_cast<long>(game.window.value), static_cast<long>(other.value) });
    set_windows(root, "_NET_ACTIVE_WINDOW", { static_cast<long>(game.window.value) });
    XSync(m_display, False);

    EXPECT_EQ(m_desktop->top_level_windows(), (std::vector { other, game.window }));
    EXPECT_EQ(m_desktop->foreground_window(), game.window);
    EXPECT_TRUE(platform::foreground_game(*m_desktop));
    set_windows(root, "_NET_ACTIVE_WINDOW", { static_cast<long>(other.value) });
    XSync(m_display, False);
    EXPECT_EQ(platform::foreground_game(*m_desktop), std::nullopt);
}

TEST_F(X11, ALostServerLeavesADesktopThatAnswersNothing)
{
    auto& game = start_game();
    ASSERT_TRUE(m_desktop->set_foreground_window(game.window));
    ASSERT_TRUE(platform::foreground_game(*m_desktop));
    m_games.clear();
    XCloseDisplay(m_display);
    m_display = nullptr;
    m_xvfb.reset();

    EXPECT_EQ(platform::foreground_game(*m_desktop), std::nullopt);
    EXPECT_TRUE(m_desktop->top_level_windows().empty());
    EXPECT_FALSE(m_desktop->key_down(platform::kVkShift));
    EXPECT_EQ(platform::press_hotkey(game.window, "F8", *m_desktop).error(), "status.waitingGame");
}

TEST_F(X11, ExtendedStylesComeFromTheWindowsPropertiesAndAHiddenLayerIsOne)
{
    constexpr std::uint32_t kClickThrough
        = platform::kExTransparent | platform::kExNoActivate | platform::kExToolWindow;
    auto unmapped = [&](int depth) {
        XVisualInfo visual {};
        XSetWindowAttributes attributes {};
        unsigned long mask = 0;
        Visual* chosen = CopyFromParent;
        if (depth == 32 && XMatchVisualInfo(m_display, DefaultScreen(m_display), 32, TrueColor, &visual)) {
            chosen = visual.visual;
            attributes.colormap = XCreateColormap(m_display, DefaultRootWindow(m_display), chosen, AllocNone);
            mask = CWColormap | CWBorderPixel | CWBackPixel;
        } else {
            depth = CopyFromParent;
        }
        auto window = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 100, 0, depth,
            InputOutput, chosen, mask, &attributes);
        XSync(m_display, False);
        return WindowHandle { window };
    };

    auto plain = unmapped(24);
    EXPECT_EQ(m_desktop->extended_style(plain), 0u) << "a window as made";
    auto layer = unmapped(32);
    EXPECT_EQ(m_desktop->extended_style(layer), platform::kExLayered) << "an alpha channel";

    // Never shown, so no toolkit has written its hints yet: the layer gets them all the same.
    m_desktop->make_click_through(layer);
    EXPECT_EQ(m_desktop->extended_style(layer), kClickThrough | platform::kExLayered);
    m_desktop->make_click_through(layer);
    EXPECT_EQ(m_desktop->extended_style(layer), kClickThrough | platform::kExLayered)
        << "changes nothing twice";
    m_desktop->make_activatable(layer);
    EXPECT_EQ(m_desktop->extended_style(layer), platform::kExToolWindow | platform::kExLayered)
        << "takes clicks and the focus, stays out of the taskbar";

    // Each property on its own, as another program may set it.
    auto skip = unmapped(24);
    Atom skip_taskbar = XInternAtom(m_display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    XChangeProperty(m_display, skip.value, XInternAtom(m_display, "_NET_WM_STATE", False), XA_ATOM, 32,
        PropModeReplace, reinterpret_cast<unsigned char*>(&skip_taskbar), 1);
    XWMHints hints {};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(m_display, skip.value, &hints);
    XSync(m_display, False);
    EXPECT_EQ(m_desktop->extended_style(skip), platform::kExToolWindow | platform::kExNoActivate);
    hints.input = True;
    XSetWMHints(m_display, skip.value, &hints);
    XShapeCombineRectangles(m_display, skip.value, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XSync(m_display, False);
    EXPECT_EQ(m_desktop->extended_style(skip), platform::kExToolWindow | platform::kExTransparent);

    XDestroyWindow(m_display, plain.value);
    XSync(m_display, False);
    EXPECT_EQ(m_desktop->extended_style(plain), 0u) << "a window that is gone";
}
