// Arbitrary bytes as a stream from the group server, fed to the frame reader in pieces whose sizes
// come from the input itself: however the stream is cut, the reader yields the same frames and the
// same first error, and a frame taken always leaves the bytes after it.

#include "group_transport/group_transport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// What a frame carries, as text, so that two readings can be compared.
std::string describe(const group_transport::Frame& frame)
{
    return std::string(frame.state_push ? "state " : "- ") + (frame.id ? std::to_string(*frame.id) : "-")
        + (frame.ok ? " ok " : " - ") + frame.error.dump() + " " + frame.data.dump();
}

struct Outcome {
    std::vector<std::string> frames;
    bool failed = false;
};

// Feeds `stream` in pieces of the given sizes (cycled), taking every frame after each piece.
Outcome read(const std::string& stream, const std::vector<std::size_t>& sizes)
{
    Outcome outcome;
    std::string buffer;
    std::size_t at = 0;
    std::size_t turn = 0;
    while (at < stream.size() && !outcome.failed) {
        std::size_t size = sizes.empty() ? stream.size() : sizes[turn++ % sizes.size()];
        buffer.append(stream, at, size);
        at += size;
        for (;;) {
            std::size_t before = buffer.size();
            auto taken = group_transport::take_frame(buffer);
            if (!taken) {
                check(taken.error() == "group.unavailable");
                check(buffer.size() == before);
                outcome.failed = true;
                break;
            }
            if (!*taken) {
                check(buffer.size() == before);
                break;
            }
            check(buffer.size() < before);
            outcome.frames.push_back(describe(**taken));
        }
    }
    return outcome;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first bytes choose the piece sizes (1 to 16), the rest is the stream.
    std::size_t count = data[0] % 8;
    if (size < 1 + count)
        return 0;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < count; ++i)
        sizes.push_back(1 + data[1 + i] % 16);
    std::string stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

    Outcome whole = read(stream, {});
    Outcome pieces = read(stream, sizes);
    check(whole.frames == pieces.frames);
    check(whole.failed == pieces.failed);
    return 0;
}
