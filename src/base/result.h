#pragma once

#include <expected>
#include <string>

namespace base {

// A value or the error text that the caller passes on unchanged.
template <class T> using Result = std::expected<T, std::string>;

}

using base::Result;
