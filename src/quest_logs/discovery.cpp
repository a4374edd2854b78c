#include "quest_logs/discovery.h"

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/set_aside.h"
#include "platform/game_window.h"
#include "quest_logs/entries.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quest_logs {

namespace fs = std::filesystem;

namespace {

    constexpr std::array<std::string_view, 5> kFallbackFolders { "Battlestate Games/EFT", "Games/EFT",
        "Games/Escape from Tarkov", "Escape from Tarkov", "EFT" };
    constexpr std::array<std::string_view, 2> kLogSubfolders { "Logs", "build/Logs" };

    bool is_folder(const fs::path& path)
    {
        std::error_code error;
        return fs::is_directory(path, error);
    }

    std::optional<std::string> environment(const char* name)
    {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    }

    // A Steam file's text (base::kept::steam_libraries) when it exists and is below its cap.
    std::optional<std::string> steam_file(const fs::path& path)
    {
        auto text = base::read_file(path, base::kept::steam_libraries.cap - 1);
        if (!text)
            return std::nullopt;
        return std::move(*text);
    }

    // One path component: no separator of either kind, no drive, not "." or "..".
    bool single_component(std::string_view value)
    {
        return !value.empty() && value != "." && value != ".." && value.find('/') == std::string_view::npos
            && value.find('\\') == std::string_view::npos && value.find(':') == std::string_view::npos;
    }

    // The Wine prefix a path lies in (the part before "/drive_c/" or "/dosdevices/"), if any.
    std::optional<fs::path> wine_prefix_of(const fs::path& path)
    {
        auto text = path.string();
        for (std::string_view marker : { "/drive_c", "/dosdevices/" }) {
            auto at = text.find(marker);
            if (at != std::string::npos)
                return fs::path(text.substr(0, at));
        }
        return std::nullopt;
    }

    // A library value: a Unix path as it is, a Windows path through the prefix of the file's root.
    fs::path library_path(const std::string& value, const fs::path& root)
    {
        if (auto prefix = wine_prefix_of(root))
            if (auto mapped = path_in_wine_prefix(value, *prefix))
                return *mapped;
        return fs::path(value);
    }

    // Steam's places on this system: the native client, its Flatpak and Snap packages, and the
    // Windows client inside the default Wine prefix.
    std::vector<fs::path> linux_steam_roots(const std::vector<fs::path>& prefixes)
    {
        std::vector<fs::path> roots;
        auto home = environment("HOME");
        if (home && !home->empty()) {
            fs::path h(*home);
            roots.push_back(h / ".steam/steam");
            roots.push_back(h / ".steam/root");
            auto data = environment("XDG_DATA_HOME");
            roots.push_back((data && !data->empty() ? fs::path(*data) : h / ".local/share") / "Steam");
            roots.push_back(h / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
            roots.push_back(h / "snap/steam/common/.local/share/Steam");
        }
        for (const auto& prefix : prefixes) {
            roots.push_back(prefix / "drive_c/Program Files (x86)/Steam");
            roots.push_back(prefix / "drive_c/Program Files/Steam");
        }
        // The native client links several of these names to one folder; one spelling each is enough.
        std::vector<fs::path> unique;
        for (auto& root : roots) {
            std::error_code error;
            auto canonical = fs::canonical(root, error);
            auto& chosen = error ? root : canonical;
            if (std::find(unique.begin(), unique.end(), chosen) == unique.end())
                unique.push_back(chosen);
        }
        return unique;
    }

    std::vector<fs::path> default_wine_prefixes()
    {
        std::vector<fs::path> prefixes;
        if (auto prefix = environment("WINEPREFIX"); prefix && !prefix->empty())
            prefixes.emplace_back(*prefix);
        if (auto home = environment("HOME"); home && !home->empty())
            prefixes.push_back(fs::path(*home) / ".wine");
        return prefixes;
    }

    // The Wine prefixes of the usual Linux game launchers, their native and their Flatpak forms:
    // Lutris keeps one per game under ~/Games, Heroic one per game under ~/Games/Heroic/Prefixes
    // (or its "default" folder; Proton ones with a "pfx" folder inside), Bottles one per bottle.
    // Children are taken in name order, at most 256 of each folder.
    std::vector<fs::path> launcher_wine_prefixes()
    {
        std::vector<fs::path> prefixes;
        auto home = environment("HOME");
        if (!home || home->empty())
            return prefixes;
        const fs::path h(*home);
        auto data = environment("XDG_DATA_HOME");
        const fs::path data_home = data && !data->empty() ? fs::path(*data) : h / ".local/share";
        const std::vector<fs::path> parents { h / "Games", h / "Games/Heroic/Prefixes",
            h / "Games/Heroic/Prefixes/default", data_home / "bottles/bottles",
            h / ".var/app/com.usebottles.bottles/data/bottles/bottles",
            h / ".var/app/net.lutris.Lutris/Games",
            h / ".var/app/com.heroicgameslauncher.hgl/Games/Heroic/Prefixes",
            h / ".var/app/com.heroicgameslauncher.hgl/Games/Heroic/Prefixes/default" };
        for (const auto& parent : parents) {
            std::vector<fs::path> children;
            std::error_code error;
            for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
                if (it->is_directory(error) && !error)
                    children.push_back(it->path());
                error.clear();
                if (children.size() >= 256)
                    break;
            }
            std::sort(children.begin(), children.end());
            for (const auto& child : children) {
                if (is_folder(child / "dosdevices"))
                    prefixes.push_back(child);
                if (is_folder(child / "pfx" / "dosdevices"))
                    prefixes.push_back(child / "pfx");
            }
        }
        return prefixes;
    }

