#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace client_control {

// Splits a server-sent event stream into the data texts of its events. Bounded: a connection whose
// unsplit input or event data grows past the limits is given up, so a faulty service cannot make us
// hold large amounts of text.
class EventStreamParser {
public:
    static constexpr std::size_t kMaxBuffered = 131'072;
    static constexpr std::size_t kMaxEventData = 65'536;

    enum class Status { Continue, Abandon };

    // Called with the data text of every event that ends with an empty line and carries data.
    explicit EventStreamParser(std::function<void(std::string_view data)> on_event);

    // Adds one piece of the body as it arrived; Abandon means the connection must be dropped.
    Status feed(std::string_view piece);

private:
    Status take_line(std::string_view line);

    std::function<void(std::string_view)> m_on_event;
    std::string m_buffer;
    std::string m_data;
};

}
