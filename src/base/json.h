#pragma once

// The JSON layer shared by every reader and writer of the program.
//
// A record says once which keys it has; the same declaration reads JSON text, reads a JSON
// value (owned, or borrowed from a command argument) and writes both forms:
//
//   struct Pin {
//       std::string id;
//       double x = 0.0;
//       std::optional<std::string> label;    // null or an absent key reads as nullopt
//       std::uint32_t size = 24;
//
//       static constexpr auto json_record()
//       {
//           using base::json::field;
//           return base::json::record<Pin>("struct Pin",
//                                          field("id", &Pin::id),
//                                          field("x", &Pin::x),
//                                          field("label", &Pin::label),
//                                          field("size", &Pin::size).or_default());
//       }
//   };
//
//   Result<Pin> a = base::json::from_text<Pin>(text);    // strict text, errors carry " at line N column M"
//   Result<Pin> b = base::json::from_value<Pin>(value);  // keys visited in byte order, no position
//   Result<Pin> c = base::json::read<Pin>(input);        // the next value of a base::json::Input
//   std::string out;
//   base::json::write(out, *a);                          // compact text, keys in declared order
//   base::json::Value v = base::json::to_value(*a);      // a value; its keys sit in byte order
//
// Options chained on record<T>(...):
//   .positional()               also accept a JSON array holding the values in declared order
//   .with_defaults(&T::make)    absent keys take their field from `T make()` (or `Result<T> make()`),
//                               built once per read; an array may then end early
//   .keep_unknown(&T::extra)    keys that name no field are kept in a `Value` member (an object)
//                               and written back after the declared keys
// Field options:
//   .or_default()               an absent key keeps the member's initial value instead of failing
//   .omit_if_absent()           an optional member that holds nothing is left out by the writers
//   .at_most(n)                 a list member of more than n elements fails the read
//
// Other types plug in by specialising `base::json::Codec<T>` with the three static members that
// the codecs below have: `read(Input&, T&)`, `write(Writer&, const T&)` and `to_value(const T&)`.
// `read` is always handed a freshly value-initialised T; what it leaves there after an error is
// dropped by the caller.

#include "base/json_input.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/result.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>
namespace base::json {

// ---------------------------------------------------------------------------------------------
// Codecs

template <class T, class = void> struct Codec;

template <class T>
concept Declared = requires
{
    T::json_record();
};

template <> struct Codec<bool> {
    static Result<void> read(Input& in, bool& out);
    static void write(Writer& w, bool value) { w.boolean(value); }
    static Value to_value(bool value) { return value; }
};

template <> struct Codec<double> {
    static Result<void> read(Input& in, double& out);
    static void write(Writer& w, double value) { w.number(value); }
    static Value to_value(double value);
};

template <> struct Codec<std::string> {
    static Result<void> read(Input& in, std::string& out);
    static void write(Writer& w, const std::string& value) { w.string(value); }
    static Value to_value(const std::string& value) { return value; }
};

template <> struct Codec<Value> {
    static Result<void> read(Input& in, Value& out);
    static void write(Writer& w, const Value& value) { w.value(value); }
    static Value to_value(const Value& value) { return value; }
};

namespace detail {
    Result<void> read_integer(
        Input& in, std::int64_t min, std::uint64_t max, std::string_view name, Token& token);

    std::string invalid_length(std::size_t length, std::string_view expected);

    // Takes the opening of an array or object (`kind`), or fails naming what was `expected`.
    inline Result<void> open(Input& in, Kind kind, std::string_view expected)
    {
        auto token = TRY(in.next());
        if (token.kind != kind)
            return invalid_type(in, token, expected);
        return {};
    }

    // Reads the elements of an array just opened, the one at `index` by `read_at(index)`; more
    // than `limit` fail. Answers how many there were.
    template <class F> Result<std::size_t> read_positions(Input& in, std::size_t limit, F&& read_at)
    {
        std::size_t count = 0;
        TRY(for_each_element(in, [&]() -> Result<void> {
            if (count == limit)
                return std::unexpected(in.too_many_elements(limit));
            return read_at(count++);
        }));
        return count;
    }

    template <class T, class List> void write_sequence(Writer& w, const List& list)
    {
        w.begin_array();
        for (const auto& item : list)
            Codec<T>::write(w, item);
        w.end_array();
    }

