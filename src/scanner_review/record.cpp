#include "scanner_review/record.h"

#include "base/error.h"
#include "base/uuid.h"
#include "scanner_review/store.h"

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

    // The result's plain members: nested values and long texts (the engine's reply, diagnostics)
    // are what makes a record large.
    Value plain_result(const Value& result)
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

    Value state_only(const Value& result)
    {
        Value kept = Value::object();
        if (result.is_object()) {
            auto state = result.find("state");
            if (state != result.end() && is_plain(*state))
                kept["state"] = *state;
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

Result<void> write_record(const std::filesystem::path& root, Record& record)
{
    // The loader takes only files named by a UUID; any other id would also name a path of its own.
    if (!base::parses_as_uuid(record.id))
        return base::error_message("Scan log id is not valid.");
    std::string text = record_file_text(record);
    if (text.size() > kRecordFileLimit) {
        // The free members are shrunk in a fixed order, so the same record always shrinks alike.
        Record shrunk = record;
        shrunk.result = plain_result(record.result);
        text = record_file_text(shrunk);
        if (text.size() > kRecordFileLimit) {
            shrunk.result = state_only(record.result);
            text = record_file_text(shrunk);
        }
        if (text.size() > kRecordFileLimit) {
            shrunk.config = nullptr;
            text = record_file_text(shrunk);
        }
        if (text.size() > kRecordFileLimit)
            return base::error_message("Scan log record is too large to store.");
        record = std::move(shrunk);
    }
    return write_atomic(record_path(root, record.id), text);
}

}
