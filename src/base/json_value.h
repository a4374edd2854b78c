#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace base::json {

// A JSON value: keeps unsigned, negative and floating-point numbers apart and orders object keys by
// byte.
using Value = nlohmann::json;

// The inputs a document is read from: a string, a C string or a view, and a byte buffer.
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharInput = nlohmann::detail::iterator_input_adapter<const char*>;
using ByteInput = nlohmann::detail::iterator_input_adapter<std::vector<unsigned char>::iterator>;

}

// The value type and its reader and writer are compiled once, in json_value.cpp, instead of in
// every file that reads or writes a document: they were a quarter of the code each file generated.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::lexer<nlohmann::json, base::json::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::json, base::json::StringInput>;
extern template class nlohmann::detail::lexer<nlohmann::json, base::json::CharInput>;
extern template class nlohmann::detail::parser<nlohmann::json, base::json::CharInput>;
extern template class nlohmann::detail::lexer<nlohmann::json, base::json::ByteInput>;
extern template class nlohmann::detail::parser<nlohmann::json, base::json::ByteInput>;