    template <class T, class List> Value sequence_to_value(const List& list)
    {
        Value result = Value::array();
        for (const auto& item : list)
            result.push_back(Codec<T>::to_value(item));
        return result;
    }
}

template <class T> constexpr std::string_view integer_name()
{
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1:
        return s ? "i8" : "u8";
    case 2:
        return s ? "i16" : "u16";
    case 4:
        return s ? "i32" : "u32";
    default:
        return s ? "i64" : "u64";
    }
}

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Codec<T> {
    static Result<void> read(Input& in, T& out)
    {
        Token token;
        auto ok = detail::read_integer(in, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
            static_cast<std::uint64_t>(std::numeric_limits<T>::max()), integer_name<T>(), token);
        if (!ok)
            return ok;
        out = token.kind == Kind::unsigned_integer ? static_cast<T>(token.unsigned_integer)
                                                   : static_cast<T>(token.negative_integer);
        return {};
    }
    static void write(Writer& w, T value)
    {
        if constexpr (std::is_signed_v<T>)
            w.number(static_cast<std::int64_t>(value));
        else
            w.number(static_cast<std::uint64_t>(value));
    }
    static Value to_value(T value)
    {
        if constexpr (std::is_signed_v<T>) {
            if (value < 0)
                return Value(static_cast<std::int64_t>(value));
        }
        return Value(static_cast<std::uint64_t>(value));
    }
};

// null means absent; anything else is read as T.
template <class T> struct Codec<std::optional<T>> {
    static Result<void> read(Input& in, std::optional<T>& out);
    static void write(Writer& w, const std::optional<T>& value)
    {
        if (value)
            Codec<T>::write(w, *value);
        else
            w.null();
    }
    static Value to_value(const std::optional<T>& value)
    {
        return value ? Codec<T>::to_value(*value) : Value(nullptr);
    }
};

template <class T> struct Codec<std::vector<T>> {
    static Result<void> read(Input& in, std::vector<T>& out);
    static void write(Writer& w, const std::vector<T>& list) { detail::write_sequence<T>(w, list); }
    static Value to_value(const std::vector<T>& list) { return detail::sequence_to_value<T>(list); }
};

// Fixed-length arrays ("4 numbers", "[x, z] pairs").
template <class T, std::size_t N> struct Codec<std::array<T, N>> {
    static std::string expected() { return "an array of length " + std::to_string(N); }
    static Result<void> read(Input& in, std::array<T, N>& out)
    {
        if (auto ok = detail::open(in, Kind::array, expected()); !ok)
            return ok;
        auto count = TRY(
            detail::read_positions(in, N, [&](std::size_t index) { return Codec<T>::read(in, out[index]); }));
        if (count != N)
            return std::unexpected(in.fail(detail::invalid_length(count, expected())));
        return {};
    }
    static void write(Writer& w, const std::array<T, N>& values) { detail::write_sequence<T>(w, values); }
    static Value to_value(const std::array<T, N>& values) { return detail::sequence_to_value<T>(values); }
};

// A key given twice in the text keeps the last value; entries are written in byte order of keys.
template <class T> struct Codec<std::map<std::string, T>> {
    static Result<void> read(Input& in, std::map<std::string, T>& out);
    static void write(Writer& w, const std::map<std::string, T>& map)
    {
        w.begin_object();
        for (const auto& [key, item] : map) {
            w.key(key);
            Codec<T>::write(w, item);
        }
        w.end_object();
    }
    static Value to_value(const std::map<std::string, T>& map)
    {
        Value result = Value::object();
        for (const auto& [key, item] : map)
            result[key] = Codec<T>::to_value(item);
        return result;
    }
};

// ---------------------------------------------------------------------------------------------
// Records

template <class T, class M> struct Field {
    std::string_view key;
    M T::*member;
    bool defaulted = false;
    bool omitted_when_absent = false;
    std::size_t most = 0; // 0: any number of elements

    // For a list member: a list of more than `count` elements fails the read as soon as the next
    // one starts, so what a document may hold is never all kept first.
    constexpr Field at_most(std::size_t count) const
    {
        Field copy = *this;
        copy.most = count;
        return copy;
    }

    constexpr Field or_default() const
    {
        Field copy = *this;
        copy.defaulted = true;
        return copy;
    }
    // For an optional member: the writers leave the key out while it holds nothing.
    constexpr Field omit_if_absent() const
    {
        Field copy = *this;
        copy.omitted_when_absent = true;
        return copy;
    }
};

template <class T, class M> constexpr Field<T, M> field(std::string_view key, M T::*member)
{
    return { key, member };
}

