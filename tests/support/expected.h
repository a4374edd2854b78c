#pragma once

// The error text of a result that a test expects to have failed. A result that succeeded gives a
// text that names the success, so the expectation fails and reports instead of reading an error
// that is not there.

#include <expected>
#include <string>

namespace test_support {

template <class T, class E> std::string error_of(const std::expected<T, E>& result)
{
    if (result)
        return "(succeeded, no error)";
    return std::string(result.error());
}

}
