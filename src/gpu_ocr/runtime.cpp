#include "base/app_data.h"
#include "base/atomic_file.h"
#include "base/embedded.h"
#include "base/file.h"
#include "base/gzip.h"
#include "base/hex.h"
#include "base/kept_files.h"
#include "base/library.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "gpu_ocr/internal.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

TB_DECLARE_EMBEDDED(gpu_ocr_runtime_library);
TB_DECLARE_EMBEDDED(gpu_ocr_runtime_license);
TB_DECLARE_EMBEDDED(gpu_ocr_model_license);
#ifdef _WIN32
TB_DECLARE_EMBEDDED(gpu_ocr_directml_library);
TB_DECLARE_EMBEDDED(gpu_ocr_directml_license);
TB_DECLARE_EMBEDDED(gpu_ocr_directml_notices);
TB_DECLARE_EMBEDDED(gpu_ocr_runtime_notices);
#endif

namespace gpu_ocr {

namespace {

    constexpr const char* kEnvironmentName = "Tollenbrook OCR";
    constexpr const char* kNoLocalFolder = "Local application folder unavailable";
    constexpr const char* kNotPrepared = "OCR runtime could not be prepared";

#ifdef _WIN32
    constexpr const char* kRuntimeFileName = "onnxruntime.dll";
#else
    constexpr const char* kRuntimeFileName = "libonnxruntime.so.1";
#endif

    std::span<const std::uint8_t> bytes_of(const unsigned char* data, unsigned long size)
    {
        return base::embedded_bytes(data, size);
    }

    std::string random_uuid()
    {
        std::array<std::uint8_t, 16> bytes {};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            // Only uniqueness matters here, so a weaker source is acceptable when the generator fails.
            std::random_device device;
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(device());
        }
        bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
        std::string text = base::hex(bytes);
        return text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-"
            + text.substr(16, 4) + "-" + text.substr(20);
    }

    struct File {
        const char* name;
        std::span<const std::uint8_t> content;
    };

    struct Library {
#ifdef _WIN32
        HMODULE handle { nullptr };
#else
        void* handle { nullptr };
#endif
    };

    std::expected<Library, std::string> load_library(
        const std::filesystem::path& path, const std::optional<base::Sha256Digest>& expected = std::nullopt)
    {
#ifdef _WIN32
        // Dependents come only from the library's own folder and the system folder; no error dialog.
        DWORD previous = 0;
        SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous);
        HMODULE handle = LoadLibraryExW(
            path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        DWORD error = GetLastError();
        SetThreadErrorMode(previous, nullptr);
        if (!handle)
            return std::unexpected(std::system_category().message(static_cast<int>(error)));
        return Library { handle };
#else
        auto loaded = base::load_library(path, expected);
        if (!loaded)
            return std::unexpected(loaded.error());
        return Library { loaded->handle };
#endif
    }

    void release_library(Library library)
    {
#ifdef _WIN32
        FreeLibrary(library.handle);
#else
        ::dlclose(library.handle);
#endif
    }

    void* find_symbol(Library library, const char* name)
    {
#ifdef _WIN32
        return reinterpret_cast<void*>(GetProcAddress(library.handle, name));
#else
        return ::dlsym(library.handle, name);
#endif
    }

    std::expected<Runtime, std::string> create_environment(Library library)
    {
        auto* get_api_base = reinterpret_cast<ort::GetApiBaseFn*>(find_symbol(library, "OrtGetApiBase"));
        if (!get_api_base)
            return std::unexpected(std::string("ONNX Runtime library has no OrtGetApiBase"));
        const ort::OrtApiBase* base = get_api_base();
        const char* version = base ? base->GetVersionString() : nullptr;
        if (!version || std::strncmp(version, ort::kVersionPrefix, std::strlen(ort::kVersionPrefix)) != 0)
            return std::unexpected("ONNX Runtime " + std::string(version ? version : "of unknown version")
                + " found where 1.22 is required");
        const void* const* table = base->GetApi(ort::kApiVersion);
        if (!table)
            return std::unexpected("ONNX Runtime " + std::string(version) + " does not offer API version 22");
        Runtime runtime;
        ort::bind(table, runtime.api);
        ort::OrtEnv* environment = nullptr;
        std::string error = ort::take_error(
            runtime.api, runtime.api.CreateEnv(ort::kLoggingLevelWarning, kEnvironmentName, &environment));
        if (!error.empty())
            return std::unexpected(error);
        if (!environment)
            return std::unexpected(std::string("ONNX Runtime returned no environment"));
        runtime.environment = environment;
        return runtime;
    }