    std::optional<std::string> read_link(const fs::path& path)
    {
        std::array<char, 4096> buffer {};
        auto length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
            return std::nullopt;
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    }

    std::vector<std::string> nul_separated(const fs::path& path)
    {
        std::vector<std::string> parts;
        std::ifstream in(path, std::ios::binary);
        std::string part;
        while (std::getline(in, part, '\0'))
            parts.push_back(part);
        return parts;
    }

    bool is_wine_loader(std::string_view name)
    {
        return name == "wine" || name == "wine64" || name == "wine-preloader" || name == "wine64-preloader";
    }

    std::string_view after_last_separator(std::string_view path)
    {
        auto at = path.find_last_of("/\\");
        return at == std::string_view::npos ? path : path.substr(at + 1);
    }

}

std::optional<fs::path> game_folder_of_process(int pid)
{
    {
        auto proc = fs::path("/proc") / std::to_string(pid);
        auto image = read_link(proc / "exe");
        if (!image)
            return std::nullopt;
        if (!is_wine_loader(after_last_separator(*image))) {
            if (!platform::is_game_image_name(after_last_separator(*image)))
                return std::nullopt;
            return fs::path(*image).parent_path();
        }
        // Under Wine the program's own path is the first word of the command line.
        auto arguments = nul_separated(proc / "cmdline");
        if (arguments.empty() || !platform::is_game_image_name(after_last_separator(arguments.front())))
            return std::nullopt;
        const auto& program = arguments.front();
        std::optional<fs::path> prefix;
        for (const auto& variable : nul_separated(proc / "environ"))
            if (variable.starts_with("WINEPREFIX="))
                prefix = fs::path(variable.substr(11));
        if (!prefix)
            for (const auto& variable : nul_separated(proc / "environ"))
                if (variable.starts_with("HOME="))
                    prefix = fs::path(variable.substr(5)) / ".wine";
        if (prefix)
            if (auto mapped = path_in_wine_prefix(program, *prefix))
                return mapped->parent_path();
        if (program.starts_with('/'))
            return fs::path(program).parent_path();
        if (auto working = read_link(proc / "cwd"))
            return (fs::path(*working) / program).parent_path();
        return std::nullopt;
    }
}

