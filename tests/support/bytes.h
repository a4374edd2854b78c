#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace test_support {

// The bytes of a text, for fixtures that the code under test takes as raw bytes.
inline std::vector<std::uint8_t> bytes(std::string_view text) { return { text.begin(), text.end() }; }

}
