#include "base/kept_files.h"

#include "base/atomic_file.h"

#include <cstdio>
#include <string>
#include <vector>

namespace base::kept {

namespace {

    namespace fs = std::filesystem;

    // No folder the program keeps holds more than this many entries; a listing stops there.
    constexpr std::size_t kMostListed = 100'000;

    bool is_placeholder(std::string_view part) { return part.starts_with('<') && part.ends_with('>'); }

    bool matches_from(std::string_view pattern, std::string_view name)
    {
        if (pattern.empty())
            return name.empty();
        if (pattern.front() == '*') {
            for (std::size_t skip = 0; skip <= name.size(); ++skip) {
                if (matches_from(pattern.substr(1), name.substr(skip)))
                    return true;
            }
            return false;
        }
        if (pattern.front() == '<') {
            auto close = pattern.find('>');
            if (close == std::string_view::npos)
                return false;
            auto rest = pattern.substr(close + 1);
            for (std::size_t taken = 1; taken <= name.size() && name[taken - 1] != '.'; ++taken) {
                if (matches_from(rest, name.substr(taken)))
                    return true;
            }
            return false;
        }
        return !name.empty() && name.front() == pattern.front()
            && matches_from(pattern.substr(1), name.substr(1));
    }

    std::vector<fs::path> children(const fs::path& folder)
    {
        std::vector<fs::path> found;
        std::error_code error;
        fs::directory_iterator listing(folder, error);
        for (auto it = fs::begin(listing); !error && it != fs::end(listing) && found.size() < kMostListed;
             it.increment(error))
            found.push_back(it->path());
        return found;
    }

    // The folders `parts` leads to below `folder`, a placeholder standing for every sub-folder.
    void folders_of(const fs::path& folder, std::span<const std::string> parts, std::vector<fs::path>& out)
    {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(folder, error)))
            return;
        if (parts.empty()) {
            out.push_back(folder);
            return;
        }
        if (!is_placeholder(parts.front())) {
            folders_of(folder / parts.front(), parts.subspan(1), out);
            return;
        }
        for (const auto& child : children(folder))
            folders_of(child, parts.subspan(1), out);
    }

    void tidy_pattern(const fs::path& root, std::string_view pattern)
    {
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= pattern.size();) {
            auto slash = pattern.find('/', start);
            if (slash == std::string_view::npos)
                slash = pattern.size();
            parts.emplace_back(pattern.substr(start, slash - start));
            start = slash + 1;
        }
        std::string name = parts.back();
        parts.pop_back();
        std::vector<fs::path> folders;
        folders_of(root, parts, folders);
        for (const auto& folder : folders) {
            std::size_t removed = 0;
            std::string failure;
            auto remove = [&](const fs::path& path) {
                std::error_code error;
                fs::remove_all(path, error);
                if (error)
                    failure = path.string() + ": " + error.message();
                else
                    ++removed;
            };
            if (name.find('<') == std::string::npos && name.find('*') == std::string::npos) {
                std::error_code error;
                if (fs::symlink_status(folder / name, error).type() != fs::file_type::not_found && !error)
                    remove(folder / name);
            } else {
                for (const auto& child : children(folder)) {
                    if (matches(name, child.filename().string()))
                        remove(child);
                }
            }
            if (removed > 0)
                std::fprintf(stderr, "files: removed %zu temporar%s left by an interrupted write: %s\n",
                    removed, removed == 1 ? "y" : "ies", (folder / name).c_str());
            if (!failure.empty())
                std::fprintf(stderr, "files: a temporary could not be removed: %s\n", failure.c_str());
        }
    }

}

bool matches(std::string_view pattern, std::string_view name) { return matches_from(pattern, name); }

void tidy_temporaries(const Roots& roots)
{
    for (const File* file : all()) {
        const std::optional<fs::path>* root = nullptr;
        switch (file->root) {
        case Root::config:
            root = &roots.config;
            break;
        case Root::data:
            root = &roots.data;
            break;
        case Root::data_home:
            root = &roots.data_home;
            break;
        default:
            continue;
        }
        if (!*root)
            continue;
        std::string_view list = file->temporaries;
        while (!list.empty()) {
            auto space = list.find(' ');
            auto pattern = list.substr(0, space);
            list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
            if (!pattern.empty())
                tidy_pattern(**root, pattern);
        }
    }
}

}
