#pragma once

// Where each value of a JSON text begins and ends, found from its brackets and quotes alone, without
// judging the value: a record whose bytes the strict reader refuses (a lone surrogate escape, bytes
// that are no UTF-8, a number out of range, nesting past the reader's depth) still ends somewhere,
// so a reply that is a list of independent records can be read record by record and one record
// costs only itself.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base::json {

class Extents {
public:
    explicit Extents(std::string_view text)
        : m_text(text)
    {
    }

    // Takes `c` after any space.
    bool take(char c);
    // Passes over the next value and answers its text; nothing when no value starts here, the text
    // ends inside it or its brackets do not pair.
    std::optional<std::string_view> value();
    // Nothing but space is left.
    bool at_end();

private:
    void space();
    bool pass_text();

    std::string_view m_text;
    std::size_t m_at = 0;
};

// The text a value's own bytes spell, when they are one readable JSON text.
std::optional<std::string> text_of(std::string_view raw);

// The elements of the array text `raw`, each handed to `each` as its own text, in order; false when
// `raw` is no whole array (its brackets, quotes or commas are broken) or `each` answers false.
bool for_each_raw_element(std::string_view raw, const std::function<bool(std::string_view)>& each);

// The members of the object text `raw`, each handed to `each` as the text of its key and of its
// value; false when `raw` is no whole object or `each` answers false.
bool for_each_raw_member(
    std::string_view raw, const std::function<bool(std::string_view key, std::string_view value)>& each);

}
