#include "scanner_review/record.h"

#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "scanner_review/store.h"

#include <array>
#include <functional>
#include <utility>

namespace scanner_review {

namespace {

    using Value = base::json::Value;

    // Result members longer than this are dropped when a record has to be shrunk.
    constexpr std::size_t kPlainTextLimit = 1024;

    // The indented form of compact JSON text: one member or element per line, two spaces a
    // level, ": " after keys; empty objects and arrays stay "{}" and "[]".
    std::string indented(std::string_view compact)
    {
        std::string out;
        out.reserve(compact.size() * 2);
        std::size_t depth = 0;
        bool in_string = false;
        auto new_line = [&] {
            out.push_back('\n');
            out.append(depth * 2, ' ');
        };
        for (std::size_t at = 0; at < compact.size(); ++at) {
            char c = compact[at];
            if (in_string) {
                out.push_back(c);
                if (c == '\\' && at + 1 < compact.size())
                    out.push_back(compact[++at]);
                else if (c == '"')
                    in_string = false;
                continue;
            }
            switch (c) {
            case '"':
                in_string = true;
                out.push_back(c);
                break;
            case '{':
            case '[':
                out.push_back(c);
                if (at + 1 < compact.size() && (compact[at + 1] == '}' || compact[at + 1] == ']')) {
                    out.push_back(compact[++at]);
                    break;
                }
                ++depth;
                new_line();
                break;
            case '}':
            case ']':
                --depth;
                new_line();
                out.push_back(c);
                break;
            case ',':
                out.push_back(c);
                new_line();
                break;
            case ':':
                out.append(": ");
                break;
            default:
                out.push_back(c);
            }
        }
        return out;
    }

    bool is_plain(const Value& value)
    {
        if (value.is_string())
            return value.get_ref<const std::string&>().size() <= kPlainTextLimit;
        return value.is_null() || value.is_boolean() || value.is_number();
    }

    // A free value's plain members: nested values and long texts (the engine's reply, diagnostics)
    // are what makes a record large.
    Value plain_members(const Value& result)
    {
        Value kept = Value::object();
        if (result.is_object()) {
            for (const auto& [key, member] : result.items()) {
                if (is_plain(member))
                    kept[key] = member;
            }
        }
        kept["truncated"] = true;
        return kept;
    }

    // The one member that says what a free value is: a result's "state", a trigger's "source".
    Value only_member(const Value& value, const char* key)
    {
        Value kept = Value::object();
        if (value.is_object()) {
            auto found = value.find(key);
            if (found != value.end() && is_plain(*found))
                kept[key] = *found;
        }
        kept["truncated"] = true;
        return kept;
    }

}

Result<Record> read_record(std::string_view bytes) { return base::json::from_text<Record>(bytes); }

std::string record_file_text(const Record& record) { return indented(base::json::to_text(record)); }

std::string record_compact_text(const Record& record) { return base::json::to_text(record); }

std::filesystem::path record_path(const std::filesystem::path& root, std::string_view id)
{
    return root / "records" / (std::string(id) + ".json");
}

std::filesystem::path image_path(const std::filesystem::path& root, std::string_view id)
{
    return root / "images" / (std::string(id) + ".png");
}

Result<std::string> storable_text(Record& record)
{
    std::string text = record_file_text(record);
    if (text.size() <= kRecordFileLimit)
        return text;
    // The free members are shrunk in a fixed order, so the same record always shrinks alike. The
    // trigger keeps its "source", which tells community records apart.
    Record shrunk = record;
    const std::array<std::function<void()>, 5> steps {
        [&] { shrunk.result = plain_members(record.result); },
        [&] { shrunk.result = only_member(record.result, "state"); },
        [&] { shrunk.config = nullptr; },
        [&] { shrunk.trigger = plain_members(record.trigger); },
        [&] { shrunk.trigger = only_member(record.trigger, "source"); },
    };
    for (const auto& step : steps) {
        step();
        text = record_file_text(shrunk);
        if (text.size() <= kRecordFileLimit) {
            record = std::move(shrunk);
            return text;
        }
    }
    return base::error_message(kRecordTooLarge);
}

Result<void> write_record(const std::filesystem::path& root, Record& record)
{
    // The loader takes only files named by a UUID; any other id would also name a path of its own.
    if (!base::parses_as_uuid(record.id))
        return base::error_message("Scan log id is not valid.");
    auto text = TRY(storable_text(record));
    return write_atomic(record_path(root, record.id), text);
}

}
