#include "base/embedded.h"
#include "base/gzip.h"
#include "base/overrides.h"
#include "base/result.h"
#include "gpu_ocr/internal.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>

TB_DECLARE_EMBEDDED(gpu_ocr_model);
TB_DECLARE_EMBEDDED(gpu_ocr_model_int8);
TB_DECLARE_EMBEDDED(gpu_ocr_dictionary);

namespace gpu_ocr {

namespace {

    constexpr const char* kInvalidCrop = "Invalid OCR crop";
    constexpr const char* kClosed = "OCR runtime is closed";

    // Counts the calls inside the runtime so that closing can wait for them. Never destroyed:
    // threads still running at exit may reach it.
    struct Gate {
        std::mutex lock;
        std::condition_variable idle;
        int active = 0;
        bool closed = false;
    };

    Gate& gate()
    {
        static auto* shared = new Gate;
        return *shared;
    }

    // One call inside the runtime, or none once it is closed.
    class Use {
    public:
        Use()
        {
            std::lock_guard guard(gate().lock);
            m_open = !gate().closed;
            if (m_open)
                ++gate().active;
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use()
        {
            if (!m_open)
                return;
            {
                std::lock_guard guard(gate().lock);
                --gate().active;
            }
            gate().idle.notify_all();
        }
        explicit operator bool() const { return m_open; }

    private:
        bool m_open = false;
    };

    // Releases an ONNX Runtime object at scope end.
    template <typename T> struct Owned {
        void (*release)(T*) { nullptr };
        T* value { nullptr };
        ~Owned()
        {
            if (value)
                release(value);
        }
    };

#ifdef _WIN32
    std::wstring profile_prefix(const char* text) { return std::filesystem::path(text).wstring(); }

    struct OrtDmlApi {
        ort::OrtStatus*(TB_ORT_CALL* SessionOptionsAppendExecutionProvider_DML)(
            ort::OrtSessionOptions*, int device_id);
    };
#else
    std::string profile_prefix(const char* text) { return text; }
#endif

    std::expected<void, std::string> configure(const ort::Functions& api, ort::OrtSessionOptions* options)
    {
        auto check = [&api](ort::OrtStatus* status) { return ort::take_error(api, status); };
        std::string error;
#ifdef _WIN32
        // The DirectML device of adapter 0; there is no fallback to another provider.
        const void* provider = nullptr;
        if (error = check(api.GetExecutionProviderApi("DML", ort::kApiVersion, &provider)); !error.empty())
            return std::unexpected(error);
        auto* dml = static_cast<const OrtDmlApi*>(provider);
        if (error = check(dml->SessionOptionsAppendExecutionProvider_DML(options, 0)); !error.empty())
            return std::unexpected(error);
#endif
        // Sequential, one thread each and no spinning: an idle reader must not burn a core.
        if (error = check(api.SetSessionExecutionMode(options, ort::kExecutionModeSequential));
            !error.empty())
            return std::unexpected(error);
        if (error = check(api.DisableMemPattern(options)); !error.empty())
            return std::unexpected(error);
        if (error = check(api.EnableCpuMemArena(options)); !error.empty())
            return std::unexpected(error);
        if (error = check(api.SetIntraOpNumThreads(options, 1)); !error.empty())
            return std::unexpected(error);
        if (error = check(api.SetInterOpNumThreads(options, 1)); !error.empty())
            return std::unexpected(error);
        const std::pair<const char*, const char*> entries[] = {
            { "session.intra_op.allow_spinning", "0" },
            { "session.inter_op.allow_spinning", "0" },
            // The 8-bit model's products exactly on every x86-64 CPU: where the CPU has no 8-bit dot
            // products, the runtime's own int8 kernels saturate sums of two products at 16 bits,
            // and this has it run the 8-bit convolutions on its uint8 kernels there, which do not.
            { "session.x64quantprecision", "1" },
            // The 8-bit model is written with its 8-bit operations spelled out. The runtime's rewrites
            // for models of quantise-dequantise pairs would only copy the dequantisation of each 8-bit
            // convolution for each of its two readers and run it twice.
            { "session.disable_quant_qdq", "1" },
#ifdef _WIN32
            // Everything must run on DirectML; the CPU provider never takes over part of the network.
            { "session.disable_cpu_ep_fallback", "1" },
#endif
        };
        for (const auto& [key, value] : entries)
            if (error = check(api.AddSessionConfigEntry(options, key, value)); !error.empty())
                return std::unexpected(error);
        if (auto prefix = base::gpu_profile_prefix()) {
            auto text = profile_prefix(prefix->c_str());
            if (error = check(api.EnableProfiling(options, text.c_str())); !error.empty())
                return std::unexpected(error);
        }
        return {};
    }

