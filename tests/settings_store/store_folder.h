#pragma once

// A settings folder on the real disk: XDG_CONFIG_HOME points at a fresh temporary folder for the test's
// lifetime, and the store's log lines are collected instead of printed.

#include "model/settings.h"
#include "settings_store/steps.h"
#include "support/temp_folder.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The text the store would write for `settings`.
inline std::string text_of(const model::Settings& settings)
{
    std::string out;
    model::Settings::serialize(settings, out);
    return out;
}

// The real disk, except that reading `path` back answers `answer` instead.
class ReadBackFileSystem final : public settings_store::FileSystem {
public:
    ReadBackFileSystem(std::filesystem::path path, Result<std::optional<std::string>> answer)
        : m_path(std::move(path))
        , m_answer(std::move(answer))
    {
    }

    Result<std::optional<std::string>> read_file(const std::filesystem::path& path) override
    {
        if (path == m_path)
            return m_answer;
        return settings_store::real_file_system().read_file(path);
    }
    Result<void> create_folders(const std::filesystem::path& folder) override
    {
        return settings_store::real_file_system().create_folders(folder);
    }
    Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes) override
    {
        return settings_store::real_file_system().write_file_durably(path, bytes);
    }
    Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override
    {
        return settings_store::real_file_system().replace_file(from, to);
    }

private:
    std::filesystem::path m_path;
    Result<std::optional<std::string>> m_answer;
};

class StoreFolder {
public:
    StoreFolder()
        : m_environment("XDG_CONFIG_HOME", m_root.path().string())
    {
        place.log = [this](std::string_view line) { log.emplace_back(line); };
    }

    std::filesystem::path folder() const { return m_root / "local.tollenbrook.desktop"; }
    std::filesystem::path file(std::string_view name) const { return folder() / name; }
    std::optional<std::string> read(std::string_view name) const { return read_file(file(name)); }
    void write(std::string_view name, std::string_view bytes) const { write_file(file(name), bytes); }
    // The folder's entries by name, so a test can see which temporaries stayed behind.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    settings_store::Place place;
    std::vector<std::string> log;

private:
    TempFolder m_root;
    ScopedEnvironment m_environment;
};

}
