// Feeds arbitrary bytes to the strict text reader and to declared records on both input paths.
// Whatever reads must write out and read back to the same thing.

#include "base/json.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = base::json;

namespace {

struct Leaf {
    bool on = false;
    std::string name;
    double weight = 0.0;

    static constexpr auto json_record()
    {
        using json::field;
        return json::record<Leaf>("struct Leaf", field("on", &Leaf::on), field("name", &Leaf::name),
            field("weight", &Leaf::weight).or_default())
            .positional();
    }
    bool operator==(const Leaf&) const = default;
};

struct Tree {
    std::uint32_t size = 0;
    std::int32_t offset = 0;
    std::uint64_t stamp = 0;
    std::optional<std::string> note;
    std::vector<Leaf> leaves;
    std::map<std::string, Leaf> named;
    json::Value extra;

    static Tree make() { return { 1, -1, 2, "n", {}, {}, {} }; }
    static constexpr auto json_record()
    {
        using json::field;
        return json::record<Tree>("struct Tree", field("size", &Tree::size), field("offset", &Tree::offset),
            field("stamp", &Tree::stamp), field("note", &Tree::note), field("leaves", &Tree::leaves),
            field("named", &Tree::named))
            .positional()
            .with_defaults(&Tree::make)
            .keep_unknown(&Tree::extra);
    }
    bool operator==(const Tree&) const = default;
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = json::parse(text);
    if (value) {
        std::string written = json::to_text(*value);
        auto again = json::parse(written);
        check(again && *again == *value && json::to_text(*again) == written);
    }

    auto from_text = json::from_text<Tree>(text);
    if (value) {
        auto from_value = json::from_value<Tree>(*value);
        // Text that reads has no doubled field, so its value reads to the same record.
        if (from_text)
            check(from_value && *from_value == *from_text);
    } else {
        check(!from_text);
    }
    if (from_text) {
        auto back = json::from_text<Tree>(json::to_text(*from_text));
        check(back && *back == *from_text);
        auto via_value = json::from_value<Tree>(json::to_value(*from_text));
        check(via_value && *via_value == *from_text);
    }
    return 0;
}
