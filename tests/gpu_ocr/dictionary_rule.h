#pragma once

#include <string>
#include <vector>

namespace gpu_ocr_test {

// The class table by its rule: blank, ASCII 48..126, ASCII 33..47, space, space.
inline std::vector<std::string> rule_labels()
{
    std::vector<std::string> labels { "" };
    for (int c = 48; c <= 126; ++c)
        labels.emplace_back(1, static_cast<char>(c));
    for (int c = 33; c <= 47; ++c)
        labels.emplace_back(1, static_cast<char>(c));
    labels.emplace_back(" ");
    labels.emplace_back(" ");
    return labels;
}

}
