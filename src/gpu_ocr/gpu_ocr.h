#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gpu_ocr {

// A rectangle of an image, in pixels from its top-left corner.
struct Crop {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Writes the built-in ONNX Runtime library into its versioned folder under the local
// application-data folder, loads it and creates the process-wide environment. Runs once per
// process; every later call answers the stored outcome.
std::expected<void, std::string> prepare_runtime();

// One recogniser session and its class table. One owner, one thread at a time.
class OcrSession {
public:
    // The runtime's objects behind the session; the module's own code reaches them.
    struct State;

    explicit OcrSession(std::unique_ptr<State> state);
    OcrSession(OcrSession&& other) noexcept;
    OcrSession& operator=(OcrSession&& other) noexcept;
    OcrSession(const OcrSession&) = delete;
    OcrSession& operator=(const OcrSession&) = delete;
    ~OcrSession();

    const std::vector<std::string>& labels() const;
    // Null once the session has been moved from.
    State* state() const { return m_state.get(); }

private:
    std::unique_ptr<State> m_state;
};

// The built-in model's two forms: the network in 32-bit floats, and the same network with its
// backbone's pointwise convolutions and its classifier in 8-bit integers, which runs faster on CPUs with
// 8-bit dot products and reads at least as many texts exactly (the float form stays as the reference it is
// held to).
enum class Precision { Float, Int8 };

// Builds a new session from the built-in model (after the runtime preparation).
std::expected<OcrSession, std::string> session(Precision precision = Precision::Int8);

// Reads the text of one crop of a BGRA image (rows packed, stride = image_width * 4).
// Empty when nothing was recognised or the mean confidence is below `minimum_confidence`.
std::expected<std::string, std::string> recognize(OcrSession& session, std::span<const std::uint8_t> pixels,
    std::uint32_t image_width, const Crop& crop, float minimum_confidence);

// Ends the session's profiling and answers the name of the profile file written.
std::expected<std::string, std::string> end_profiling(OcrSession& session);

// Ends the use of ONNX Runtime before the process exits. The runtime's own objects are torn down
// at exit, while threads the program never joins (the raid readers) may still be inside it: this
// waits up to `limit` for the calls in progress, and every later session or reading is refused.
void close_runtime(std::chrono::milliseconds limit);

// The execution back end sessions run on: "DirectML" on Windows, "CPU" elsewhere.
std::string_view backend();

}
