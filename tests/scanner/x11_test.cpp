// The scanner's X11 back ends against a private X server and the fake game.

#include <gtest/gtest.h>

#include "scanner/frame.h"
#include "scanner_input/scanner_input.h"

#include "error_text.h"
#include "platform_x11/x11_desktop.h"
#include "platform_x11/x11_input_hook.h"
#include "platform_x11/x11_session.h"
#include "platform_x11/x11_window_capture.h"
#include "support/requirements.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

class ScannerX11 : public ::testing::Test {
protected:
    // The server's command-line additions.
    virtual std::vector<std::string> server_arguments() const { return {}; }

    void SetUp() override
    {
        auto server = test::Xvfb::start(server_arguments());
        TB_REQUIRE(server, "no X server for this test: " << (server ? "" : server.error()));
        m_xvfb = std::move(*server);
        auto desktop = platform_x11::X11Desktop::open(m_xvfb->display());
        ASSERT_TRUE(desktop) << desktop.error();
        m_desktop = std::move(*desktop);
        m_display = XOpenDisplay(m_xvfb->display().c_str());
        ASSERT_NE(m_display, nullptr);
    }

    void TearDown() override
    {
        m_worker.reset();
        m_game.reset();
        if (m_display)
            XCloseDisplay(m_display);
        m_desktop.reset();
        m_xvfb.reset();
    }

    // The fake game at 50,40 with a grey client area and a red item at 100,100 of 50 × 50.
    platform::WindowHandle start_game()
    {
        auto child = test::Child::start(test::fake_game_program(),
            { "--display", m_xvfb->display(), "--geometry", "640x480+50+40", "--paint", "0,0,640,480,202020",
                "--paint", "100,100,50,50,d03030" });
        EXPECT_TRUE(child);
        if (!child)
            return {};
        m_game = std::move(*child);
        auto ready = m_game->read_line();
        EXPECT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("no output");
        EXPECT_TRUE(m_game->read_until("painted"));
        platform::WindowHandle window { std::stoull(ready->substr(6)) };
        EXPECT_TRUE(m_desktop->set_foreground_window(window));
        XSync(m_display, False);
        return window;
    }

    // Scans of this display's windows through the X11 capture, in game mode `mode`.
    scanner::CaptureSources capture_sources(const std::string& mode = {})
    {
        std::string display = m_xvfb->display();
        m_worker = std::make_unique<scanner_capture::Worker>(
            [display] { return platform_x11::open_window_capture(display); }, *m_desktop);
        engine::Engine state;
        state.settings.gameMode = mode;
        return { engine::share(std::move(state)), m_desktop.get(), m_worker.get(), std::nullopt };
    }

    std::unique_ptr<test::Xvfb> m_xvfb;
    std::unique_ptr<scanner_capture::Worker> m_worker;
    std::unique_ptr<platform_x11::X11Desktop> m_desktop;
    Display* m_display = nullptr;
    std::unique_ptr<test::Child> m_game;
};

TEST_F(ScannerX11, AFrameOfTheGameIsCapturedAsItsClientArea)
{
    auto window = start_game();
    ASSERT_TRUE(window);
    auto sources = capture_sources("pve");

    auto frame = scanner::capture(sources, "icon", platform::Point { 50 + 120, 40 + 130 });
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 480u);
    EXPECT_EQ(frame->rect, (platform::GameRect { 50, 40, 640, 480 }));
    EXPECT_EQ(frame->window, window);
    EXPECT_EQ(frame->cursor, (std::array<std::size_t, 2> { 120, 130 }));
    EXPECT_EQ(frame->mode, "pve");
    EXPECT_EQ(frame->method, "icon");
    ASSERT_EQ(frame->pixels.size(), 640u * 480 * 4);
    auto pixel = [&](std::size_t x, std::size_t y) {
        const auto* at = frame->pixels.data() + (y * 640 + x) * 4;
        return std::array<std::uint8_t, 4> { at[0], at[1], at[2], at[3] };
    };
    EXPECT_EQ(pixel(120, 130), (std::array<std::uint8_t, 4> { 0x30, 0x30, 0xd0, 0xff }));
    EXPECT_EQ(pixel(99, 130), (std::array<std::uint8_t, 4> { 0x20, 0x20, 0x20, 0xff }));
    EXPECT_EQ(pixel(149, 149), (std::array<std::uint8_t, 4> { 0x30, 0x30, 0xd0, 0xff }));
    EXPECT_EQ(pixel(150, 149), (std::array<std::uint8_t, 4> { 0x20, 0x20, 0x20, 0xff }));

    EXPECT_EQ(scanner_test::error_of(scanner::capture(sources, "icon", platform::Point { 50 + 640, 100 })),
        scanner::kSelectInsideGame);
    EXPECT_EQ(scanner_test::error_of(scanner::capture(sources, "icon", platform::Point { 49, 100 })),
        scanner::kSelectInsideGame);

    // Another window in front: no game to scan.
    auto other = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 100, 100, 0, 0, 0);
    XMapWindow(m_display, other);
    XSync(m_display, False);
    ASSERT_TRUE(m_desktop->set_foreground_window(platform::WindowHandle { other }));
    EXPECT_EQ(scanner_test::error_of(scanner::capture(sources, "icon", platform::Point { 170, 170 })),
        scanner::kOpenTarkov);
}