namespace {

    void append_log_folders(const fs::path& folder, std::vector<fs::path>& into)
    {
        for (auto sub : kLogSubfolders) {
            auto candidate = folder / sub;
            if (is_folder(candidate))
                into.push_back(candidate);
        }
    }

}

std::optional<fs::path> path_in_wine_prefix(std::string_view windows_path, const fs::path& prefix)
{
    if (windows_path.size() < 3 || windows_path[1] != ':'
        || (windows_path[2] != '\\' && windows_path[2] != '/'))
        return std::nullopt;
    char drive = windows_path[0];
    if (drive >= 'A' && drive <= 'Z')
        drive = static_cast<char>(drive - 'A' + 'a');
    if (drive < 'a' || drive > 'z')
        return std::nullopt;
    std::string rest(windows_path.substr(3));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return prefix / "dosdevices" / (std::string(1, drive) + ":") / rest;
}

std::optional<fs::path> running_game_folder()
{
    std::vector<int> ids;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        auto name = it->path().filename().string();
        int id = 0;
        auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (failure == std::errc() && end == name.data() + name.size())
            ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (int id : ids)
        if (auto folder = game_folder_of_process(id))
            return folder;
    return std::nullopt;
}

DiscoverySources system_sources()
{
    DiscoverySources sources;
    sources.running_game_folder = [] { return running_game_folder(); };
    return sources;
}

