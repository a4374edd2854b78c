// Arbitrary bytes as a settings document: whatever reads writes out and reads back equal on both
// paths, and validation answers without touching the document.

#include "model/settings.h"

#include <cstdint>
#include <cstdlib>

namespace json = base::json;
using model::Settings;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// NaN never comes out of a reader, so plain equality is exact here.
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto from_text = json::from_text<Settings>(text);
    if (auto value = json::parse(text); value && from_text) {
        auto from_value = json::from_value<Settings>(*value);
        check(from_value && *from_value == *from_text);
    }
    if (!from_text)
        return 0;
    const Settings copy = *from_text;
    auto verdict = Settings::validate(*from_text);
    check(Settings::validate(*from_text) == verdict && copy == *from_text);

    std::string written = json::to_text(*from_text);
    auto back = json::from_text<Settings>(written);
    check(back && *back == *from_text && json::to_text(*back) == written);
    auto via_value = json::from_value<Settings>(json::to_value(*from_text));
    check(via_value && *via_value == *from_text);
    return 0;
}
