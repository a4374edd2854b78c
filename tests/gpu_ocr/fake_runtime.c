/* Stands in for a library that exports OrtGetApiBase but is not ONNX Runtime 1.22. */
#include <stddef.h>
#include <stdint.h>

struct ApiBase {
    const void* (*get_api)(uint32_t version);
    const char* (*get_version)(void);
};

static const void* no_api(uint32_t version)
{
    (void)version;
    return NULL;
}

static const char* version(void) { return FAKE_VERSION; }

static const struct ApiBase base = { no_api, version };

const struct ApiBase* OrtGetApiBase(void) { return &base; }