std::vector<std::string> vdf_values(std::string_view text, std::string_view key)
{
    std::vector<std::string_view> quoted;
    std::size_t at = 0;
    while (true) {
        auto open = text.find('"', at);
        if (open == std::string_view::npos)
            break;
        auto close = text.find('"', open + 1);
        if (close == std::string_view::npos) {
            quoted.push_back(text.substr(open + 1));
            break;
        }
        quoted.push_back(text.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    std::vector<std::string> values;
    auto lower_key = ascii_lower(key);
    for (std::size_t i = 0; i + 1 < quoted.size(); ++i) {
        if (quoted[i].size() != key.size() || ascii_lower(quoted[i]) != lower_key)
            continue;
        std::string value;
        auto raw = quoted[i + 1];
        for (std::size_t j = 0; j < raw.size(); ++j) {
            value.push_back(raw[j]);
            if (raw[j] == '\\' && j + 1 < raw.size() && raw[j + 1] == '\\')
                ++j;
        }
        values.push_back(std::move(value));
    }
    return values;
}

bool keep_new_folder(std::set<std::string>& seen, const fs::path& path)
{
    if (!is_folder(path))
        return false;
    return seen.insert(ascii_lower(path.string())).second;
}

std::optional<std::string> remembered_folder(const fs::path& app_data_folder)
{
    auto path = base::kept::quest_log_folder.in(app_data_folder);
    auto text = base::read_file(path, kRememberedFolderFileLimit);
    if (!text) {
        if (text.error().kind == base::ReadFailure::Kind::too_large)
            (void)base::set_aside(
                path, "quest logs", "more than " + std::to_string(kRememberedFolderFileLimit) + " bytes");
        return std::nullopt;
    }
    // One JSON string: anything else fails at its first value, before any of it is built.
    auto folder = base::json::from_text<std::string>(*text, 0);
    std::string refusal;
    if (!folder)
        refusal = "not one folder (" + folder.error() + ")";
    else if (folder->size() > kMaxChosenFolderBytes)
        refusal = "a folder of " + std::to_string(folder->size()) + " bytes, longer than a path";
    if (!refusal.empty()) {
        (void)base::set_aside(path, "quest logs", refusal);
        return std::nullopt;
    }
    return std::move(*folder);
}

Result<void> remember_folder(const fs::path& app_data_folder, const fs::path& folder)
{
    auto path = base::kept::quest_log_folder.in(app_data_folder);
    std::string text;
    base::json::write_string(text, base::to_valid_utf8(folder.string()));
    // Replaced whole: a write cut short must not leave the remembered folder half a name.
    return base::write_file_atomically(path, text, base::kept::quest_log_folder.temporary_extension());
}

Result<std::vector<fs::path>> candidate_folders(const std::optional<std::string>& chosen,
    const fs::path& app_data_folder, const DiscoverySources& sources)
{
    std::vector<fs::path> candidates;
    if (chosen) {
        if (chosen->size() > kMaxChosenFolderBytes)
            return base::error_message("quests.logsNotFound");
        candidates.emplace_back(*chosen);
    } else {
        if (auto remembered = remembered_folder(app_data_folder))
            candidates.emplace_back(*remembered);

        std::vector<fs::path> installs;
        std::vector<fs::path> steam_roots;
        auto registry = sources.registry ? sources.registry() : RegistryValues {};
        for (auto& folder : registry.install_folders)
            installs.emplace_back(folder);
        for (auto& root : registry.steam_roots)
            steam_roots.emplace_back(root);

        if (sources.running_game_folder)
            if (auto game = sources.running_game_folder())
                installs.insert(installs.begin(), *game);

        for (const char* variable : { "ProgramFiles(x86)", "ProgramFiles" })
            if (auto value = environment(variable))
                steam_roots.push_back(fs::path(*value) / "Steam");
        auto prefixes = default_wine_prefixes();
        for (auto& prefix : launcher_wine_prefixes())
            prefixes.push_back(std::move(prefix));
        for (auto& root : linux_steam_roots(prefixes))
            steam_roots.push_back(std::move(root));

        // Each Steam root once, in the order first named: a library list may name one library
        // many times, and every repeat would read its manifest and add its folders again.
        std::vector<fs::path> listed_roots;
        std::set<std::string> seen_roots;
        for (auto& root : steam_roots)
            if (seen_roots.insert(root.string()).second)
                listed_roots.push_back(std::move(root));
        steam_roots = listed_roots;
        auto in_time = [&] { return std::chrono::steady_clock::now() < sources.deadline; };
        for (const auto& root : listed_roots) {
            if (!in_time())
                break;
            if (auto text = steam_file(root / "steamapps/libraryfolders.vdf"))
                for (auto& value : vdf_values(*text, "path"))
                    if (auto library = library_path(value, root); seen_roots.insert(library.string()).second)
                        steam_roots.push_back(std::move(library));
        }

        const auto manifest_name = "appmanifest_" + std::string(kSteamAppId) + ".acf";
        for (const auto& root : steam_roots) {
            if (!in_time())
                break;
            installs.push_back(root / "steamapps/common/Escape from Tarkov");
            if (auto text = steam_file(root / "steamapps" / manifest_name)) {
                std::set<std::string> folders;
                for (auto& value : vdf_values(*text, "installdir"))
                    if (single_component(value) && folders.insert(value).second)
                        installs.push_back(root / "steamapps/common" / value);
            }
            // Proton keeps the game's own Wine prefix beside the library.
            prefixes.push_back(root / "steamapps/compatdata" / std::string(kSteamAppId) / "pfx");
        }

        for (const auto& prefix : prefixes)
            for (char drive = 'c'; drive <= 'z' && in_time(); ++drive) {
                auto root = prefix / "dosdevices" / (std::string(1, drive) + ":");
                if (!is_folder(root))
                    continue;
                for (auto folder : kFallbackFolders)
                    installs.push_back(root / folder);
            }

        for (const auto& install : installs) {
            if (!in_time())
                break;
            append_log_folders(install, candidates);
        }
    }

    auto listed = candidates;
    for (const auto& candidate : listed)
        append_log_folders(candidate, candidates);

    std::vector<fs::path> roots;
    std::set<std::string> seen;
    for (auto& candidate : candidates)
        if (keep_new_folder(seen, candidate))
            roots.push_back(std::move(candidate));
    if (roots.empty())
        return base::error_message("quests.logsNotFound");
    return roots;
}

}