template <class T, class... M> struct RecordDeclaration {
    std::string_view name;
    std::tuple<Field<T, M>...> fields;
    bool accepts_array = false;
    T (*make_defaults)() = nullptr;
    Result<T> (*make_defaults_or_error)() = nullptr;
    Value T::*unknown = nullptr;
    bool keeps_unknown = false;
    bool defaults_fail = false;
    bool defaulted = false;

    static constexpr std::size_t size = sizeof...(M);

    constexpr RecordDeclaration positional() const
    {
        RecordDeclaration copy = *this;
        copy.accepts_array = true;
        return copy;
    }
    constexpr RecordDeclaration with_defaults(T (*make)()) const
    {
        RecordDeclaration copy = *this;
        copy.make_defaults = make;
        copy.defaulted = true;
        return copy;
    }
    constexpr RecordDeclaration with_defaults(Result<T> (*make)()) const
    {
        RecordDeclaration copy = *this;
        copy.make_defaults_or_error = make;
        copy.defaulted = true;
        copy.defaults_fail = true;
        return copy;
    }
    constexpr RecordDeclaration keep_unknown(Value T::*member) const
    {
        RecordDeclaration copy = *this;
        copy.unknown = member;
        copy.keeps_unknown = true;
        return copy;
    }
    constexpr bool has_defaults() const { return defaulted; }
};

template <class T, class... M>
constexpr RecordDeclaration<T, M...> record(std::string_view name, Field<T, M>... fields)
{
    return { name, std::tuple<Field<T, M>...>(fields...) };
}

// The display name a record reports itself with ("struct Settings").
template <Declared T> constexpr std::string_view record_name() { return T::json_record().name; }

namespace detail {

    template <class M> struct IsOptional : std::false_type {
    };
    template <class M> struct IsOptional<std::optional<M>> : std::true_type {
    };

    template <class M> struct IsVector : std::false_type {
    };
    template <class M> struct IsVector<std::vector<M>> : std::true_type {
    };

    std::string too_many(std::size_t most);

    template <class T> Result<void> read_bounded(Input& in, std::vector<T>& out, std::size_t most)
    {
        if (auto ok = open(in, Kind::array, "a sequence"); !ok)
            return ok;
        out.clear();
        return for_each_element(in, [&]() -> Result<void> {
            if (out.size() == most)
                return std::unexpected(in.fail(too_many(most)));
            return Codec<T>::read(in, out.emplace_back());
        });
    }

    std::string duplicate_field(std::string_view key);
    std::string missing_field(std::string_view key);

    template <class T> Result<T> make_defaults(const auto& declaration)
    {
        if (declaration.defaults_fail)
            return declaration.make_defaults_or_error();
        return declaration.make_defaults();
    }

    // Calls f(field, index_constant) for the field at runtime `index`.
    template <std::size_t I = 0, class Declaration, class F>
    constexpr auto visit_field(const Declaration& declaration, std::size_t index, F&& f)
        -> decltype(f(std::get<0>(declaration.fields)))
    {
        if constexpr (I + 1 < Declaration::size) {
            if (index != I)
                return visit_field<I + 1>(declaration, index, std::forward<F>(f));
        }
        return f(std::get<I>(declaration.fields));
    }

    template <class Declaration>
    constexpr std::array<std::string_view, Declaration::size> field_keys(const Declaration& declaration)
    {
        return std::apply(
            [](const auto&... each) {
                return std::array<std::string_view, Declaration::size> { each.key... };
            },
            declaration.fields);
    }

    // The index of the field named `key`, or the number of fields when none is.
    template <std::size_t N>
    std::size_t find_field(const std::array<std::string_view, N>& keys, std::string_view key)
    {
        for (std::size_t index = 0; index < N; ++index) {
            if (keys[index] == key)
                return index;
        }
        return N;
    }

    // Reads the value of the field at runtime `index` into its member of `out`.
    template <class T> Result<void> read_field(Input& in, T& out, std::size_t index)
    {
        static constexpr auto declaration = T::json_record();
        return visit_field(declaration, index, [&](const auto& f) -> Result<void> {
            using M = std::remove_cvref_t<decltype(out.*f.member)>;
            if constexpr (IsVector<M>::value) {
                if (f.most != 0)
                    return read_bounded(in, out.*f.member, f.most);
            }
            return Codec<M>::read(in, out.*f.member);
        });
    }

