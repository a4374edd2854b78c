#pragma once

// The JSON writer: compact text in the order the caller gives.

#include "base/json_value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::json {

// Compact JSON text: no white space, the escapes \" \\ \b \t \n \f \r and \u00xx, every other
// character as its UTF-8 bytes; doubles in their shortest round-trip form ("260.0", "0.96",
// "1e300"), non-finite doubles as null.
class Writer {
public:
    explicit Writer(std::string& out)
        : m_out(out)
    {
    }

    void null();
    void boolean(bool value);
    void number(std::uint64_t value);
    void number(std::int64_t value);
    void number(double value);
    void string(std::string_view value);
    void begin_object();
    void key(std::string_view key);
    void end_object();
    void begin_array();
    void end_array();
    // Objects of a value in byte order of their keys.
    void value(const Value& value);

    std::string& out() { return m_out; }

private:
    void separate();
    template <class Integer> void integer(Integer value);

    std::string& m_out;
    bool m_need_comma = false;
};

void write_string(std::string& out, std::string_view text);
void write_double(std::string& out, double value);

// The same texts written straight into a buffer with room for them, for writers that size their
// buffer once: each gives the end of what it wrote. A string takes at most `string_room` bytes, a
// double at most `kDoubleRoom`.
constexpr std::size_t string_room(std::size_t size) { return 2 + 6 * size; }
constexpr std::size_t kDoubleRoom = 32;
char* write_string(char* out, std::string_view text);
// True when `write_string` gives `text` as it stands between its quotes.
bool plain_string(std::string_view text);
char* write_double(char* out, double value);
// A double as error texts show it: positional digits, a whole number with ".0" ("340.0").
std::string display_double(double value);
// Compact text of a value.
std::string to_text(const Value& value);

}
