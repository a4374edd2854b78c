#pragma once

// Fixed-length JSON arrays ("4 numbers", "[x, z] pairs") read into std::array.

#include "base/json.h"

#include <array>
#include <cstddef>
#include <string>

namespace base::json {

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static std::string expected() { return "an array of length " + std::to_string(N); }

    static Result<void> read(Input& in, std::array<T, N>& out)
    {
        auto token = in.next();
        if (!token)
            return std::unexpected(std::move(token.error()));
        if (token->kind != Kind::array)
            return invalid_type(in, *token, expected());
        std::size_t count = 0;
        for (;;) {
            auto more = in.next_element();
            if (!more)
                return std::unexpected(std::move(more.error()));
            if (!*more)
                break;
            if (count == N)
                return std::unexpected(in.too_many_elements(N));
            if (auto ok = Codec<T>::read(in, out[count]); !ok)
                return ok;
            ++count;
        }
        if (count != N)
            return std::unexpected(in.fail(detail::invalid_length(count, expected())));
        return {};
    }

    static void write(Writer& w, const std::array<T, N>& values)
    {
        w.begin_array();
        for (const auto& value : values)
            Codec<T>::write(w, value);
        w.end_array();
    }

    static Value to_value(const std::array<T, N>& values)
    {
        Value result = Value::array();
        for (const auto& value : values)
            result.push_back(Codec<T>::to_value(value));
        return result;
    }
};

}
