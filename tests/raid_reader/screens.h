#pragma once

// Rendered raid screens for the reader's tests, and an OCR session that answers given texts.

#include "engine/map_catalog.h"
#include "raid_reader/screen_reader.h"
#include "raid_screen/raid_screen.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace raid_test {

// The error text of a failed result, or the empty text.
template <class T> std::string error_of(const Result<T>& result)
{
    return result ? std::string() : result.error();
}

inline const std::vector<model::MapPack>& catalogue()
{
    static const std::vector<model::MapPack> maps = [] {
        auto parsed = engine::parse_map_catalog(engine::built_in_map_catalogue());
        return parsed ? *parsed : std::vector<model::MapPack> {};
    }();
    return maps;
}

inline const model::MapPack& map(std::string_view id)
{
    const model::MapPack* found = model::find_map(catalogue(), id);
    if (!found)
        std::abort();
    return *found;
}

inline std::vector<model::Poi> exits_of(std::string_view id)
{
    std::vector<model::Poi> out;
    for (const auto& point : map(id).pois)
        if (point.kind == "exit" || point.kind == "transit")
            out.push_back(point);
    return out;
}

struct Shot {
    std::filesystem::path path;
    std::vector<raid_screen::ExpectedExit> exits;
};

// Renders `count` exits of `map_id` for a pmc, `closed` of them red, and writes the PNG.
inline Shot render_shot(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
    std::string_view map_id = "customs", std::size_t count = 10, std::vector<std::size_t> closed = {},
    std::optional<std::uint32_t> seconds = 1154, unsigned blur = 0, unsigned noise = 0,
    std::filesystem::path row_font = {})
{
    Shot shot { path, raid_screen::exits_for(map(map_id), "pmc", count, closed) };
    raid_screen::Screen screen;
    screen.width = width;
    screen.height = height;
    screen.remaining_seconds = seconds;
    screen.rows = raid_screen::rows_for(shot.exits);
    screen.blur = blur;
    screen.noise = noise;
    screen.row_font = std::move(row_font);
    EXPECT_TRUE(raid_screen::write_png(path, raid_screen::render(screen)));
    return shot;
}

inline std::vector<model::RaidExit> entries_of(const std::vector<raid_screen::ExpectedExit>& exits)
{
    std::vector<model::RaidExit> out;
    for (const auto& exit : exits)
        out.push_back({ exit.id, exit.status });
    return out;
}

// Answers the queued texts one recognition at a time (the empty text once they run out), or
// fails when told to; records every crop.
struct ScriptedOcr {
    struct Crop {
        std::uint32_t x, y, width, height;
    };
    std::deque<Result<std::string>> answers;
    std::vector<Crop> crops;
    int sessions = 0;
    std::optional<std::string> creation_failure;
};

class ScriptedSession final : public raid_reader::RowSession {
public:
    explicit ScriptedSession(std::shared_ptr<ScriptedOcr> script)
        : m_script(std::move(script))
    {
    }
    Result<std::string> recognize(
        std::span<const std::uint8_t>, std::uint32_t, const gpu_ocr::Crop& crop, float) override
    {
        m_script->crops.push_back({ crop.x, crop.y, crop.width, crop.height });
        if (m_script->answers.empty())
            return std::string();
        auto answer = m_script->answers.front();
        m_script->answers.pop_front();
        return answer;
    }
    Result<std::string> end_profiling() override { return std::string("profile.json"); }

private:
    std::shared_ptr<ScriptedOcr> m_script;
};

inline raid_reader::SessionFactory scripted(std::shared_ptr<ScriptedOcr> script)
{
    return [script]() -> Result<std::unique_ptr<raid_reader::RowSession>> {
        script->sessions += 1;
        if (script->creation_failure)
            return std::unexpected(*script->creation_failure);
        return std::make_unique<ScriptedSession>(script);
    };
}

}
