#pragma once

// Readers of the description and pack index records (private to this module).

#include "ui_bundle/ui_bundle.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ui_bundle {

struct Entry {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t stored = 0;
    std::string sha256;
};

struct Descriptor {
    std::uint32_t schema = 0;
    std::string version;
    std::string core_sha256;
    std::vector<PackInfo> packs;
};

// Strict JSON: one value, only white space after it, no key twice in an object; listed keys
// required, others ignored.
std::expected<Descriptor, std::string> parse_descriptor(std::string_view text);
std::expected<std::vector<Entry>, std::string> parse_index(std::string_view text);

}
