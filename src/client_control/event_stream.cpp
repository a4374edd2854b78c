#include "client_control/event_stream.h"

namespace client_control {

EventStreamParser::EventStreamParser(std::function<void(std::string_view data)> on_event)
    : m_on_event(std::move(on_event))
{
}

EventStreamParser::Status EventStreamParser::feed(std::string_view piece)
{
    m_buffer.append(piece);
    // The bound applies to the whole piece before any line is looked at, so one huge piece
    // costs nothing beyond its copy.
    if (m_buffer.size() > kMaxBuffered)
        return Status::Abandon;

    std::size_t start = 0;
    while (true) {
        auto end = m_buffer.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string_view line(m_buffer.data() + start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        start = end + 1;
        if (take_line(line) == Status::Abandon)
            return Status::Abandon;
    }
    m_buffer.erase(0, start);
    return Status::Continue;
}

EventStreamParser::Status EventStreamParser::take_line(std::string_view line)
{
    if (line.empty()) {
        if (!m_data.empty()) {
            m_on_event(m_data);
            m_data.clear();
        }
        return Status::Continue;
    }
    constexpr std::string_view prefix = "data:";
    if (!line.starts_with(prefix))
        return Status::Continue;
    auto value = line.substr(prefix.size());
    if (value.starts_with(' '))
        value.remove_prefix(1);
    if (!m_data.empty())
        m_data.push_back('\n');
    m_data.append(value);
    if (m_data.size() > kMaxEventData)
        return Status::Abandon;
    return Status::Continue;
}

}
