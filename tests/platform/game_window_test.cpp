#include "platform/fake_desktop.h"
#include "platform/game_window.h"

#include "platform/handles.h"

#include <gtest/gtest.h>

using platform::FakeDesktop;
using platform::GameRect;
using platform::Point;
using platform::Rect;
using platform::WindowHandle;

namespace {

using platform_test::kGame;
constexpr WindowHandle kOther { 0x20 };
using platform_test::kCard;
constexpr GameRect kGameRect { 100, 50, 800, 600 };

FakeDesktop::Window game_window(WindowHandle handle = kGame)
{
    return { .handle = handle,
        .image_name = "EscapeFromTarkov.exe",
        .client = kGameRect,
        .frame = Rect { 100, 30, 900, 650 } };
}

class ShellWindow final : public platform::AppWindow {
public:
    explicit ShellWindow(std::optional<WindowHandle> handle)
        : m_handle(handle)
    {
    }
    std::optional<WindowHandle> native_handle() const override { return m_handle; }

private:
    std::optional<WindowHandle> m_handle;
};

}

TEST(GameImageName, MatchesTheExecutableNameIgnoringAsciiCaseOnly)
{
    struct Case {
        std::string_view name;
        bool game;
    };
    const Case cases[] = {
        { "escapefromtarkov.exe", true }, { "EscapeFromTarkov.exe", true }, { "ESCAPEFROMTARKOV.EXE", true },
        { "xEscapeFromTarkov.exe", false }, { "EscapeFromTarkov.exe.bak", false },
        { "EscapeFromTarkov.ex", false }, { "EscapeFromTarkov", false }, { "", false },
        { "EscapeFromTarkov\xC3\xA9xe", false }, // non-ASCII is compared exactly
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::is_game_image_name(c.name), c.game) << c.name;
}

TEST(IsGameWindow, NeedsAnExistingWindowWhoseProcessCanBeRead)
{
    FakeDesktop desktop;
    desktop.add(game_window());
    desktop.add({ .handle = kOther, .image_name = "EscapeFromTarkov.exe.old" });
    desktop.add({ .handle = kCard }); // a process that cannot be opened
    EXPECT_TRUE(platform::is_game_window(kGame, desktop));
    EXPECT_FALSE(platform::is_game_window(kOther, desktop));
    EXPECT_FALSE(platform::is_game_window(kCard, desktop));
    EXPECT_FALSE(platform::is_game_window(WindowHandle {}, desktop));
    EXPECT_FALSE(platform::is_game_window(WindowHandle { 0x99 }, desktop));
}

TEST(FindGameWindow, TakesTheFirstVisibleGameWindowInStackingOrder)
{
    FakeDesktop desktop;
    desktop.add({ .handle = kOther, .image_name = "explorer.exe" });
    auto hidden = game_window(WindowHandle { 0x11 });
    hidden.visible = false;
    desktop.add(hidden);
    desktop.add(game_window(kGame));
    desktop.add(game_window(WindowHandle { 0x12 }));
    EXPECT_EQ(platform::find_game_window(desktop), kGame);

    FakeDesktop none;
    none.add({ .handle = kOther, .image_name = "explorer.exe" });
    EXPECT_EQ(platform::find_game_window(none), std::nullopt);
}

TEST(EnumGameWindow, StopsAtAGameWindowAndGoesOnOtherwise)
{
    FakeDesktop desktop;
    desktop.add(game_window());
    desktop.add({ .handle = kOther, .image_name = "explorer.exe" });
    std::optional<WindowHandle> slot;
    EXPECT_TRUE(platform::enum_game_window(kOther, slot, desktop));
    EXPECT_EQ(slot, std::nullopt);
    EXPECT_FALSE(platform::enum_game_window(kGame, slot, desktop));
    EXPECT_EQ(slot, kGame);
}

TEST(ForegroundGame, AnswersOnlyForAGameInFrontThatIsNotMinimised)
{
    FakeDesktop desktop;
    desktop.add(game_window());
    desktop.add({ .handle = kOther, .image_name = "explorer.exe", .client = GameRect { 0, 0, 10, 10 } });

    EXPECT_EQ(platform::foreground_game(desktop), std::nullopt) << "no foreground window";
    desktop.foreground = kOther;
    EXPECT_EQ(platform::foreground_game(desktop), std::nullopt);
    desktop.foreground = kGame;
    EXPECT_EQ(platform::foreground_game(desktop), (platform::ForegroundGame { kGame, kGameRect }));

    desktop.find(kGame)->minimized = true;
    EXPECT_EQ(platform::foreground_game(desktop), std::nullopt);
    EXPECT_EQ(platform::game_client_rect(kGame, desktop), kGameRect)
        << "the client rectangle ignores minimising";

    desktop.find(kGame)->minimized = false;
    desktop.find(kGame)->client.reset();
    EXPECT_EQ(platform::foreground_game(desktop), std::nullopt) << "geometry unavailable";
    EXPECT_EQ(platform::game_client_rect(kOther, desktop), std::nullopt) << "not the game";
}

TEST(ForegroundRoot, IsTheTopLevelWindowOfTheForegroundWindow)
{
    FakeDesktop desktop;
    desktop.add(game_window());
    desktop.add({ .handle = kOther, .root = kGame });
    EXPECT_EQ(platform::foreground_root(desktop), std::nullopt);
    desktop.foreground = kOther;
    EXPECT_EQ(platform::foreground_root(desktop), kGame);
    desktop.foreground = kGame;
    EXPECT_EQ(platform::foreground_root(desktop), kGame);
}

