#include "group_transport/group_transport.h"

#include "base/error.h"

#include <memory>

namespace group_transport {

namespace json = base::json;

CountingInput::CountingInput(std::string_view text, std::size_t budget)
    : ForwardingInput(std::make_unique<json::TextInput>(text))
    , m_text(&static_cast<json::TextInput&>(inner()))
    , m_left(budget)
{
}

Result<bool> CountingInput::next_element()
{
    auto more = TRY(ForwardingInput::next_element());
    if (more)
        TRY(spend());
    return more;
}

Result<std::optional<std::string_view>> CountingInput::next_key()
{
    auto key = TRY(ForwardingInput::next_key());
    if (key)
        TRY(spend());
    return key;
}

Result<void> CountingInput::finish() { return m_text->finish(); }

Result<void> CountingInput::skip_rest_of_array()
{
    while (TRY(ForwardingInput::next_element()))
        TRY(skip());
    return {};
}

Result<void> CountingInput::spend()
{
    if (m_left == 0)
        return std::unexpected(fail("more values than the reader may keep"));
    --m_left;
    return {};
}

namespace {

    Result<void> read_members(CountingInput& in, Frame& frame)
    {
        auto token = TRY(in.next());
        // Not an object: no push and no reply, only checked to be one JSON value.
        if (token.kind != json::Kind::object) {
            if (token.kind == json::Kind::array)
                return in.skip_rest_of_array();
            return {};
        }
        return json::for_each_key(in, [&](std::string_view key) -> Result<void> {
            if (key == "data")
                return json::Codec<Value>::read(in, frame.data);
            if (key == "error")
                return json::Codec<Value>::read(in, frame.error);
            if (key != "type" && key != "id" && key != "ok")
                return in.skip();
            // A later copy of a key replaces the earlier one, as in any JSON object.
            std::string name(key);
            Value value;
            TRY(json::Codec<Value>::read(in, value));
            if (name == "type")
                frame.state_push = value.is_string() && value.get_ref<const std::string&>() == "state";
            else if (name == "id")
                frame.id
                    = value.is_number_unsigned() ? std::optional(value.get<std::uint64_t>()) : std::nullopt;
            else
                frame.ok = value.is_boolean() && value.get<bool>();
            return {};
        });
    }

}

Result<Frame> read_frame_payload(std::string_view payload, std::size_t max_values)
{
    CountingInput in(payload, max_values);
    Frame frame;
    if (!read_members(in, frame) || !in.finish())
        return base::error_message("group.unavailable");
    return frame;
}

Result<std::optional<Frame>> take_frame(std::string& buffer)
{
    if (buffer.size() < 4)
        return std::optional<Frame> {};
    auto byte
        = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[at])); };
    std::uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length == 0 || length > kMaxFramePayload)
        return base::error_message("group.unavailable");
    std::size_t end = 4 + static_cast<std::size_t>(length);
    if (buffer.size() < end)
        return std::optional<Frame> {};
    auto frame = TRY(read_frame_payload(std::string_view(buffer).substr(4, length)));
    buffer.erase(0, end);
    // A large frame leaves the buffer's room behind; the bytes after it are at most one read.
    if (buffer.capacity() > kKeptBufferBytes)
        buffer.shrink_to_fit();
    return std::optional<Frame>(std::move(frame));
}

}
