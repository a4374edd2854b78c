#include "runtime/raid_reader_slot.h"

namespace runtime {

void RaidReaderSlot::hand_over(RaidReadRequest request)
{
    {
        std::lock_guard lock(m_mutex);
        m_request = std::move(request);
    }
    m_wake.notify_one();
}

RaidReadRequest RaidReaderSlot::take()
{
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return m_request.has_value(); });
    RaidReadRequest request = std::move(*m_request);
    m_request.reset();
    return request;
}

std::optional<RaidReadRequest> RaidReaderSlot::take_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_wake.wait_for(lock, timeout, [this] { return m_request.has_value(); }))
        return std::nullopt;
    RaidReadRequest request = std::move(*m_request);
    m_request.reset();
    return request;
}

std::optional<std::uint64_t> RaidReaderSlot::look() const
{
    std::lock_guard lock(m_mutex);
    if (!m_request)
        return std::nullopt;
    return m_request->at;
}

}
