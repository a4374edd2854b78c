#include "base/thread_name.h"
#include "scanner_input/scanner_input.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

namespace scanner_input {

InputState::InputState(Foreground foreground, std::function<Clock::time_point()> now)
    : m_foreground(std::move(foreground))
    , m_now(std::move(now))
{
}

void InputState::record(std::uint16_t raw_code, bool down, platform::Point point)
{
    if (raw_code > 255)
        return;
    std::lock_guard lock(m_mutex);
    if (m_keys[raw_code] == down)
        return; // auto-repeat, or the release of a press that was not seen
    if (down)
        m_keys[raw_code] = true;

    Event event;
    for (std::size_t code = 0; code < m_keys.size(); ++code) {
        if (m_keys[code])
            event.held.push_back(fold(static_cast<std::uint16_t>(code)));
    }
    std::ranges::sort(event.held);
    event.held.erase(std::unique(event.held.begin(), event.held.end()), event.held.end());

    if (mouse(raw_code)) {
        auto& button = m_buttons[raw_code];
        if (down) {
            button = Button { true, point };
        } else {
            event.dragged = button.pressed
                && (std::abs(static_cast<std::int64_t>(point.x) - button.point.x) > kDragDistance
                    || std::abs(static_cast<std::int64_t>(point.y) - button.point.y) > kDragDistance);
            button.pressed = false;
            m_keys[raw_code] = false;
        }
    } else if (!down) {
        m_keys[raw_code] = false;
    }
    event.key = fold(raw_code);
    event.down = down;
    event.point = point;
    event.window = m_foreground ? m_foreground() : platform::WindowHandle {};
    event.at = m_now();
    if (m_queue.size() >= kQueueLimit)
        m_queue.pop_front();
    m_queue.push_back(std::move(event));
}

std::vector<Event> InputState::events()
{
    std::lock_guard lock(m_mutex);
    std::vector<Event> drained(
        std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
    m_queue.clear();
    return drained;
}

void InputState::seed(const std::array<bool, 256>& down)
{
    std::lock_guard lock(m_mutex);
    m_keys = down;
    // The generic codes would never see their release: the hooks report the sided codes.
    for (std::uint16_t generic : { platform::kVkShift, platform::kVkControl, platform::kVkAlt })
        m_keys[generic] = false;
}

InputState& process_input()
{
    static InputState state([] { return platform::system_desktop().foreground_window(); });
    return state;
}

Result<void> start_with(
    InputState& state, const platform::InputHookFactory& factory, std::chrono::milliseconds wait)
{
    auto report = std::make_shared<std::promise<bool>>();
    auto reported = report->get_future();
    try {
        std::thread thread([&state, factory, report] {
            base::name_this_thread("scanner-input");
            auto hook
                = factory ? factory() : Result<std::unique_ptr<platform::InputHook>>(std::unexpected(""));
            if (!hook || !*hook) {
                report->set_value(false);
                return;
            }
            state.seed((*hook)->keys_down());
            report->set_value(true);
            (*hook)->run([&state](const platform::RawInput& input) {
                state.record(input.code, input.down, input.point);
            });
            // The hook's source is gone (a lost display): closing it could only fail again, and the
            // thread was to live as long as the process anyway.
            // Kept, never destroyed: not even at exit may the dead connection be closed.
            static std::mutex ended_mutex;
            static auto* ended = new std::vector<std::unique_ptr<platform::InputHook>>();
            std::lock_guard lock(ended_mutex);
            ended->push_back(std::move(*hook));
        });
        thread.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (reported.wait_for(wait) != std::future_status::ready || !reported.get())
        return std::unexpected(std::string(kStartFailed));
    return {};
}

Result<void> start()
{
    static const Result<void> outcome = start_with(process_input(), platform::session_input_hook());
    return outcome;
}

std::vector<Event> events() { return process_input().events(); }

}
