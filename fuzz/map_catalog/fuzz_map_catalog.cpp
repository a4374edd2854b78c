// Any text given to the catalogue reader gives maps or an error, and every map read can be
// checked and written back.

#include "engine/map_catalog.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto maps = engine::parse_map_catalog(text);
    if (!maps)
        return 0;
    for (const auto& map : *maps) {
        (void)map.validate();
        auto document = model::write_map_document(map);
        auto again = engine::parse_map_catalog("[" + document + "]");
        if (!again || again->size() != 1 || model::write_map_document(again->front()) != document)
            __builtin_trap();
    }
    return 0;
}
