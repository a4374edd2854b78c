#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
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

// The members of the value type that the code uses, and its reader and writer, are compiled once, in
// json_value.cpp, instead of in every file that reads or writes a document: they were a quarter of
// the code each file generated. The type's other members (its binary formats, patches and pointers)
// are compiled only where they are used, so nobody pays for them; a member missing from this list
// is compiled in the files that use it, as without the list.
// clang-format off
#define TB_JSON_MEMBERS(kind) \
    kind nlohmann::basic_json<>::basic_json(std::nullptr_t); \
    kind nlohmann::basic_json<>::basic_json(const nlohmann::json&); \
    kind nlohmann::basic_json<>::basic_json(nlohmann::json&&); \
    kind nlohmann::basic_json<>::basic_json(nlohmann::basic_json<>::initializer_list_t, bool, nlohmann::basic_json<>::value_t); \
    kind nlohmann::basic_json<>::basic_json::~basic_json(); \
    kind nlohmann::json& nlohmann::basic_json<>::operator=(nlohmann::json); \
    kind nlohmann::json nlohmann::basic_json<>::array(nlohmann::basic_json<>::initializer_list_t); \
    kind nlohmann::json nlohmann::basic_json<>::object(nlohmann::basic_json<>::initializer_list_t); \
    kind nlohmann::basic_json<>::reference nlohmann::basic_json<>::operator[](std::string); \
    kind nlohmann::basic_json<>::const_reference nlohmann::basic_json<>::operator[](const std::string&) const; \
    kind nlohmann::basic_json<>::reference nlohmann::basic_json<>::operator[](nlohmann::basic_json<>::size_type); \
    kind nlohmann::basic_json<>::const_reference nlohmann::basic_json<>::operator[](nlohmann::basic_json<>::size_type) const; \
    kind nlohmann::basic_json<>::const_reference nlohmann::basic_json<>::at(nlohmann::basic_json<>::size_type) const; \
    kind nlohmann::basic_json<>::const_reference nlohmann::basic_json<>::at(const std::string&) const; \
    kind nlohmann::basic_json<>::iterator nlohmann::basic_json<>::insert(nlohmann::basic_json<>::const_iterator, const nlohmann::json&); \
    kind nlohmann::basic_json<>::const_reference nlohmann::basic_json<>::front() const; \
    kind nlohmann::basic_json<>::iterator nlohmann::basic_json<>::find(const std::string&); \
    kind nlohmann::basic_json<>::const_iterator nlohmann::basic_json<>::find(const std::string&) const; \
    kind bool nlohmann::basic_json<>::contains(const std::string&) const; \
    kind void nlohmann::basic_json<>::push_back(nlohmann::json&&); \
    kind void nlohmann::basic_json<>::push_back(const nlohmann::json&); \
    kind void nlohmann::basic_json<>::push_back(const nlohmann::basic_json<>::object_t::value_type&); \
    kind void nlohmann::basic_json<>::push_back(nlohmann::basic_json<>::initializer_list_t); \
    kind nlohmann::basic_json<>::iterator nlohmann::basic_json<>::begin(); \
    kind nlohmann::basic_json<>::iterator nlohmann::basic_json<>::end(); \
    kind nlohmann::basic_json<>::const_iterator nlohmann::basic_json<>::begin() const; \
    kind nlohmann::basic_json<>::const_iterator nlohmann::basic_json<>::end() const; \
    kind nlohmann::basic_json<>::const_iterator nlohmann::basic_json<>::cend() const; \
    kind nlohmann::detail::iteration_proxy<nlohmann::basic_json<>::iterator> nlohmann::basic_json<>::items(); \
    kind nlohmann::detail::iteration_proxy<nlohmann::basic_json<>::const_iterator> nlohmann::basic_json<>::items() const; \
    kind nlohmann::basic_json<>::size_type nlohmann::basic_json<>::size() const; \
    kind bool nlohmann::basic_json<>::empty() const; \
    kind nlohmann::basic_json<>::string_t nlohmann::basic_json<>::dump(int, char, bool, nlohmann::basic_json<>::error_handler_t) const; \
    kind const char* nlohmann::basic_json<>::type_name() const; \
    kind bool nlohmann::basic_json<>::operator==(const nlohmann::json&) const; \
    kind bool nlohmann::basic_json<>::operator!=(const nlohmann::json&) const; \
    kind std::partial_ordering nlohmann::basic_json<>::operator<=>(const nlohmann::json&) const; \
    kind nlohmann::basic_json<>::value_t nlohmann::basic_json<>::type() const; \
    kind bool nlohmann::basic_json<>::is_null() const; \
    kind bool nlohmann::basic_json<>::is_boolean() const; \
    kind bool nlohmann::basic_json<>::is_number() const; \
    kind bool nlohmann::basic_json<>::is_number_integer() const; \
    kind bool nlohmann::basic_json<>::is_number_unsigned() const; \
    kind bool nlohmann::basic_json<>::is_number_float() const; \
    kind bool nlohmann::basic_json<>::is_object() const; \
    kind bool nlohmann::basic_json<>::is_array() const; \
    kind bool nlohmann::basic_json<>::is_string() const; \
    kind bool nlohmann::basic_json<>::is_binary() const; \
    kind bool nlohmann::basic_json<>::is_discarded() const; \
    kind bool nlohmann::basic_json<>::is_structured() const; \
    kind void nlohmann::basic_json<>::assert_invariant(bool) const; \
    kind void nlohmann::basic_json<>::set_parents(); \
    kind nlohmann::basic_json<>::reference nlohmann::basic_json<>::set_parent(nlohmann::basic_json<>::reference, std::size_t); \
    kind void nlohmann::basic_json<>::json_value::destroy(nlohmann::basic_json<>::value_t); \
    kind class nlohmann::detail::serializer<nlohmann::json>; \
    kind class nlohmann::detail::lexer<nlohmann::json, base::json::StringInput>; \
    kind class nlohmann::detail::parser<nlohmann::json, base::json::StringInput>; \
    kind class nlohmann::detail::lexer<nlohmann::json, base::json::CharInput>; \
    kind class nlohmann::detail::parser<nlohmann::json, base::json::CharInput>; \
    kind class nlohmann::detail::lexer<nlohmann::json, base::json::ByteInput>; \
    kind class nlohmann::detail::parser<nlohmann::json, base::json::ByteInput>;
// clang-format on

TB_JSON_MEMBERS(extern template)