    std::expected<Runtime, std::string> prepare_now()
    {
        try {
            // The resolver's own explanation is replaced by the text callers rely on.
            auto local = base::local_app_data_folder();
            if (!local)
                return std::unexpected(std::string(kNoLocalFolder));
            base::Sha256Digest written {};
            auto library_path = install_runtime(*local, &written);
            if (!library_path)
                return std::unexpected(library_path.error());
            return load_runtime(*library_path, written);
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

}

namespace ort {

    void bind(const void* const* table, Functions& f)
    {
        auto at = [table](auto& slot, std::size_t index) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(const_cast<void*>(table[index]));
        };
        at(f.GetErrorMessage, 2);
        at(f.CreateEnv, 3);
        at(f.CreateSessionFromArray, 8);
        at(f.Run, 9);
        at(f.CreateSessionOptions, 10);
        at(f.SetSessionExecutionMode, 13);
        at(f.EnableProfiling, 14);
        at(f.DisableMemPattern, 17);
        at(f.EnableCpuMemArena, 18);
        at(f.SetIntraOpNumThreads, 24);
        at(f.SetInterOpNumThreads, 25);
        at(f.SessionGetOutputCount, 31);
        at(f.SessionGetOutputName, 37);
        at(f.CreateTensorWithDataAsOrtValue, 49);
        at(f.GetTensorMutableData, 51);
        at(f.GetTensorElementType, 60);
        at(f.GetDimensionsCount, 61);
        at(f.GetDimensions, 62);
        at(f.GetTensorShapeElementCount, 64);
        at(f.GetTensorTypeAndShape, 65);
        at(f.CreateCpuMemoryInfo, 69);
        at(f.AllocatorFree, 76);
        at(f.GetAllocatorWithDefaultOptions, 78);
        at(f.ReleaseEnv, 92);
        at(f.ReleaseStatus, 93);
        at(f.ReleaseMemoryInfo, 94);
        at(f.ReleaseSession, 95);
        at(f.ReleaseValue, 96);
        at(f.ReleaseTensorTypeAndShapeInfo, 99);
        at(f.ReleaseSessionOptions, 100);
        at(f.SessionEndProfiling, 110);
        at(f.AddSessionConfigEntry, 130);
        at(f.GetExecutionProviderApi, 195);
    }

    std::string take_error(const Functions& functions, OrtStatus* status)
    {
        if (!status)
            return {};
        const char* message = functions.GetErrorMessage(status);
        std::string text = message && *message ? message : "ONNX Runtime reported an error without a message";
        functions.ReleaseStatus(status);
        return text;
    }

}

bool file_matches(const std::filesystem::path& path, std::span<const std::uint8_t> content)
{
    // One byte past the content is enough to tell a longer file apart: a large file in its place
    // is never read whole.
    auto read = base::read_file(path, content.size() + 1);
    return read && base::sha256(*read) == base::sha256(content);
}

std::expected<std::filesystem::path, std::string> write_verified(
    const std::filesystem::path& folder, std::string_view name, std::span<const std::uint8_t> content)
{
    auto target = folder / std::string(name);
    if (file_matches(target, content))
        return target;
    auto temporary = folder / (std::string(name) + "." + random_uuid() + ".tmp");
    // Flushed before the rename, and the rename flushed: a crash leaves the old file or the whole
    // new one, never a library cut short.
    std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
    if (auto written = base::write_file_durably(temporary, bytes); !written) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(written.error());
    }
    if (base::replace_file(temporary, target))
        return target;
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    // Another instance may have completed the same file meanwhile.
    if (file_matches(target, content))
        return target;
    return std::unexpected(std::string(kNotPrepared));
}

