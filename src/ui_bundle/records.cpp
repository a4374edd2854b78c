#include "ui_bundle/records.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace ui_bundle {

namespace {

using nlohmann::json;

struct RecordError {
    std::string text;
};

// Builds the document like nlohmann's own DOM parser, and refuses a key that its object already
// holds (nlohmann would keep the last one silently).
class StrictBuilder {
public:
    json root;
    std::string error;

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const std::string&) { return put(value); }
    bool string(std::string& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(std::move(value)); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name)
    {
        if (stack_.back()->contains(name)) {
            error = "duplicate field `" + name + "`";
            return false;
        }
        key_ = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure)
    {
        error = failure.what();
        return false;
    }

private:
    std::vector<json*> stack_;
    std::string key_;

    json* insert(json&& value)
    {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    template <class Value>
    bool put(Value&& value)
    {
        insert(json(std::forward<Value>(value)));
        return true;
    }
    bool open(json&& container)
    {
        stack_.push_back(insert(std::move(container)));
        return true;
    }
    bool close()
    {
        stack_.pop_back();
        return true;
    }
};

json parse_strict(std::string_view text)
{
    StrictBuilder builder;
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true))
        throw RecordError{builder.error};
    return std::move(builder.root);
}

std::string found(const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return std::string(value.get<bool>() ? "boolean `true`" : "boolean `false`");
    case json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case json::value_t::string:
        return "string " + value.dump();
    case json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

[[noreturn]] void invalid_type(const json& value, std::string_view expected)
{
    throw RecordError{"invalid type: " + found(value) + ", expected " + std::string(expected)};
}

const json& field(const json& object, std::string_view name, std::string_view record)
{
    auto it = object.find(name);
    if (it == object.end())
        throw RecordError{"missing field `" + std::string(name) + "` in " + std::string(record)};
    return *it;
}

const json& object_of(const json& value, std::string_view record)
{
    if (!value.is_object())
        invalid_type(value, record);
    return value;
}

std::uint64_t u64(const json& value)
{
    if (!value.is_number_unsigned())
        invalid_type(value, "u64");
    return value.get<std::uint64_t>();
}

std::string text(const json& value)
{
    if (!value.is_string())
        invalid_type(value, "a string");
    return value.get<std::string>();
}

template <class Parse>
auto guarded(std::string_view text, Parse parse) -> std::expected<decltype(parse(json())), std::string>
{
    try {
        return parse(parse_strict(text));
    } catch (const RecordError& error) {
        return std::unexpected(error.text);
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}

std::expected<Descriptor, std::string> parse_descriptor(std::string_view input)
{
    return guarded(input, [](const json& document) {
        const json& object = object_of(document, "struct Descriptor");
        Descriptor descriptor;
        const json& schema = field(object, "schema", "struct Descriptor");
        std::uint64_t schema_value = u64(schema);
        if (schema_value > UINT32_MAX)
            throw RecordError{"invalid value: integer `" + std::to_string(schema_value) + "`, expected u32"};
        descriptor.schema = static_cast<std::uint32_t>(schema_value);
        descriptor.version = text(field(object, "version", "struct Descriptor"));
        descriptor.core_sha256 = text(field(object, "coreSha256", "struct Descriptor"));
        const json& packs = field(object, "packs", "struct Descriptor");
        if (!packs.is_array())
            invalid_type(packs, "a sequence");
        for (const json& item : packs) {
            const json& pack = object_of(item, "struct PackInfo");
            descriptor.packs.push_back({text(field(pack, "file", "struct PackInfo")),
                                        u64(field(pack, "size", "struct PackInfo")),
                                        text(field(pack, "sha256", "struct PackInfo"))});
        }
        return descriptor;
    });
}

std::expected<std::vector<Entry>, std::string> parse_index(std::string_view input)
{
    return guarded(input, [](const json& document) {
        if (!document.is_array())
            invalid_type(document, "a sequence");
        std::vector<Entry> entries;
        entries.reserve(document.size());
        for (const json& item : document) {
            const json& entry = object_of(item, "struct Entry");
            entries.push_back({text(field(entry, "name", "struct Entry")), u64(field(entry, "offset", "struct Entry")),
                               u64(field(entry, "size", "struct Entry")), u64(field(entry, "stored", "struct Entry")),
                               text(field(entry, "sha256", "struct Entry"))});
        }
        return entries;
    });
}

}
