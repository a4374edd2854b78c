#include "scanner_input/scanner_input.h"

#include "platform/fake_key_state.h"

#include "error_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace {

using scanner_input::Event;
using scanner_input::InputState;

std::vector<std::uint16_t> codes_of(std::string_view text)
{
    std::vector<std::uint16_t> codes;
    if (auto binding = scanner_input::parse(text)) {
        for (const auto& part : binding->parts)
            codes.push_back(part.code);
    }
    return codes;
}

TEST(ShortcutGrammar, PartsNameKeysExactly)
{
    struct Case {
        std::string text;
        std::vector<std::uint16_t> codes; // empty: does not parse
    };
    std::string twelve = "Ctrl+Shift+Alt+Meta+KeyA+KeyB+KeyC+KeyD+KeyE+KeyF+KeyG+KeyH";
    const Case cases[] = {
        { "Ctrl+Shift+KeyI", { 17, 16, 73 } },
        { "Shift+MouseRight", { 16, 2 } },
        { "MouseLeft+MouseMiddle+MouseBack+MouseForward", { 1, 4, 5, 6 } },
        { "Meta+F24", { 91, 135 } },
        { "NumpadEnter", { 13 } },
        { twelve, { 17, 16, 18, 91, 65, 66, 67, 68, 69, 70, 71, 72 } },
        { twelve + "+KeyJ", {} },
        { "ctrl+KeyI", {} },
        { "Ctrl++KeyI", {} },
        { "Ctrl+", {} },
        { "+KeyI", {} },
        { "", {} },
        { "Escape", {} },
        { "Ctrl+Ctrl", {} },
        { "NumpadEnter+Enter", {} },
        { std::string(181, 'x'), {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(codes_of(c.text), c.codes) << c.text;
}

TEST(ShortcutGrammar, PointerAddsTheLeftButtonOnlyForHoldClick)
{
    auto held = scanner_input::pointer("Shift", "hold-click");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->len(), 2u);
    EXPECT_EQ(held->parts.back(), (scanner_input::Part { "MouseLeft", 1 }));
    EXPECT_EQ(scanner_input::pointer("Shift+MouseRight", "hold-click")->len(), 2u);
    EXPECT_EQ(scanner_input::pointer("Shift", "press")->len(), 1u);
    EXPECT_FALSE(scanner_input::pointer("Shift+", "hold-click"));
}

TEST(ShortcutGrammar, ConflictsCompareKeySetsInAnyOrder)
{
    EXPECT_TRUE(scanner_input::conflicts("Shift+Ctrl+KeyQ", "Ctrl+Shift+KeyQ"));
    EXPECT_FALSE(scanner_input::conflicts("Ctrl+KeyQ", "Ctrl+Shift+KeyQ"));
    EXPECT_FALSE(scanner_input::conflicts("bad+", "bad+"));
    EXPECT_TRUE(scanner_input::mouse(6));
    EXPECT_FALSE(scanner_input::mouse(3));
}

Event release(std::uint16_t key, std::vector<std::uint16_t> held)
{
    Event event;
    event.key = key;
    event.down = false;
    event.held = std::move(held);
    return event;
}

TEST(ShortcutMatching, ReleasesFireWhileEveryKeyIsHeldAndNoOtherModifier)
{
    platform::FakeKeyState keys;
    keys.foreground_layout = { { 0x17, 73 }, { 0x10, 65 } }; // KeyI as I; KeyQ's position prints A
    struct Case {
        const char* why;
        const char* shortcut;
        const char* activation;
        Event event;
        bool fires;
    };
    const Case cases[] = {
        { "letter while another letter is held", "KeyI", "press", release(73, { 65, 73 }), true },
        { "letter while Ctrl is held", "KeyI", "press", release(73, { 17, 73 }), false },
        { "a press never fires", "KeyI", "press",
            [] {
                auto e = release(73, { 73 });
                e.down = true;
                return e;
            }(),
            false },
        { "any of three keys released", "Ctrl+Alt+KeyI", "press", release(17, { 17, 18, 73 }), true },
        { "one of them already up", "Ctrl+Alt+KeyI", "press", release(17, { 17, 73 }), false },
        { "hold-click releases the button", "Shift", "hold-click", release(1, { 1, 16 }), true },
        { "hold-click releases Shift", "Shift", "hold-click", release(16, { 1, 16 }), true },
        { "hold-click without the button", "Shift", "hold-click", release(16, { 16 }), false },
        { "key position through the layout", "KeyQ", "press", release(65, { 65 }), true },
        { "the printed letter is not the position", "KeyQ", "press", release(81, { 81 }), false },
        { "released key not in the binding", "Shift+KeyE", "press", release(70, { 16, 69, 70 }), false },
    };
    for (const auto& c : cases) {
        auto binding = scanner_input::pointer(c.shortcut, c.activation);
        ASSERT_TRUE(binding) << c.why;
        EXPECT_EQ(binding->matches(c.event, keys), c.fires) << c.why;
    }
}

struct Recording {
    std::uint64_t window = 7;
    InputState state { [this] { return platform::WindowHandle { window }; } };
};

TEST(InputRecording, AutoRepeatAndUnseenReleasesRecordNothing)
{
    Recording r;
    r.state.record(73, true, {});
    r.state.record(73, true, {});
    r.state.record(73, true, {});
    r.state.record(73, false, { 3, 4 });
    r.state.record(74, false, {});
    auto events = r.state.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].down);
    EXPECT_EQ(events[0].held, std::vector<std::uint16_t> { 73 });
    EXPECT_FALSE(events[1].down);
    EXPECT_EQ(events[1].held, std::vector<std::uint16_t> { 73 }); // the released key still held
    EXPECT_EQ(events[1].point, (platform::Point { 3, 4 }));
    EXPECT_EQ(events[1].window.value, 7u);
    EXPECT_TRUE(r.state.events().empty());
}

