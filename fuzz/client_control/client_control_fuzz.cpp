// Received bytes as a document and as an event stream: nothing may crash, every accepted document
// writes back to text that reads as the same document, and the stream's bounds hold.

#include "client_control/event_stream.h"
#include "client_control/policy.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_document(std::string_view bytes)
{
    auto policy = client_control::parse(bytes);
    if (!policy)
        return;
    auto again = client_control::parse(client_control::serialize(*policy));
    if (!again || !(*again == *policy))
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_document(bytes);

    // The first byte chooses the piece size, so events get split at many places.
    if (bytes.empty())
        return 0;
    std::size_t piece = 1 + static_cast<unsigned char>(bytes.front()) % 64;
    bytes.remove_prefix(1);
    client_control::EventStreamParser parser([](std::string_view event) {
        if (event.size() > client_control::EventStreamParser::kMaxEventData)
            std::abort();
        check_document(event);
    });
    while (!bytes.empty()) {
        auto taken = bytes.substr(0, piece);
        bytes.remove_prefix(taken.size());
        if (parser.feed(taken) == client_control::EventStreamParser::Status::Abandon)
            break;
    }
    return 0;
}
