#pragma once
// Texts for tests that feed a reader many tiny values.

#include <string>
#include <string_view>

namespace test_support {

// `element` `count` times, separated by commas.
inline std::string repeated(std::string_view element, std::size_t count)
{
    std::string text;
    text.reserve(count * (element.size() + 1));
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0)
            text += ',';
        text.append(element);
    }
    return text;
}

}
