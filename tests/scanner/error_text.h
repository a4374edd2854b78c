#pragma once

#include "base/result.h"

#include <string>

namespace scanner_test {

// The error text of a result, empty for a success.
template <class T> std::string error_of(const Result<T>& result)
{
    return result ? std::string() : result.error();
}

}
