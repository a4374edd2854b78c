#pragma once

// The update resume record: the running state that the update installer saves just before an
// update restart, in the protected file "update-resume.bin", and that the next start uses once.

#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "model/position.h"
#include "model/raid_intel.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

inline constexpr std::string_view kResumeFileName = base::kept::update_resume.name();
inline constexpr std::uint32_t kResumeSchema = 1;
// The most list elements and members of the group value a record is read with: far more than a
// group state holds, and a bound on what a record from outside costs (the protected file's key is
// the user's own, so anyone who can write the file can write any record).
inline constexpr std::size_t kResumeMaxValues = 65'536;
// The largest age of a usable record.
inline constexpr std::uint64_t kResumeMaxAgeMs = 900'000;

// The keys stay snake_case, as the file has always had them; the nested raid and position keep
// their own lower camel case keys.
struct Resume {
    std::uint32_t schema = kResumeSchema;
    // The program version the record was saved for.
    std::string version;
    std::uint64_t saved_at = 0;
    // These four only tie the record to the same user setup; they are not restored.
    std::string map_id;
    std::string folder;
    std::string character;
    std::string game_mode;
    bool running = false;
    bool paused = false;
    bool resume_pending = false;
    model::RaidIntel raid;
    std::optional<model::Position> position;
    std::uint64_t captures = 0;
    bool test_mode = false;
    std::uint64_t test_started_at = 0;
    bool tactical_open = false;
    // The group state at saving time, any JSON value.
    base::json::Value group;

    bool operator==(const Resume&) const = default;

    // Members in any order, unknown ones ignored; every member but position is required (null is
    // accepted for position, and group takes any value). Also an array of the 17 values in the
    // order declared here. Only white space may follow the value. More than kResumeMaxValues list
    // elements and group members fail the read.
    static Result<Resume> from_text(std::string_view text);

    // Compact JSON with the keys in the order the installer writes them (position before raid).
    static std::string to_text(const Resume& record);

    static constexpr auto json_record()
    {
        using base::json::field;
        using R = Resume;
        return base::json::record<R>("struct Resume", field("schema", &R::schema),
            field("version", &R::version), field("saved_at", &R::saved_at), field("map_id", &R::map_id),
            field("folder", &R::folder), field("character", &R::character), field("game_mode", &R::game_mode),
            field("running", &R::running), field("paused", &R::paused),
            field("resume_pending", &R::resume_pending), field("raid", &R::raid),
            field("position", &R::position), field("captures", &R::captures),
            field("test_mode", &R::test_mode), field("test_started_at", &R::test_started_at),
            field("tactical_open", &R::tactical_open), field("group", &R::group))
            .positional();
    }
};

// "update-resume.bin" in the roaming application-data folder, or "update.failed" when that folder
// cannot be determined.
Result<std::filesystem::path> resume_path();

}
