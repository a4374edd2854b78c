#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base {

// The failed result of an operation that answers "a value or an error text". It owns a copy of the
// text, so callers may pass a literal or a view of a buffer that is about to go away.
inline std::unexpected<std::string> error_message(std::string_view text)
{
    return std::unexpected<std::string>(std::in_place, text);
}

}