    template <class T> Result<void> read_record(Input& in, T& out)
    {
        static constexpr auto declaration = T::json_record();
        static constexpr auto keys = field_keys(declaration);
        using Declaration = std::remove_cvref_t<decltype(declaration)>;
        constexpr std::size_t size = Declaration::size;

        auto token = TRY(in.next());

        if (token.kind == Kind::object) {
            T& result = out; // callers hand in a fresh value
            std::array<bool, size> seen {};
            auto walked = for_each_key(in, [&](std::string_view key) -> Result<void> {
                std::size_t index = find_field(keys, key);
                if (index == size) {
                    if constexpr (declaration.keeps_unknown) {
                        std::string name(key);
                        Value kept;
                        if (auto ok = Codec<Value>::read(in, kept); !ok)
                            return ok;
                        auto& extra = result.*declaration.unknown;
                        if (!extra.is_object())
                            extra = Value::object();
                        extra[name] = std::move(kept);
                        return {};
                    }
                    return in.skip();
                }
                if (seen[index])
                    return std::unexpected(in.fail(duplicate_field(key)));
                seen[index] = true;
                return read_field(in, result, index);
            });
            if (!walked)
                return walked;
            if constexpr (declaration.has_defaults()) {
                auto defaults = TRY(make_defaults<T>(declaration));
                std::size_t index = 0;
                std::apply(
                    [&](const auto&... f) {
                        ((seen[index++] ? void() : void(result.*f.member = std::move(defaults.*f.member))),
                            ...);
                    },
                    declaration.fields);
            } else {
                std::string missing;
                std::size_t index = 0;
                std::apply(
                    [&](const auto&... f) {
                        ((missing.empty() && !seen[index] && !f.defaulted
                                     && !IsOptional<std::remove_cvref_t<decltype(result.*f.member)>>::value
                                 ? void(missing = missing_field(f.key))
                                 : void(),
                             ++index),
                            ...);
                    },
                    declaration.fields);
                if (!missing.empty())
                    return std::unexpected(in.fail(std::move(missing)));
            }
            return {};
        }

        if (token.kind == Kind::array && declaration.accepts_array) {
            T& result = out; // callers hand in a fresh value
            if constexpr (declaration.has_defaults()) {
                auto defaults = TRY(make_defaults<T>(declaration));
                result = std::move(defaults);
            }
            auto count
                = read_positions(in, size, [&](std::size_t index) { return read_field(in, result, index); });
            if (!count)
                return std::unexpected(std::move(count.error()));
            if constexpr (!declaration.has_defaults()) {
                std::size_t index = 0;
                bool short_of_fields = false;
                std::apply(
                    [&](const auto&... f) { ((short_of_fields |= index++ >= *count && !f.defaulted), ...); },
                    declaration.fields);
                if (short_of_fields) {
                    return std::unexpected(in.fail(invalid_length(*count,
                        std::string(declaration.name) + " with " + std::to_string(size) + " elements")));
                }
            }
            return {};
        }

        return invalid_type(in, token, declaration.name);
    }

    template <class F, class M> bool is_omitted(const F& f, const M& member)
    {
        if constexpr (IsOptional<M>::value)
            return f.omitted_when_absent && !member.has_value();
        else
            return false;
    }

    template <class T> void write_record(Writer& w, const T& value)
    {
        static constexpr auto declaration = T::json_record();
        w.begin_object();
        std::apply(
            [&](const auto&... f) {
                ((is_omitted(f, value.*f.member)
                         ? void()
                         : (w.key(f.key),
                             Codec<std::remove_cvref_t<decltype(value.*f.member)>>::write(
                                 w, value.*f.member))),
                    ...);
            },
            declaration.fields);
        if constexpr (declaration.keeps_unknown) {
            const Value& extra = value.*declaration.unknown;
            if (extra.is_object()) {
                for (const auto& [key, item] : extra.items()) {
                    w.key(key);
                    w.value(item);
                }
            }
        }
        w.end_object();
    }

    template <class T> Value record_to_value(const T& value)
    {
        static constexpr auto declaration = T::json_record();
        Value result = Value::object();
        if constexpr (declaration.keeps_unknown) {
            const Value& extra = value.*declaration.unknown;
            if (extra.is_object())
                result = extra;
        }
        std::apply(
            [&](const auto&... f) {
                ((is_omitted(f, value.*f.member)
                         ? void()
                         : void(result[std::string(f.key)]
                             = Codec<std::remove_cvref_t<decltype(value.*f.member)>>::to_value(
                                 value.*f.member))),
                    ...);
            },
            declaration.fields);
        return result;
    }

}

