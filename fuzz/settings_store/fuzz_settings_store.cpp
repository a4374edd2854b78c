// Any bytes found in a settings file merge over the defaults into a document that validates and that
// the writer and reader carry through unchanged.

#include "settings_store/settings_store.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto stored = settings_store::parse_object(bytes);
    if (!stored)
        return 0;
    model::Settings merged = settings_store::merge(model::Settings::make_default(), std::move(*stored));
    if (!model::Settings::validate(merged))
        __builtin_trap();
    std::string text;
    model::Settings::serialize(merged, text);
    auto again = model::Settings::from_text(text);
    if (!again || *again != merged)
        __builtin_trap();
    return 0;
}
