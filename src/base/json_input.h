#pragma once

// The pull readers of the JSON layer: a strict text reader and a walk over a Value, behind one
// interface that the codecs read through.

#include "base/json_value.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {

inline constexpr int kMaxDepth = 128;

enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    negative_integer,
    floating,
    string,
    array,
    object
};

// One step of an input: a whole scalar, or the opening of an array or object.
struct Token {
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_integer = 0;
    std::int64_t negative_integer = 0;
    double floating = 0.0;
    std::string_view string; // valid until the input moves on
};

// What was found, as error texts name it: null, boolean `true`, integer `5`, floating point
// `340.0`, string "x", sequence, map.
std::string describe(const Token& token);

// A pull reader over one JSON document. The text input parses as it goes; the value input walks
// a Value and visits object keys in byte order.
class Input {
public:
    virtual ~Input() = default;

    // Takes the next value: a scalar whole, an array or object only its opening.
    virtual Result<Token> next() = 0;
    // Inside an object: the next key (its value is next), or nullopt once the object is closed.
    virtual Result<std::optional<std::string_view>> next_key() = 0;
    // Inside an array: true when another element follows, false once the array is closed.
    virtual Result<bool> next_element() = 0;
    // Passes over the next value; the text input still parses and checks all of it.
    virtual Result<void> skip() = 0;
    // Takes the next value and answers true when it is null; otherwise leaves it and answers false.
    virtual Result<bool> take_null() = 0;
    // The error text for `message` at the current place (the text input appends its position).
    virtual std::string fail(std::string message) const = 0;
    // The error for an array holding more than the `declared` elements that a record takes.
    virtual std::string too_many_elements(std::size_t declared) const = 0;
    // Called for each member of an object read into a table of any size (a map, a kept Value), where
    // a record's members are fixed by its type: a budgeted input counts it like an array element.
    virtual Result<void> count_member() { return {}; }
};

// "invalid type: <found>, expected <expected>" at the input's place.
std::unexpected<std::string> invalid_type(const Input& in, const Token& found, std::string_view expected);
// "invalid value: <found>, expected <expected>".
std::unexpected<std::string> invalid_value(const Input& in, const Token& found, std::string_view expected);

// Walks the array whose opening was just taken: `each()` reads one element, until the array
// closes or `each` fails.
template <class F> Result<void> for_each_element(Input& in, F&& each)
{
    for (;;) {
        auto more = TRY(in.next_element());
        if (!more)
            return {};
        if (auto ok = each(); !ok)
            return ok;
    }
}

// Passes over the rest of a value whose first token, `first`, was just taken: the elements or
// members of an array or object (checked, never built), nothing after a scalar.
Result<void> skip_rest(Input& in, const Token& first);

// Walks the object whose opening was just taken: `each(key)` reads the value of one key, until the
// object closes or `each` fails. The key is valid until the input moves on.
template <class F> Result<void> for_each_key(Input& in, F&& each)
{
    for (;;) {
        auto key = TRY(in.next_key());
        if (!key)
            return {};
        if (auto ok = each(*key); !ok)
            return ok;
    }
}

// The readers keep their insides in the source file; this base forwards the interface to them.
class ForwardingInput : public Input {
public:
    ForwardingInput(const ForwardingInput&) = delete;
    ForwardingInput& operator=(const ForwardingInput&) = delete;

    Result<Token> next() override;
    Result<std::optional<std::string_view>> next_key() override;
    Result<bool> next_element() override;
    Result<void> skip() override;
    Result<bool> take_null() override;
    std::string fail(std::string message) const override;
    std::string too_many_elements(std::size_t declared) const override;
    Result<void> count_member() override;

protected:
    explicit ForwardingInput(std::unique_ptr<Input> inner);
    Input& inner() const { return *m_inner; }

private:
    std::unique_ptr<Input> m_inner;
};

// The strict text reader: errors carry " at line N column M".
class TextInput final : public ForwardingInput {
public:
    explicit TextInput(std::string_view text);

    // After the document: only space, tab, CR and LF may follow ("trailing characters").
    Result<void> finish();
};

// The strict text reader that fails once more than `max_elements` array elements and members of
// maps and kept values have been read through it; values passed over with skip() are not counted.
class BudgetedTextInput final : public ForwardingInput {
public:
    BudgetedTextInput(std::string_view text, std::size_t max_elements);

    Result<bool> next_element() override;
    Result<void> count_member() override;
    Result<void> finish();
    // What is left of the budget.
    std::size_t left() const { return m_left; }

private:
    TextInput* m_text;
    std::size_t m_left;
};

// Walks a Value; object keys come in byte order and errors carry no position.
class ValueInput final : public ForwardingInput {
public:
    explicit ValueInput(const Value& root);
};

// The texts of the elements of a JSON array, in order, each checked as JSON but not read, for a
// list of records where one that cannot be read is dropped alone. Fails on a syntax error, on a
// document that is not an array and on more than `max_entries` elements; builds nothing else.
Result<std::vector<std::string_view>> array_entries(std::string_view text, std::size_t max_entries);

// The Value of a scalar token; null for the opening of an array or object.
Value scalar_value(const Token& token);

// Strict parse of a whole document into a Value (a key given twice keeps the last value). Only for
// the program's own texts: what comes from outside is read with a budget.
Result<Value> parse(std::string_view text);

// The same for a document from outside that is kept as it is: more than `max_values` array
// elements and object members together fail the read as soon as the next one starts, so a small
// text of many tiny values cannot build a tree many times its size.
Result<Value> parse(std::string_view text, std::size_t max_values);

}
