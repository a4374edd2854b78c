// Any text either fails or gives a URL whose serialization reads back as itself.

#include "base/url.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = base::parse_url(text);
    if (!url)
        return 0;
    auto href = url->href();
    auto again = base::parse_url(href);
    if (!again || again->href() != href)
        std::abort();
    return 0;
}
