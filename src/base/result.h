#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

// A value or the error text that the caller passes on unchanged.
template <class T> using Result = std::expected<T, std::string>;

}

using base::Result;

// Passes a failed result's error on to the caller unchanged, else gives the result's value:
//
//     auto text = TRY(base::read_file(path));
//     TRY(base::write_all(fd, text));
//
// It returns from the function it is written in, so that function's own result must be able to
// hold the error; coroutines, which answer by co_return, write the check out. The result is taken
// over, so pass it a call, not a result that is still needed. It is a GCC statement expression,
// the one form that both returns and gives a value; __extension__ keeps -Wpedantic quiet about it.
#define TRY(...)                                                                                             \
    __extension__({                                                                                          \
        auto&& tb_try_result = (__VA_ARGS__);                                                                \
        if (!tb_try_result) [[unlikely]]                                                                     \
            return std::unexpected(std::move(tb_try_result).error());                                        \
        *std::move(tb_try_result);                                                                           \
    })
