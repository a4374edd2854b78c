#pragma once

// The part of the ONNX Runtime C API that the OCR uses. ONNX Runtime hands out one table of
// function pointers (OrtApi) whose order never changes once a version has shipped, so each
// function is taken from the table by its position.

#include <cstddef>
#include <cstdint>
#include <string>

namespace gpu_ocr::ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

#ifdef _WIN32
using OrtChar = wchar_t;
#define TB_ORT_CALL __stdcall
#else
using OrtChar = char;
#define TB_ORT_CALL
#endif

// The API version the positions below were checked against: that of ONNX Runtime 1.22.
inline constexpr std::uint32_t kApiVersion = 22;
inline constexpr const char* kVersionPrefix = "1.22.";

inline constexpr int kLoggingLevelWarning = 2;
inline constexpr int kExecutionModeSequential = 0;
inline constexpr int kElementTypeFloat = 1;
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;

struct OrtApiBase {
    const void* const*(TB_ORT_CALL* GetApi)(std::uint32_t version);
    const char*(TB_ORT_CALL* GetVersionString)();
};

using GetApiBaseFn = const OrtApiBase* TB_ORT_CALL();

struct Functions {
    const char*(TB_ORT_CALL* GetErrorMessage)(const OrtStatus*);
    OrtStatus*(TB_ORT_CALL* CreateEnv)(int logging_level, const char* log_id, OrtEnv** out);
    OrtStatus*(TB_ORT_CALL* CreateSessionFromArray)(const OrtEnv*, const void* model,
        std::size_t model_length, const OrtSessionOptions*, OrtSession** out);
    OrtStatus*(TB_ORT_CALL* Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
        const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
        std::size_t output_count, OrtValue** outputs);
    OrtStatus*(TB_ORT_CALL* CreateSessionOptions)(OrtSessionOptions** out);
    OrtStatus*(TB_ORT_CALL* SetSessionExecutionMode)(OrtSessionOptions*, int mode);
    OrtStatus*(TB_ORT_CALL* EnableProfiling)(OrtSessionOptions*, const OrtChar* prefix);
    OrtStatus*(TB_ORT_CALL* DisableMemPattern)(OrtSessionOptions*);
    OrtStatus*(TB_ORT_CALL* EnableCpuMemArena)(OrtSessionOptions*);
    OrtStatus*(TB_ORT_CALL* SetIntraOpNumThreads)(OrtSessionOptions*, int threads);
    OrtStatus*(TB_ORT_CALL* SetInterOpNumThreads)(OrtSessionOptions*, int threads);
    OrtStatus*(TB_ORT_CALL* SessionGetOutputCount)(const OrtSession*, std::size_t* out);
    OrtStatus*(TB_ORT_CALL* SessionGetOutputName)(
        const OrtSession*, std::size_t index, OrtAllocator*, char** out);
    OrtStatus*(TB_ORT_CALL* CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data,
        std::size_t bytes, const std::int64_t* shape, std::size_t rank, int element_type, OrtValue** out);
    OrtStatus*(TB_ORT_CALL* GetTensorMutableData)(OrtValue*, void** out);
    OrtStatus*(TB_ORT_CALL* GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
    OrtStatus*(TB_ORT_CALL* GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
    OrtStatus*(TB_ORT_CALL* GetDimensions)(
        const OrtTensorTypeAndShapeInfo*, std::int64_t* out, std::size_t count);
    OrtStatus*(TB_ORT_CALL* GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
    OrtStatus*(TB_ORT_CALL* GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
    OrtStatus*(TB_ORT_CALL* CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
    OrtStatus*(TB_ORT_CALL* AllocatorFree)(OrtAllocator*, void* block);
    OrtStatus*(TB_ORT_CALL* GetAllocatorWithDefaultOptions)(OrtAllocator** out);
    void(TB_ORT_CALL* ReleaseEnv)(OrtEnv*);
    void(TB_ORT_CALL* ReleaseStatus)(OrtStatus*);
    void(TB_ORT_CALL* ReleaseMemoryInfo)(OrtMemoryInfo*);
    void(TB_ORT_CALL* ReleaseSession)(OrtSession*);
    void(TB_ORT_CALL* ReleaseValue)(OrtValue*);
    void(TB_ORT_CALL* ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
    void(TB_ORT_CALL* ReleaseSessionOptions)(OrtSessionOptions*);
    OrtStatus*(TB_ORT_CALL* SessionEndProfiling)(OrtSession*, OrtAllocator*, char** out);
    OrtStatus*(TB_ORT_CALL* AddSessionConfigEntry)(OrtSessionOptions*, const char* key, const char* value);
    OrtStatus*(TB_ORT_CALL* GetExecutionProviderApi)(
        const char* provider, std::uint32_t version, const void** out);
};

// Fills `functions` from the OrtApi table.
void bind(const void* const* table, Functions& functions);

// The message of a failed status, which is released; empty for success (a null status).
std::string take_error(const Functions& functions, OrtStatus* status);

}