template <Declared T> struct Codec<T> {
    static Result<void> read(Input& in, T& out) { return detail::read_record(in, out); }
    static void write(Writer& w, const T& value) { detail::write_record(w, value); }
    static Value to_value(const T& value) { return detail::record_to_value(value); }
};

template <class T> Result<void> Codec<std::optional<T>>::read(Input& in, std::optional<T>& out)
{
    auto null = TRY(in.take_null());
    if (null) {
        out.reset();
        return {};
    }
    T value {};
    if (auto ok = Codec<T>::read(in, value); !ok)
        return ok;
    out = std::move(value);
    return {};
}

template <class T> Result<void> Codec<std::vector<T>>::read(Input& in, std::vector<T>& out)
{
    if (auto ok = detail::open(in, Kind::array, "a sequence"); !ok)
        return ok;
    out.clear();
    return for_each_element(in, [&] { return Codec<T>::read(in, out.emplace_back()); });
}

template <class T>
Result<void> Codec<std::map<std::string, T>>::read(Input& in, std::map<std::string, T>& out)
{
    if (auto ok = detail::open(in, Kind::object, "a map"); !ok)
        return ok;
    out.clear();
    return for_each_key(in, [&](std::string_view key) -> Result<void> {
        TRY(in.count_member());
        T value {};
        std::string name(key);
        if (auto ok = Codec<T>::read(in, value); !ok)
            return ok;
        out.insert_or_assign(std::move(name), std::move(value));
        return {};
    });
}

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads the next value of an input as a T (for readers that walk part of a document themselves).
template <class T> Result<T> read(Input& in)
{
    Result<T> result(std::in_place);
    TRY(Codec<T>::read(in, *result));
    return result;
}

namespace detail {

    // Reads one whole document of T from `in`: nothing may follow it.
    template <class T, class Input> Result<T> read_document(Input& in)
    {
        Result<T> result(std::in_place);
        TRY(Codec<T>::read(in, *result));
        TRY(in.finish());
        return result;
    }

}

template <class T> Result<T> from_text(std::string_view text)
{
    TextInput in(text);
    return detail::read_document<T>(in);
}

// The same with at most `max_elements` array elements and members of maps and kept values read in
// the whole document (a value passed over is not counted: nothing of it is kept; a record's own
// members are fixed by its type), so that a small text of many tiny values cannot build a table many
// times its size.
template <class T> Result<T> from_text(std::string_view text, std::size_t max_elements)
{
    BudgetedTextInput in(text, max_elements);
    return detail::read_document<T>(in);
}

// A list read entry by entry: an element that does not read as a T is dropped alone, so that one
// entry of a wrong type does not hide the others.
template <class T> struct Entries {
    std::vector<T> kept;
    std::size_t dropped = 0;
    std::string first_error; // why the first dropped entry was not read
};

// Reads a JSON array of at most `max_entries` elements, each as a T, within `max_elements` array
// elements and map members in all the entries together (an entry that would pass it is left out).
// A syntax error anywhere, or a document that is not such an array, fails the whole read.
template <class T>
Result<Entries<T>> entries_from_text(std::string_view text, std::size_t max_entries, std::size_t max_elements)
{
    auto texts = TRY(array_entries(text, max_entries));
    Entries<T> entries;
    std::size_t left = max_elements;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        BudgetedTextInput in(texts[index], left);
        auto entry = detail::read_document<T>(in);
        if (entry) {
            left = in.left();
            entries.kept.push_back(std::move(*entry));
            continue;
        }
        if (entries.dropped++ == 0)
            entries.first_error = "entry " + std::to_string(index + 1) + ": " + entry.error();
    }
    return entries;
}

template <class T> Result<T> from_value(const Value& value)
{
    ValueInput in(value);
    return read<T>(in);
}

// A value taken out of a Result that a coroutine returned is read here only once the Result has
// said it holds one; g++ 12 cannot follow that check through the coroutine's frame and warns of a
// bool that "may be used uninitialized": a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class T> void write(std::string& out, const T& value)
{
    Writer w(out);
    Codec<T>::write(w, value);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <class T> std::string to_text(const T& value)
{
    std::string out;
    write(out, value);
    return out;
}

template <class T> Value to_value(const T& value) { return Codec<T>::to_value(value); }

}
