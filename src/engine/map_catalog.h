#pragma once

// The built-in map catalogue: read from the text compiled into the program and checked once at
// start-up.

#include "base/result.h"
#include "model/map_pack.h"

#include <string_view>
#include <vector>

namespace engine {

// Reads a catalogue text (a JSON array of maps) in text order, or answers the reader's error.
Result<std::vector<model::MapPack>> parse_map_catalog(std::string_view text);

// The catalogue text compiled into the program.
std::string_view built_in_map_catalogue();

// The start-up load of `text`: "Bundled map catalog must be valid: <reader's error>" when it
// cannot be read, "Invalid bundled map" at the first map that fails its checks; no partial list.
Result<std::vector<model::MapPack>> load_map_catalog(std::string_view text);

// The start-up load of the built-in catalogue. Start-up ends when this fails.
Result<std::vector<model::MapPack>> load_map_catalog();

}
