#include "engine/resume.h"

#include "base/app_data.h"
#include "base/error.h"

namespace engine {

namespace json = base::json;

Result<Resume> Resume::from_text(std::string_view text)
{
    return json::from_text<Resume>(text, kResumeMaxValues);
}

std::string Resume::to_text(const Resume& record)
{
    std::string out;
    json::Writer w(out);
    auto text = [&](std::string_view key, const std::string& value) {
        w.key(key);
        w.string(value);
    };
    auto number = [&](std::string_view key, std::uint64_t value) {
        w.key(key);
        w.number(value);
    };
    auto flag = [&](std::string_view key, bool value) {
        w.key(key);
        w.boolean(value);
    };
    w.begin_object();
    number("schema", record.schema);
    text("version", record.version);
    number("saved_at", record.saved_at);
    text("map_id", record.map_id);
    text("folder", record.folder);
    text("character", record.character);
    text("game_mode", record.game_mode);
    flag("running", record.running);
    flag("paused", record.paused);
    flag("resume_pending", record.resume_pending);
    w.key("position");
    json::Codec<std::optional<model::Position>>::write(w, record.position);
    w.key("raid");
    json::Codec<model::RaidIntel>::write(w, record.raid);
    number("captures", record.captures);
    flag("test_mode", record.test_mode);
    number("test_started_at", record.test_started_at);
    flag("tactical_open", record.tactical_open);
    w.key("group");
    w.value(record.group);
    w.end_object();
    return out;
}

Result<std::filesystem::path> resume_path()
{
    auto folder = base::roaming_app_data_folder();
    if (!folder)
        return base::error_message("update.failed");
    return *folder / kResumeFileName;
}

}