    const ort::Functions& functions()
    {
        // Only reached with a session, which exists only after a successful preparation.
        return runtime()->api;
    }

}

OcrSession::State::~State()
{
    if (session)
        functions().ReleaseSession(std::exchange(session, nullptr));
    if (memory_info)
        functions().ReleaseMemoryInfo(std::exchange(memory_info, nullptr));
}

OcrSession::OcrSession(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

OcrSession::OcrSession(OcrSession&& other) noexcept = default;
OcrSession& OcrSession::operator=(OcrSession&& other) noexcept = default;
OcrSession::~OcrSession() = default;

const std::vector<std::string>& OcrSession::labels() const
{
    static const std::vector<std::string> none;
    return m_state ? m_state->labels : none;
}

std::expected<OcrSession, std::string> session(Precision precision)
{
    Use use;
    if (!use)
        return std::unexpected(std::string(kClosed));
    auto build = [&]() -> std::expected<OcrSession, std::string> {
        const auto& prepared = runtime();
        if (!prepared)
            return std::unexpected(prepared.error());
        const ort::Functions& api = prepared->api;

        const auto model = TRY(base::inflate_gzip(precision == Precision::Int8
                ? base::embedded_bytes(gpu_ocr_model_int8, gpu_ocr_model_int8_size)
                : base::embedded_bytes(gpu_ocr_model, gpu_ocr_model_size)));

        Owned<ort::OrtSessionOptions> options { api.ReleaseSessionOptions };
        if (auto error = ort::take_error(api, api.CreateSessionOptions(&options.value)); !error.empty())
            return std::unexpected(error);
        if (!options.value)
            return std::unexpected(std::string("ONNX Runtime returned a null session options pointer"));
        TRY(configure(api, options.value));

        Owned<ort::OrtSession> created { api.ReleaseSession };
        if (auto error = ort::take_error(api,
                api.CreateSessionFromArray(
                    prepared->environment, model.data(), model.size(), options.value, &created.value));
            !error.empty())
            return std::unexpected(error);

        std::size_t outputs = 0;
        if (auto error = ort::take_error(api, api.SessionGetOutputCount(created.value, &outputs));
            !error.empty())
            return std::unexpected(error);
        if (outputs == 0)
            return std::unexpected(std::string("OCR model has no output"));
        ort::OrtAllocator* allocator = nullptr;
        if (auto error = ort::take_error(api, api.GetAllocatorWithDefaultOptions(&allocator)); !error.empty())
            return std::unexpected(error);
        char* name = nullptr;
        if (auto error = ort::take_error(api, api.SessionGetOutputName(created.value, 0, allocator, &name));
            !error.empty())
            return std::unexpected(error);
        std::string output_name = name ? name : "";
        if (name)
            ort::take_error(api, api.AllocatorFree(allocator, name));

        Owned<ort::OrtMemoryInfo> memory { api.ReleaseMemoryInfo };
        if (auto error = ort::take_error(
                api, api.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &memory.value));
            !error.empty())
            return std::unexpected(error);

        auto state = std::make_unique<OcrSession::State>();
        state->session = std::exchange(created.value, nullptr);
        state->memory_info = std::exchange(memory.value, nullptr);
        state->output_name = std::move(output_name);
        state->labels = class_table(base::embedded_text(gpu_ocr_dictionary, gpu_ocr_dictionary_size));
        return OcrSession(std::move(state));
    };
    try {
        return build();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace detail {

    int calls_inside()
    {
        std::lock_guard guard(gate().lock);
        return gate().active;
    }

    std::expected<Recognition, std::string> read_crop(OcrSession& session,
        std::span<const std::uint8_t> pixels, std::uint32_t image_width, const Crop& crop)
    {
        if (!crop_is_valid(pixels.size(), image_width, crop))
            return std::unexpected(std::string(kInvalidCrop));
        std::vector<float> input(kInputValues, 0.0F);
        std::size_t width = network_width(fill_input(pixels.data(), image_width, crop, input));
        narrow_input(input, width);
        return run_network(session, input, width);
    }

    std::expected<Recognition, std::string> run_network(
        OcrSession& session, std::span<float> input, std::size_t width)
    {
        auto* state = session.state();
        if (!state || !state->session)
            return std::unexpected(std::string("OCR session is not open"));
        if (width == 0 || width > kInputWidth || input.size() < kInputPlanes * kInputHeight * width)
            return std::unexpected(std::string("OCR input has the wrong size"));
        const ort::Functions& api = functions();

        const std::int64_t shape[] = { 1, kInputPlanes, kInputHeight, static_cast<std::int64_t>(width) };
        Owned<ort::OrtValue> tensor { api.ReleaseValue };
        if (auto error = ort::take_error(api,
                api.CreateTensorWithDataAsOrtValue(state->memory_info, input.data(),
                    kInputPlanes * kInputHeight * width * sizeof(float), shape, std::size(shape),
                    ort::kElementTypeFloat, &tensor.value));
            !error.empty())
            return std::unexpected(error);

        const char* input_names[] = { "x" };
        const char* output_names[] = { state->output_name.c_str() };
        const ort::OrtValue* inputs[] = { tensor.value };
        Owned<ort::OrtValue> output { api.ReleaseValue };
        if (auto error = ort::take_error(api,
                api.Run(state->session, nullptr, input_names, inputs, 1, output_names, 1, &output.value));
            !error.empty())
            return std::unexpected(error);

        Owned<ort::OrtTensorTypeAndShapeInfo> info { api.ReleaseTensorTypeAndShapeInfo };
        if (auto error = ort::take_error(api, api.GetTensorTypeAndShape(output.value, &info.value));
            !error.empty())
            return std::unexpected(error);
        int element_type = 0;
        std::size_t rank = 0;
        std::size_t count = 0;
        if (auto error = ort::take_error(api, api.GetTensorElementType(info.value, &element_type));
            !error.empty())
            return std::unexpected(error);
        if (auto error = ort::take_error(api, api.GetDimensionsCount(info.value, &rank)); !error.empty())
            return std::unexpected(error);
        if (auto error = ort::take_error(api, api.GetTensorShapeElementCount(info.value, &count));
            !error.empty())
            return std::unexpected(error);
        // A model of another shape is refused rather than read out of bounds.
        if (element_type != ort::kElementTypeFloat || rank < 3)
            return std::unexpected(std::string("OCR output has an unexpected type or shape"));
        std::vector<std::int64_t> dims(rank);
        if (auto error = ort::take_error(api, api.GetDimensions(info.value, dims.data(), dims.size()));
            !error.empty())
            return std::unexpected(error);
        if (dims[2] <= 0)
            return Recognition {};
        void* data = nullptr;
        if (auto error = ort::take_error(api, api.GetTensorMutableData(output.value, &data)); !error.empty())
            return std::unexpected(error);
        if (!data)
            return Recognition {};
        std::span<const float> values(static_cast<const float*>(data), count);
        return decode_ctc(values, static_cast<std::size_t>(dims[2]), state->labels);
    }

}

std::expected<std::string, std::string> recognize(OcrSession& session, std::span<const std::uint8_t> pixels,
    std::uint32_t image_width, const Crop& crop, float minimum_confidence)
{
    Use use;
    if (!use)
        return std::unexpected(std::string(kClosed));
    try {
        auto read = TRY(detail::read_crop(session, pixels, image_width, crop));
        return detail::keep_confident(std::move(read), minimum_confidence);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::string, std::string> end_profiling(OcrSession& session)
{
    auto* state = session.state();
    if (!state || !state->session)
        return std::unexpected(std::string("OCR session is not open"));
    const ort::Functions& api = functions();
    ort::OrtAllocator* allocator = nullptr;
    if (auto error = ort::take_error(api, api.GetAllocatorWithDefaultOptions(&allocator)); !error.empty())
        return std::unexpected(error);
    char* name = nullptr;
    if (auto error = ort::take_error(api, api.SessionEndProfiling(state->session, allocator, &name));
        !error.empty())
        return std::unexpected(error);
    std::string text = name ? name : "";
    if (name)
        ort::take_error(api, api.AllocatorFree(allocator, name));
    return text;
}

void close_runtime(std::chrono::milliseconds limit)
{
    std::unique_lock guard(gate().lock);
    gate().closed = true;
    gate().idle.wait_for(guard, limit, [] { return gate().active == 0; });
}

std::string_view backend()
{
#ifdef _WIN32
    return "DirectML";
#else
    return "CPU";
#endif
}

}