// Sends one key edge as coming from a device of the server's own, not its XTEST device.
bool device_key(Display* display, XDevice* device, unsigned keycode, bool press)
{
    return XTestFakeDeviceKeyEvent(display, device, keycode, press ? True : False, nullptr, 0, CurrentTime)
        != 0;
}

// What covers the game on the screen is not the game: the capture reads the window's own surface.
TEST_F(ScannerX11, TheGameIsReadUnderAWindowThatCoversIt)
{
    auto window = start_game();
    ASSERT_TRUE(window);
    // A window in front of the red item and part of the grey around it, as an overlay would be; the
    // game stays the foreground window.
    XSetWindowAttributes attributes {};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x10e040;
    auto cover = XCreateWindow(m_display, DefaultRootWindow(m_display), 50 + 80, 40 + 80, 120, 120, 0,
        CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(m_display, cover);
    XSync(m_display, False);

    auto sources = capture_sources();
    auto frame = scanner::capture(sources, "icon", platform::Point { 50 + 120, 40 + 130 });
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_EQ(frame->pixels.size(), 640u * 480 * 4);
    auto pixel = [&](std::size_t x, std::size_t y) {
        const auto* at = frame->pixels.data() + (y * 640 + x) * 4;
        return std::array<std::uint8_t, 4> { at[0], at[1], at[2], at[3] };
    };
    const std::array<std::uint8_t, 4> red { 0x30, 0x30, 0xd0, 0xff }, grey { 0x20, 0x20, 0x20, 0xff };
    EXPECT_EQ(pixel(120, 130), red);
    EXPECT_EQ(pixel(100, 100), red);
    EXPECT_EQ(pixel(149, 149), red);
    EXPECT_EQ(pixel(85, 190), grey);
    EXPECT_EQ(pixel(199, 199), grey);
    EXPECT_EQ(pixel(300, 300), grey);
    XDestroyWindow(m_display, cover);
}

// A server without the Composite extension keeps no surface of a window: the capture reads the
// screen, where the program's own overlay and cards may lie over the game.
class ScannerX11WithoutComposite : public ScannerX11 {
protected:
    std::vector<std::string> server_arguments() const override { return { "-extension", "Composite" }; }
};

TEST_F(ScannerX11WithoutComposite, TheProgramsOwnWindowOverTheGameIsHiddenForTheCaptureAndShownAfter)
{
    int event_base = 0, error_base = 0;
    ASSERT_FALSE(XQueryExtension(m_display, "Composite", &event_base, &error_base, &error_base))
        << "the server must not have the extension";
    auto window = start_game();
    ASSERT_TRUE(window);
    // The program's own window in front of the red item and part of the grey around it.
    XSetWindowAttributes attributes {};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x10e040;
    auto cover = XCreateWindow(m_display, DefaultRootWindow(m_display), 50 + 80, 40 + 80, 120, 120, 0,
        CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(m_display, cover);
    XSync(m_display, False);
    auto viewable = [&] {
        XWindowAttributes now {};
        XSync(m_display, False);
        return XGetWindowAttributes(m_display, cover, &now) && now.map_state == IsViewable;
    };

    struct Case {
        const char* why;
        bool hide;
    };
    const std::array<std::uint8_t, 4> red { 0x30, 0x30, 0xd0, 0xff }, grey { 0x20, 0x20, 0x20, 0xff };
    const Case cases[] = {
        { "without a way to hide it, the window stands where the game is", false },
        { "hidden for the capture, the game under it is read", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto sources = capture_sources();
        int asked = 0;
        bool shown_again = false;
        if (c.hide)
            sources.hide_own_windows = [&](const platform::Rect& area) {
                ++asked;
                EXPECT_EQ(area, (platform::Rect { 50, 40, 50 + 640, 40 + 480 }));
                XUnmapWindow(m_display, cover);
                XFlush(m_display);
                return scanner_capture::HiddenWindows { { platform::WindowHandle { cover } }, [&] {
                                                           shown_again = true;
                                                           XMapRaised(m_display, cover);
                                                           XFlush(m_display);
                                                       } };
            };
        auto frame = scanner::capture(sources, "icon", platform::Point { 50 + 120, 40 + 130 });
        ASSERT_TRUE(frame) << frame.error();
        ASSERT_EQ(frame->pixels.size(), 640u * 480 * 4);
        auto pixel = [&](std::size_t x, std::size_t y) {
            const auto* at = frame->pixels.data() + (y * 640 + x) * 4;
            return std::array<std::uint8_t, 4> { at[0], at[1], at[2], at[3] };
        };
        EXPECT_EQ(pixel(300, 300), grey) << "away from the window";
        if (!c.hide) {
            EXPECT_NE(pixel(120, 130), red);
        } else {
            EXPECT_EQ(pixel(120, 130), red);
            EXPECT_EQ(pixel(100, 100), red);
            EXPECT_EQ(pixel(85, 190), grey);
            EXPECT_EQ(pixel(199, 199), grey);
            EXPECT_EQ(asked, 1);
            EXPECT_TRUE(shown_again) << "shown again before the frame was answered";
        }
        EXPECT_TRUE(viewable()) << "the window is on the screen again";
        m_worker.reset();
    }
    XDestroyWindow(m_display, cover);
}

// A game that shows nothing but black has given no frame: the scan ends with the capture failure.
TEST_F(ScannerX11, AnAllBlackGameWindowIsNoFrame)
{
    auto child = test::Child::start(test::fake_game_program(),
        { "--display", m_xvfb->display(), "--geometry", "320x240+10+10", "--paint", "0,0,320,240,000000" });
    ASSERT_TRUE(child) << child.error();
    m_game = std::move(*child);
    auto ready = m_game->read_line();
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("no output");
    ASSERT_TRUE(m_game->read_until("painted"));
    ASSERT_TRUE(m_desktop->set_foreground_window(platform::WindowHandle { std::stoull(ready->substr(6)) }));

    auto sources = capture_sources();
    EXPECT_EQ(scanner_test::error_of(scanner::capture(sources, "icon", platform::Point { 100, 100 })),
        std::string(scanner_capture::kPrefix) + std::string(scanner_capture::kNoFrameArrived)
            + std::string(scanner_capture::kFailureCode));
}

TEST_F(ScannerX11, PressesReachTheBindingsThroughTheHooksButInjectedOnesDoNot)
{
    start_game();
    // A keyboard of the server that is not an XTEST device, to stand for the physical keyboard.
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(m_display, &count);
    XID keyboard_id = 0;
    for (int i = 0; i < count; ++i) {
        if (devices[i].use == IsXExtensionKeyboard && devices[i].name
            && !std::strstr(devices[i].name, "XTEST"))
            keyboard_id = devices[i].id;
    }
    XFreeDeviceList(devices);
    TB_REQUIRE(keyboard_id != 0, "this X server has no keyboard besides its XTEST device");
    XDevice* keyboard = XOpenDevice(m_display, keyboard_id);
    ASSERT_NE(keyboard, nullptr);

    static scanner_input::InputState state([] { return platform::WindowHandle {}; });
    std::string display = m_xvfb->display();
    ASSERT_TRUE(
        scanner_input::start_with(state, [display] { return platform_x11::open_input_hook(display); }));
    (void)state.events();

    auto shift = XKeysymToKeycode(m_display, XK_Shift_L);
    auto letter = XKeysymToKeycode(m_display, XK_i);
    // Injected first: these must leave no trace.
    XTestFakeKeyEvent(m_display, shift, True, CurrentTime);
    XTestFakeKeyEvent(m_display, letter, True, CurrentTime);
    XTestFakeKeyEvent(m_display, letter, False, CurrentTime);
    XTestFakeKeyEvent(m_display, shift, False, CurrentTime);
    ASSERT_TRUE(device_key(m_display, keyboard, shift, true));
    ASSERT_TRUE(device_key(m_display, keyboard, letter, true));
    ASSERT_TRUE(device_key(m_display, keyboard, letter, false));
    ASSERT_TRUE(device_key(m_display, keyboard, shift, false));
    XSync(m_display, False);

    std::vector<scanner_input::Event> events;
    for (int i = 0; i < 400 && events.size() < 4; ++i) {
        auto more = state.events();
        events.insert(events.end(), more.begin(), more.end());
        if (events.size() < 4)
            std::this_thread::sleep_for(5ms);
    }
    XCloseDevice(m_display, keyboard);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].key, platform::kVkShift);
    EXPECT_TRUE(events[0].down);
    EXPECT_EQ(events[2].key, 0x49);
    EXPECT_FALSE(events[2].down);

    auto binding = scanner_input::parse("Shift+KeyI");
    ASSERT_TRUE(binding);
    EXPECT_TRUE(binding->matches(events[2], *m_desktop));
    EXPECT_FALSE(binding->matches(events[3], *m_desktop)); // I was up by then
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(state.events().empty()); // and no injected edge came late
}

}
