#pragma once

#include <nlohmann/json.hpp>

namespace base::json {

// A JSON value: keeps unsigned, negative and floating-point numbers apart and orders object keys by
// byte.
using Value = nlohmann::json;

}
