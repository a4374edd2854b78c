#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gpu_ocr {

namespace ort {
    struct OrtSession;
    struct OrtMemoryInfo;
}

class OcrSession;

namespace detail {
    struct Recognition;
    std::expected<Recognition, std::string> read_crop(OcrSession&, std::span<const std::uint8_t>,
        std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    std::expected<Recognition, std::string> run_network(OcrSession&, std::span<float>);
}

// Writes the built-in ONNX Runtime library into its versioned folder under the local
// application-data folder, loads it and creates the process-wide environment. Runs once per
// process; every later call answers the stored outcome.
std::expected<void, std::string> prepare_runtime();

// One recogniser session and its class table. One owner, one thread at a time.
class OcrSession {
public:
    OcrSession(OcrSession&& other) noexcept;
    OcrSession& operator=(OcrSession&& other) noexcept;
    OcrSession(const OcrSession&) = delete;
    OcrSession& operator=(const OcrSession&) = delete;
    ~OcrSession();

    const std::vector<std::string>& labels() const { return m_labels; }

private:
    friend std::expected<OcrSession, std::string> session();
    friend std::expected<detail::Recognition, std::string> detail::read_crop(OcrSession&,
        std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
        std::uint32_t);
    friend std::expected<detail::Recognition, std::string> detail::run_network(OcrSession&, std::span<float>);
    friend std::expected<std::string, std::string> end_profiling(OcrSession&);
    OcrSession() = default;
    void release();

    ort::OrtSession* m_session { nullptr };
    ort::OrtMemoryInfo* m_memory_info { nullptr };
    std::string m_output_name;
    std::vector<std::string> m_labels;
};

// Builds a new session from the built-in model (after the runtime preparation).
std::expected<OcrSession, std::string> session();

// Reads the text of one crop of a BGRA image (rows packed, stride = image_width * 4).
// Empty when nothing was recognised or the mean confidence is below `minimum_confidence`.
std::expected<std::string, std::string> recognize(OcrSession& session, std::span<const std::uint8_t> pixels,
    std::uint32_t image_width, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
    float minimum_confidence);

// Ends the session's profiling and answers the name of the profile file written.
std::expected<std::string, std::string> end_profiling(OcrSession& session);

// The execution back end sessions run on: "DirectML" on Windows, "CPU" elsewhere.
std::string_view backend();

}
