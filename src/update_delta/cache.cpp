#include "update_delta/update_delta.h"

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/uuid.h"

namespace update_delta {

namespace fs = std::filesystem;

namespace {

    constexpr std::size_t kMaxListedTemporaryEntries = 20'000;
    constexpr std::size_t kMaxCandidates = 8;

    // The whole file at `path` when the name itself is a regular file (a link is refused) of
    // `minimum` to 1 GiB bytes; the size is checked before anything is read.
    std::optional<std::string> read_installer_file(
        const fs::path& path, std::uint64_t minimum, std::stop_token stop)
    {
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(path, error)) || error)
            return std::nullopt;
        auto bytes = base::read_file(path, static_cast<std::size_t>(base::kept::update_installers.cap), stop);
        if (!bytes || bytes->size() < minimum)
            return std::nullopt;
        return std::move(*bytes);
    }

    bool is_real_folder(const fs::directory_entry& entry)
    {
        std::error_code error;
        auto status = entry.symlink_status(error);
        return !error && fs::is_directory(status);
    }

    // "<stem>.<extension>" with a dot that is not the first character.
    bool split_last_dot(const std::string& name, std::string& stem, std::string& extension)
    {
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return false;
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
        return true;
    }

    fs::path system_temporary_folder()
    {
        std::error_code error;
        auto folder = fs::temp_directory_path(error);
        return error ? fs::path() : folder;
    }

    void prune(const fs::path& bases, const Offer& offer)
    {
        std::error_code error;
        fs::directory_iterator listing(bases, error);
        if (error)
            return;
        for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
            if (error)
                return;
            std::string name = it->path().filename().string();
            std::string stem;
            std::string extension;
            if (!split_last_dot(name, stem, extension))
                continue;
            bool stale_version = extension == "msi" && is_plain_version(stem) && stem != offer.version
                && stem != offer.current_version;
            bool leftover = extension == "next" && base::is_uuid(stem);
            if (stale_version || leftover) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
        }
    }

}

std::string installer_copy_name(std::string_view version)
{
    return "Tollenbrook-" + std::string(version) + "-setup";
}

bool is_plain_version(std::string_view text)
{
    int parts = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '.') {
            if (digits == 0 || ++parts > 2)
                return false;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 8)
                return false;
        } else {
            return false;
        }
    }
    return parts == 2 && digits > 0;
}

std::optional<std::string> read_verified(
    const fs::path& path, std::string_view expected_sha256, std::stop_token stop)
{
    auto bytes = read_installer_file(path, 1, stop);
    if (!bytes)
        return std::nullopt;
    auto digest = sha256_hex(*bytes, stop);
    if (!digest || *digest != expected_sha256)
        return std::nullopt;
    return bytes;
}

std::optional<std::string> cached_installer(const Offer& offer, const fs::path& path, std::stop_token stop)
{
    auto bytes = read_installer_file(path, 0, stop);
    if (!bytes || !verify_signature(offer, *bytes, stop))
        return std::nullopt;
    return bytes;
}

std::optional<std::string> find_base(const fs::path& download_folder, std::string_view running_version,
    std::string_view expected_sha256, std::stop_token stop)
{
    std::string version(running_version);
    if (auto cached = read_verified(download_folder / "bases" / (version + ".msi"), expected_sha256, stop))
        return cached;

    auto temporary = system_temporary_folder();
    if (temporary.empty())
        return std::nullopt;
    std::error_code error;
    fs::directory_iterator listing(temporary, error);
    if (error)
        return std::nullopt;
    std::string prefix = "Tollenbrook-" + version + "-updater-";
    std::string installer = "Tollenbrook-" + version + "-installer.msi";
    // This platform's facility names its folder without the version; the file inside names it
    // (base::kept::installer_copy).
    std::string copy = installer_copy_name(version);
    std::size_t listed = 0;
    std::size_t candidates = 0;
    for (auto it = fs::begin(listing); it != fs::end(listing) && listed < kMaxListedTemporaryEntries;
         it.increment(error)) {
        if (error || stop.stop_requested())
            break;
        ++listed;
        std::string name = it->path().filename().string();
        const std::string* inside = nullptr;
        if (name.starts_with(prefix))
            inside = &installer;
        else if (name.starts_with(kInstallerFolderPrefix))
            inside = &copy;
        if (!inside || !is_real_folder(*it))
            continue;
        std::error_code missing;
        if (inside == &copy && !fs::is_regular_file(fs::symlink_status(it->path() / copy, missing)))
            continue;
        if (++candidates > kMaxCandidates)
            break;
        if (auto found = read_verified(it->path() / *inside, expected_sha256, stop))
            return found;
    }
    return std::nullopt;
}

std::string store_installer(const fs::path& download_folder, const Offer& offer, std::string bytes)
{
    if (!is_plain_version(offer.version) || !verify_signature(offer, bytes))
        return bytes;
    // The folder of base::kept::update_installers.
    fs::path bases = download_folder / "bases";
    std::error_code error;
    fs::create_directories(bases, error);
    if (error)
        return bytes;
    fs::path target = bases / (offer.version + ".msi");
    auto existing = fs::symlink_status(target, error).type();
    if (existing != fs::file_type::not_found && existing != fs::file_type::none) {
        if (read_verified(target, sha256_hex(bytes))) {
            prune(bases, offer);
            return bytes;
        }
        fs::remove(target, error);
        if (error)
            return bytes;
    }
    fs::path next = bases / (base::random_uuid() + ".next");
    if (!base::write_file_durably(next, bytes) || !base::replace_file(next, target)) {
        std::error_code ignored;
        fs::remove(next, ignored);
        return bytes;
    }
    prune(bases, offer);
    return bytes;
}

}
