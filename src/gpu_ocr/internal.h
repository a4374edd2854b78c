#pragma once

// Pieces of the OCR that the module's own tests and benchmark reach directly.

#include "gpu_ocr/gpu_ocr.h"
#include "gpu_ocr/ort_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gpu_ocr {

inline constexpr std::size_t kInputWidth = 640;
inline constexpr std::size_t kInputHeight = 48;
inline constexpr std::size_t kInputPlanes = 3;
inline constexpr std::size_t kInputValues = kInputPlanes * kInputHeight * kInputWidth;

// Runtime preparation.
// True when the file reads and has the same SHA-256 digest as `content`.
bool file_matches(const std::filesystem::path& path, std::span<const std::uint8_t> content);
std::expected<std::filesystem::path, std::string> write_verified(
    const std::filesystem::path& folder, std::string_view name, std::span<const std::uint8_t> content);

// Steps up to the written files: inflates the libraries, creates the version folder under
// `local_app_data` and makes its files match the built-in ones. Answers the library's path.
// `library_digest`, when given, receives the SHA-256 of the library as built in.
std::expected<std::filesystem::path, std::string> install_runtime(
    const std::filesystem::path& local_app_data, std::array<std::uint8_t, 32>* library_digest = nullptr);

// Names of the files of the version folder, in the order they are written.
std::vector<std::string> runtime_file_names();

struct Runtime {
    ort::Functions api {};
    ort::OrtEnv* environment { nullptr };
};

// Loads the library by its full path (on Windows DirectML from the same folder first), checks
// that it is ONNX Runtime 1.22 and creates the environment "Tollenbrook OCR". With `expected`, the
// library is loaded only when its content has that SHA-256, checked on the descriptor it is
// loaded through.
std::expected<Runtime, std::string> load_runtime(const std::filesystem::path& library_path,
    const std::optional<std::array<std::uint8_t, 32>>& expected = std::nullopt);

// The once-initialised outcome of the preparation.
const std::expected<Runtime, std::string>& runtime();

// Recognition.
std::vector<std::string> class_table(std::string_view dictionary);
bool crop_is_valid(std::size_t byte_count, std::uint32_t image_width, const Crop& crop);
std::size_t scaled_width(std::uint32_t width, std::uint32_t height);
// Scales the crop into `input` (kInputValues floats, already zero) and answers the scaled width.
std::size_t fill_input(
    const std::uint8_t* pixels, std::uint32_t image_width, const Crop& crop, std::span<float> input);
// The width the network runs at for `columns` scaled columns: the next multiple of
// kWidthStep, at most kInputWidth. The source network reads a row best at about its own
// width; a wide mid-grey tail reads as extra characters.
inline constexpr std::size_t kWidthStep = 32;
std::size_t network_width(std::size_t columns);
// Moves the first `width` columns of every row of a filled input together, so that `input`
// starts with a [1, 3, 48, width] tensor.
void narrow_input(std::span<float> input, std::size_t width);

struct OcrSession::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

    ort::OrtSession* session { nullptr };
    ort::OrtMemoryInfo* memory_info { nullptr };
    std::string output_name;
    std::vector<std::string> labels;
};

namespace detail {

    // How many calls are inside the runtime now (close_runtime waits for none).
    int calls_inside();

    struct Recognition {
        std::string text;
        float confidence { 0.0F }; // mean of the appended steps' best values; 0 when nothing was appended
    };

    Recognition decode_ctc(
        std::span<const float> values, std::size_t classes, const std::vector<std::string>& labels);

    std::expected<Recognition, std::string> read_crop(OcrSession& session,
        std::span<const std::uint8_t> pixels, std::uint32_t image_width, const Crop& crop);

    // Runs the network once on an input tensor of [1, 3, 48, width] and decodes its output.
    std::expected<Recognition, std::string> run_network(
        OcrSession& session, std::span<float> input, std::size_t width = kInputWidth);

    // The text when its mean confidence reaches the minimum, else the empty text.
    std::string keep_confident(Recognition recognition, float minimum_confidence);

}

}
