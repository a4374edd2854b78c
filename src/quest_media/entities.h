#pragma once

// The entity decoding of the wiki's HTML. The text is read once, left to right, into one output:
// a page is up to 3 MiB of outside text, and editing it in place would move the rest of it at
// every entity. The output type is a parameter so that a check can count the characters written.

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace quest_media {

struct Replacement {
    std::string_view from;
    std::string_view to;
};

// A caption's entities. "&amp;" is decoded before the others, so an escaped entity such as
// "&amp;quot;" ends decoded as well; the first three rows say so in one pass.
inline constexpr std::array<Replacement, 7> kCaptionEntities { {
    { "&amp;quot;", "\"" },
    { "&amp;#39;", "'" },
    { "&amp;nbsp;", " " },
    { "&amp;", "&" },
    { "&quot;", "\"" },
    { "&#39;", "'" },
    { "&nbsp;", " " },
} };

// An image address decodes "&amp;" alone.
inline constexpr std::array<Replacement, 1> kAddressEntities { { { "&amp;", "&" } } };

// `text` with each place where an entry of `table` starts replaced by that entry's `to`; the first
// matching entry wins, and the replacement is not looked at again.
template <typename Text = std::string>
Text replace_each(std::string_view text, std::span<const Replacement> table)
{
    std::string starts;
    for (const auto& entry : table) {
        if (!entry.from.empty() && starts.find(entry.from.front()) == std::string::npos)
            starts.push_back(entry.from.front());
    }
    Text out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (auto at = text.find_first_of(starts); at != std::string_view::npos;
         at = text.find_first_of(starts, at)) {
        const Replacement* found = nullptr;
        for (const auto& entry : table) {
            if (!entry.from.empty() && text.size() - at >= entry.from.size()
                && std::memcmp(text.data() + at, entry.from.data(), entry.from.size()) == 0) {
                found = &entry;
                break;
            }
        }
        if (!found) {
            ++at;
            continue;
        }
        if (at > copied)
            out.append(text.data() + copied, at - copied);
        out.append(found->to.data(), found->to.size());
        at += found->from.size();
        copied = at;
    }
    out.append(text.data() + copied, text.size() - copied);
    return out;
}

}