std::vector<std::string> runtime_file_names()
{
#ifdef _WIN32
    return { "DirectML.dll", "onnxruntime.dll", "DirectML-LICENSE.txt", "DirectML-ThirdPartyNotices.txt",
        "ONNXRuntime-LICENSE", "ONNXRuntime-ThirdPartyNotices.txt", "RapidOCR-LICENSE" };
#else
    return { kRuntimeFileName, "ONNXRuntime-LICENSE", "RapidOCR-LICENSE" };
#endif
}

std::expected<std::filesystem::path, std::string> install_runtime(
    const std::filesystem::path& local_app_data, base::Sha256Digest* library_digest)
{
#ifdef _WIN32
    auto directml = base::inflate_gzip(bytes_of(gpu_ocr_directml_library, gpu_ocr_directml_library_size));
    if (!directml)
        return std::unexpected(directml.error());
#endif
    auto library = base::inflate_gzip(bytes_of(gpu_ocr_runtime_library, gpu_ocr_runtime_library_size));
    if (!library)
        return std::unexpected(library.error());

#ifdef _WIN32
    base::Sha256 hash;
    hash.update(*directml);
    hash.update(*library);
    auto digest = hash.finish();
#else
    // Without DirectML the version is that of the one library.
    auto digest = base::sha256(*library);
#endif
    if (library_digest)
        *library_digest = base::sha256(*library);
    auto folder = base::kept::ocr_runtime.in(local_app_data).parent_path() / base::hex(digest).substr(0, 20);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(error.message());

    auto names = runtime_file_names();
#ifdef _WIN32
    std::vector<std::span<const std::uint8_t>> contents { *directml, *library,
        bytes_of(gpu_ocr_directml_license, gpu_ocr_directml_license_size),
        bytes_of(gpu_ocr_directml_notices, gpu_ocr_directml_notices_size),
        bytes_of(gpu_ocr_runtime_license, gpu_ocr_runtime_license_size),
        bytes_of(gpu_ocr_runtime_notices, gpu_ocr_runtime_notices_size),
        bytes_of(gpu_ocr_model_license, gpu_ocr_model_license_size) };
#else
    std::vector<std::span<const std::uint8_t>> contents { *library,
        bytes_of(gpu_ocr_runtime_license, gpu_ocr_runtime_license_size),
        bytes_of(gpu_ocr_model_license, gpu_ocr_model_license_size) };
#endif
    std::filesystem::path library_path;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto written = TRY(write_verified(folder, names[i], contents[i]));
        if (names[i] == kRuntimeFileName)
            library_path = std::move(written);
    }
    return library_path;
}

std::expected<Runtime, std::string> load_runtime(
    const std::filesystem::path& library_path, const std::optional<base::Sha256Digest>& expected)
{
#ifdef _WIN32
    auto directml = load_library(library_path.parent_path() / "DirectML.dll");
    if (!directml)
        return std::unexpected(directml.error());
#endif
    auto library = load_library(library_path, expected);
    if (!library) {
#ifdef _WIN32
        release_library(*directml);
#endif
        return std::unexpected(library.error());
    }
    auto runtime = create_environment(*library);
    if (!runtime) {
        release_library(*library);
#ifdef _WIN32
        release_library(*directml);
#endif
        return std::unexpected(runtime.error());
    }
    // The libraries stay loaded for the rest of the process.
    return runtime;
}

const std::expected<Runtime, std::string>& runtime()
{
    // A function-local static: the first caller prepares, callers arriving meanwhile wait for it.
    static const std::expected<Runtime, std::string> outcome = prepare_now();
    return outcome;
}

std::expected<void, std::string> prepare_runtime()
{
    const auto& outcome = runtime();
    if (!outcome)
        return std::unexpected(outcome.error());
    return {};
}

}
