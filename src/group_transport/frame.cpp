#include "group_transport/group_transport.h"

#include "base/error.h"

namespace group_transport {

Result<std::optional<Value>> take_frame(std::string& buffer)
{
    if (buffer.size() < 4)
        return std::optional<Value> {};
    auto byte
        = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[at])); };
    std::uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length == 0 || length > kMaxFramePayload)
        return base::error_message("group.unavailable");
    std::size_t end = 4 + static_cast<std::size_t>(length);
    if (buffer.size() < end)
        return std::optional<Value> {};
    auto value = base::json::parse(std::string_view(buffer).substr(4, length));
    if (!value)
        return base::error_message("group.unavailable");
    buffer.erase(0, end);
    return std::optional<Value>(std::move(*value));
}

}
