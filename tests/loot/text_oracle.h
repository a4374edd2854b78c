#pragma once

// A stand-in for the text model over generated screens: it knows the words a screen was drawn
// with and answers the one whose drawn shape is nearest to a crop's light ink, or nothing when
// none is near. Its answer, its confidence and its occasional misreading depend on nothing but the
// crop's pixels and size (and the least confidence asked for), as the model's do, and it is cheap
// enough to read every crop of many screens.

#include "loot_recognition/labels.h"

#include <filesystem>
#include <string>
#include <vector>

namespace text_oracle {

// `texts` are the texts as drawn, known whole and word by word; the digits are always known, as the
// model reads any.
loot_recognition::Recognizer recognizer(
    const std::vector<std::string>& texts, const std::filesystem::path& font);

}