TEST(InputRecording, SidedModifiersFoldIntoTheGenericCodes)
{
    Recording r;
    for (std::uint16_t code : { 161, 163, 165, 92 })
        r.state.record(code, true, {});
    auto events = r.state.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].key, 16);
    EXPECT_EQ(events[1].key, 17);
    EXPECT_EQ(events[2].key, 18);
    EXPECT_EQ(events[3].key, 91);
    EXPECT_EQ(events[3].held, (std::vector<std::uint16_t> { 16, 17, 18, 91 }));
}

TEST(InputRecording, AReleaseMoreThanTenPixelsAwayIsADrag)
{
    struct Case {
        platform::Point release;
        bool dragged;
    };
    for (auto c : { Case { { 110, 200 }, false }, Case { { 111, 200 }, true }, Case { { 100, 189 }, true },
             Case { { 90, 210 }, false } }) {
        Recording r;
        r.state.record(1, true, { 100, 200 });
        r.state.record(1, false, c.release);
        auto events = r.state.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_FALSE(events[0].dragged);
        EXPECT_EQ(events[1].dragged, c.dragged) << c.release.x << "," << c.release.y;
    }
}

TEST(InputRecording, TheQueueKeepsTheNewest128)
{
    Recording r;
    for (int i = 0; i < 129; ++i)
        r.state.record(65, i % 2 == 0, { i, 0 });
    auto events = r.state.events();
    ASSERT_EQ(events.size(), 128u);
    EXPECT_EQ(events.front().point.x, 1);
    EXPECT_EQ(events.back().point.x, 128);
}

TEST(InputRecording, SeedingLeavesTheGenericModifiersClear)
{
    Recording r;
    std::array<bool, 256> down {};
    down[16] = down[160] = down[65] = true;
    r.state.seed(down);
    r.state.record(65, true, {}); // already down: nothing
    r.state.record(66, true, {});
    auto events = r.state.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].held, (std::vector<std::uint16_t> { 16, 65, 66 }));
}

// A hook fed by the test: the edges it is given reach the sink on the hook thread.
class FedHook final : public platform::InputHook {
public:
    struct Feed {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<platform::RawInput> inputs;
        bool done = false;
    };
    explicit FedHook(std::shared_ptr<Feed> feed)
        : m_feed(std::move(feed))
    {
    }
    std::array<bool, 256> keys_down() override { return {}; }
    void run(const std::function<void(const platform::RawInput&)>& sink) override
    {
        std::unique_lock lock(m_feed->mutex);
        for (;;) {
            m_feed->changed.wait(lock, [&] { return m_feed->done || !m_feed->inputs.empty(); });
            for (const auto& input : m_feed->inputs)
                sink(input);
            m_feed->inputs.clear();
            if (m_feed->done)
                return;
        }
    }

private:
    std::shared_ptr<Feed> m_feed;
};

TEST(InputHooks, TheHookThreadRecordsWhatTheHookDelivers)
{
    static Recording r; // outlives the hook thread
    auto feed = std::make_shared<FedHook::Feed>();
    auto started = scanner_input::start_with(r.state,
        [feed]() -> Result<std::unique_ptr<platform::InputHook>> { return std::make_unique<FedHook>(feed); });
    ASSERT_TRUE(started);
    {
        std::lock_guard lock(feed->mutex);
        feed->inputs = { { 5, true, { 1, 2 } }, { 5, false, { 1, 2 } } };
        feed->done = true;
    }
    feed->changed.notify_all();
    std::vector<Event> events;
    for (int i = 0; i < 500 && events.size() < 2; ++i) {
        auto more = r.state.events();
        events.insert(events.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].key, 5);
}

TEST(InputHooks, AHookThatCannotOpenOrReportInTimeFails)
{
    static Recording r;
    auto failing
        = []() -> Result<std::unique_ptr<platform::InputHook>> { return std::unexpected(std::string("no")); };
    EXPECT_EQ(
        scanner_test::error_of(scanner_input::start_with(r.state, failing)), scanner_input::kStartFailed);
    auto slow = []() -> Result<std::unique_ptr<platform::InputHook>> {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return std::unexpected(std::string("late"));
    };
    EXPECT_EQ(scanner_test::error_of(scanner_input::start_with(r.state, slow, std::chrono::milliseconds(20))),
        scanner_input::kStartFailed);
}

TEST(InputHooks, TheProcessStartRunsOnceAndRepeatsItsOutcome)
{
    // No hook is installed in this test program, so the start fails, and says so again at once.
    auto first = scanner_input::start();
    ASSERT_FALSE(first);
    EXPECT_EQ(scanner_test::error_of(first), scanner_input::kStartFailed);
    EXPECT_EQ(scanner_input::start(), first);
}

}