TEST(ScannerMouseButtons, MapsTheFiveButtonsToTheirBits)
{
    FakeDesktop desktop;
    EXPECT_EQ(platform::scanner_mouse_buttons(desktop), 0);
    desktop.keys.down = { platform::kVkLeftButton, platform::kVkForwardButton };
    EXPECT_EQ(platform::scanner_mouse_buttons(desktop), 0b10001);
    desktop.keys.down = { platform::kVkRightButton, platform::kVkMiddleButton, platform::kVkBackButton };
    EXPECT_EQ(platform::scanner_mouse_buttons(desktop), 0b01110);
}

TEST(WindowFocused, ComparesTheNativeHandleWithTheForegroundWindow)
{
    FakeDesktop desktop;
    desktop.add({ .handle = kCard });
    desktop.foreground = kCard;
    EXPECT_TRUE(platform::window_focused(ShellWindow(kCard), desktop));
    EXPECT_FALSE(platform::window_focused(ShellWindow(kOther), desktop));
    EXPECT_FALSE(platform::window_focused(ShellWindow(std::nullopt), desktop));
    desktop.foreground = {};
    EXPECT_FALSE(platform::window_focused(ShellWindow(WindowHandle {}), desktop));
}

TEST(PointerTests, FollowTheirTablesOfCases)
{
    FakeDesktop desktop;
    desktop.add({ .handle = kCard, .frame = Rect { 10, 20, 110, 220 } });
    desktop.add({ .handle = kOther, .visible = false, .frame = Rect { 10, 20, 110, 220 } });
    desktop.add({ .handle = kGame }); // no rectangle
    ShellWindow card(kCard), hidden(kOther), no_rect(kGame), no_handle(std::nullopt);

    desktop.cursor = Point { 50, 50 };
    EXPECT_FALSE(platform::pointer_outside(card, desktop));
    EXPECT_FALSE(platform::pointer_outside(hidden, desktop));
    EXPECT_FALSE(platform::pointer_outside(no_rect, desktop));
    EXPECT_FALSE(platform::pointer_outside(no_handle, desktop));
    desktop.cursor = Point { 110, 50 }; // the right edge is outside
    EXPECT_TRUE(platform::pointer_outside(card, desktop));
    desktop.cursor = Point { 50, 220 }; // the bottom edge too
    EXPECT_TRUE(platform::pointer_outside(card, desktop));
    desktop.cursor.reset();
    EXPECT_FALSE(platform::pointer_outside(card, desktop));

    EXPECT_FALSE(platform::screen_point_outside(card, Point { 10, 20 }, desktop));
    EXPECT_TRUE(platform::screen_point_outside(card, Point { 110, 20 }, desktop));
    EXPECT_TRUE(platform::screen_point_outside(card, Point { 10, 220 }, desktop));
    EXPECT_TRUE(platform::screen_point_outside(card, Point { 9, 20 }, desktop));
    EXPECT_TRUE(platform::screen_point_outside(hidden, Point { 50, 50 }, desktop));
    EXPECT_TRUE(platform::screen_point_outside(no_handle, Point { 50, 50 }, desktop));
    EXPECT_FALSE(platform::screen_point_outside(no_rect, Point { 5000, 5000 }, desktop));

    // A window raised over part of the card: a point there is not on the card.
    FakeDesktop covered;
    covered.add({ .handle = kOther, .frame = Rect { 60, 20, 200, 220 } });
    covered.add({ .handle = kCard, .frame = Rect { 10, 20, 110, 220 } });
    EXPECT_TRUE(platform::screen_point_outside(card, Point { 60, 50 }, covered));
    EXPECT_FALSE(platform::screen_point_outside(card, Point { 59, 50 }, covered));
}

TEST(PointerTargetsWindow, WantsTheVisibleWindowTopmostUnderTheCursor)
{
    FakeDesktop desktop;
    desktop.add({ .handle = kCard, .frame = Rect { 0, 0, 100, 100 } });
    desktop.add(game_window());
    ShellWindow card(kCard);
    desktop.cursor = Point { 50, 50 };
    EXPECT_TRUE(platform::pointer_targets_window(card, desktop));
    desktop.cursor = Point { 150, 50 }; // over the game
    EXPECT_FALSE(platform::pointer_targets_window(card, desktop));
    desktop.cursor.reset();
    EXPECT_FALSE(platform::pointer_targets_window(card, desktop));
    desktop.cursor = Point { 50, 50 };
    desktop.find(kCard)->visible = false;
    EXPECT_FALSE(platform::pointer_targets_window(card, desktop));
}

TEST(RestoreForeground, HandsTheForegroundBackOnlyFromTheCardToAnExistingTarget)
{
    FakeDesktop desktop;
    desktop.add(game_window());
    desktop.add({ .handle = kCard });
    desktop.add({ .handle = kOther });

    desktop.foreground = kOther;
    platform::restore_foreground(kGame, kCard, desktop);
    EXPECT_EQ(desktop.foreground, kOther) << "another window is in front";

    desktop.foreground = kCard;
    platform::restore_foreground(WindowHandle { 0x99 }, kCard, desktop);
    EXPECT_EQ(desktop.foreground, kCard) << "the target is gone";
    EXPECT_TRUE(desktop.foreground_requests.empty());

    platform::restore_foreground(kGame, kCard, desktop);
    EXPECT_EQ(desktop.foreground, kGame);
}
