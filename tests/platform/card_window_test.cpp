#include "platform/fake_desktop.h"
#include "platform/game_window.h"

#include "platform/handles.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using platform::FakeDesktop;
using platform::Point;
using platform::Rect;
using platform::WindowHandle;

namespace {

using platform_test::kCard;
using platform_test::kGame;
constexpr WindowHandle kSecondCard { 0x31 };
constexpr WindowHandle kTags { 0x40 };

class FakeCard final : public platform::CardWindow {
public:
    explicit FakeCard(std::optional<WindowHandle> handle)
        : m_handle(handle)
    {
    }
    std::optional<WindowHandle> native_handle() const override { return m_handle; }
    void accept_pointer_and_focus() override { ++accepted; }
    void run_on_main_thread(std::function<void()> task) override { tasks.push_back(std::move(task)); }

    void run_tasks()
    {
        for (auto& task : tasks)
            task();
        tasks.clear();
    }

    int accepted = 0;
    std::vector<std::function<void()>> tasks;

private:
    std::optional<WindowHandle> m_handle;
};

FakeDesktop card_over_game()
{
    FakeDesktop desktop;
    desktop.add({ .handle = kCard, .frame = Rect { 0, 0, 100, 100 } });
    desktop.add({ .handle = kGame, .image_name = "EscapeFromTarkov.exe", .frame = Rect { 0, 0, 800, 600 } });
    desktop.foreground = kGame;
    desktop.cursor = Point { 50, 50 };
    return desktop;
}

}

TEST(ActivateScannerHover, ActivatesTheHoveredCardOnTheMainThread)
{
    auto desktop = card_over_game();
    FakeCard card(kCard);
    platform::activate_scanner_hover(card, kGame, true, desktop);
    EXPECT_EQ(card.accepted, 0) << "the hover form keeps the window's settings";
    ASSERT_EQ(card.tasks.size(), 1u);
    EXPECT_EQ(desktop.foreground, kGame) << "nothing happens before the main thread runs the task";
    card.run_tasks();
    EXPECT_EQ(desktop.foreground, kCard);
    EXPECT_EQ(desktop.made_activatable, std::vector { kCard });
    EXPECT_TRUE(desktop.placed_topmost.empty());
}

TEST(ActivateScannerHover, LeavesTheForegroundAloneWhenTheHoverDoesNotHold)
{
    struct Case {
        std::string_view name;
        std::function<void(FakeDesktop&)> change;
    };
    const Case cases[] = {
        { "left button down", [](auto& d) { d.keys.down = { platform::kVkLeftButton }; } },
        { "forward button down", [](auto& d) { d.keys.down = { platform::kVkForwardButton }; } },
        { "card hidden", [](auto& d) { d.find(kCard)->visible = false; } },
        { "pointer over the game",
            [](auto& d) {
                d.cursor = Point { 300, 300 };
            } },
        { "pointer unknown", [](auto& d) { d.cursor.reset(); } },
        { "expected window no longer in front", [](auto& d) { d.foreground = WindowHandle { 0x99 }; } },
    };
    for (const auto& c : cases) {
        auto desktop = card_over_game();
        c.change(desktop);
        auto before = desktop.foreground;
        FakeCard card(kCard);
        platform::activate_scanner_hover(card, kGame, true, desktop);
        card.run_tasks();
        EXPECT_EQ(desktop.foreground, before) << c.name;
        EXPECT_TRUE(desktop.made_activatable.empty()) << c.name;
    }
}

TEST(ActivateScannerHover, ThePlacingFormUndoesClickThroughAndPutsTheCardOnTop)
{
    auto desktop = card_over_game();
    desktop.keys.down = { platform::kVkLeftButton }; // only the hover form looks at the buttons
    desktop.cursor = Point { 300, 300 };
    FakeCard card(kCard);
    platform::activate_scanner_hover(card, std::nullopt, false, desktop);
    EXPECT_EQ(card.accepted, 1);
    card.run_tasks();
    EXPECT_EQ(desktop.placed_topmost, std::vector { kCard });
    EXPECT_EQ(desktop.foreground, kCard);

    FakeCard no_handle(std::nullopt);
    platform::activate_scanner_hover(no_handle, std::nullopt, false, desktop);
    EXPECT_EQ(no_handle.accepted, 1);
    EXPECT_TRUE(no_handle.tasks.empty()) << "without a handle nothing is queued";
}

TEST(OverlayBelowCards, MovesTheTagsDirectlyBelowTheLowestCard)
{
    FakeDesktop desktop;
    desktop.add({ .handle = kTags });
    desktop.add({ .handle = kCard });
    desktop.add({ .handle = kGame });
    desktop.add({ .handle = kSecondCard });
    FakeCard tags(kTags), card(kCard), second(kSecondCard), unavailable(std::nullopt);
    const platform::AppWindow* cards[] = { &card, &unavailable, &second };

    platform::overlay_below_cards(tags, cards, desktop);
    EXPECT_EQ(
        desktop.restacks, (std::vector<std::pair<WindowHandle, WindowHandle>> { { kTags, kSecondCard } }));
    EXPECT_EQ(desktop.top_level_windows(), (std::vector { kCard, kGame, kSecondCard, kTags }));

    platform::overlay_below_cards(tags, cards, desktop);
    EXPECT_EQ(desktop.restacks.size(), 1u) << "already in place";
}

TEST(OverlayBelowCards, DoesNothingWithoutAVisibleCardAndVisibleTags)
{
    FakeCard tags(kTags), card(kCard);
    const platform::AppWindow* cards[] = { &card };
    for (auto hidden : { kTags, kCard }) {
        FakeDesktop desktop;
        desktop.add({ .handle = kTags });
        desktop.add({ .handle = kCard });
        desktop.find(hidden)->visible = false;
        platform::overlay_below_cards(tags, cards, desktop);
        EXPECT_TRUE(desktop.restacks.empty());
    }
    FakeDesktop no_card;
    no_card.add({ .handle = kTags });
    platform::overlay_below_cards(tags, cards, no_card);
    EXPECT_TRUE(no_card.restacks.empty());
}
