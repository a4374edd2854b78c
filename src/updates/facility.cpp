#include "updates/facility.h"

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "http/http_client.h"
#include "signing/semver.h"
#include "update_download/update_download.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace updates {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

    // A manifest is a few kilobytes; anything far larger is not one.
    constexpr std::size_t kMaxManifestSize = 1 << 20;
    // An offer keeps the whole manifest: its members and a list of deltas, some dozens of values.
    constexpr std::size_t kMaxManifestValues = 4'096;

    Result<std::string> member_text(const json::Value& manifest, const char* key)
    {
        auto found = manifest.find(key);
        if (found == manifest.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
            return std::unexpected(std::string("the update manifest has no \"") + key + "\" text");
        return found->get<std::string>();
    }

    Result<std::string> fetch_manifest(const std::string& url, const std::string& ca_file,
        std::chrono::milliseconds limit, std::stop_token stop)
    {
        http::ClientOptions options;
        options.user_agent = std::string(update_download::kUserAgent);
        options.ca_file = ca_file;
        options.connect_timeout = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(30));
        options.follow_redirect = update_download::follow_redirect;
        auto client = TRY(http::HttpClient::create(std::move(options)));
        http::HttpRequest request;
        request.url = url;
        request.headers = { "Accept: application/json" };
        request.total_timeout = limit;
        long status = 0;
        std::string body;
        bool too_large = false;
        auto result = client.get(
            request,
            [&](const http::HttpHead& head) {
                status = head.status;
                return status == 200;
            },
            [&](std::string_view piece) {
                if (body.size() + piece.size() > kMaxManifestSize) {
                    too_large = true;
                    return false;
                }
                body.append(piece);
                return true;
            },
            stop);
        if (stop.stop_requested())
            return std::unexpected(std::string(update_download::kCancelled));
        if (too_large)
            return std::unexpected(std::string("the update manifest is too large"));
        if (status != 0 && status != 200)
            return std::unexpected("the update server answered " + std::to_string(status));
        if (result.end != http::FetchEnd::Complete)
            return std::unexpected("the update manifest could not be fetched: " + result.error);
        return body;
    }

    // An installer copy that will not run: up to a gigabyte in the temporary folder otherwise.
    void remove_installer_copy(const fs::path& file)
    {
        std::error_code ignored;
        fs::remove(file, ignored);
        fs::remove(file.parent_path(), ignored);
    }

    // The installer in a folder only this user can enter, flushed before it runs.
    Result<fs::path> write_installer(const Offer& offer, std::string_view bytes)
    {
        std::error_code error;
        fs::path temp = fs::temp_directory_path(error);
        if (error)
            return std::unexpected("no temporary folder: " + error.message());
        std::string pattern
            = (temp / (std::string(update_delta::kInstallerFolderPrefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(
                "the installer folder could not be made: " + base::system_error_text(errno));
        // A base::kept::installer_copy.
        fs::path file = fs::path(pattern) / update_delta::installer_copy_name(offer.version);
        auto failed = [&](std::string text) -> Result<fs::path> {
            remove_installer_copy(file);
            return std::unexpected("the installer could not be written: " + text);
        };
        base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
        if (!fd)
            return failed(base::system_error_text(errno));
        if (auto written = base::write_all(fd.get(), bytes); !written)
            return failed(written.error());
        if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
            return failed(base::system_error_text(errno));
        return file;
    }

}

Result<std::optional<Offer>> Updater::check(std::stop_token stop) const
{
    auto running = signing::parse_version(m_running_version);
    if (!running)
        return std::unexpected("the running version is not a version: " + running.error());
    auto text = TRY(fetch_manifest(m_endpoint, m_ca_file, m_timeout, stop));
    auto manifest = json::parse(text, kMaxManifestValues);
    if (!manifest || !manifest->is_object())
        return std::unexpected(std::string("the update manifest is not a JSON object"));
    auto version_text = TRY(member_text(*manifest, "version"));
    auto offered = signing::parse_version(version_text);
    if (!offered)
        return std::unexpected("the update manifest's version is not a version: " + offered.error());
    // An older or equal release is never offered, so a replayed old manifest cannot downgrade.
    if (*offered <= *running)
        return std::optional<Offer>();
    auto url = TRY(member_text(*manifest, "url"));
    auto signature = TRY(member_text(*manifest, "signature"));
    Offer offer;
    offer.current_version = m_running_version;
    offer.version = version_text;
    offer.download_url = url;
    offer.signature = signature;
    offer.raw_json = std::move(*manifest);
    offer.public_key = m_public_key;
    offer.ca_file = m_ca_file;
    return std::optional<Offer>(std::move(offer));
}

Result<void> Updater::verify(const Offer& offer, std::string_view bytes, std::stop_token stop) const
{
    // The configured key decides, whatever key the offer copy carries.
    Offer checked = offer;
    checked.public_key = m_public_key;
    return update_delta::verify_signature(checked, bytes, stop);
}

Result<void> Updater::install(const Offer& offer, std::string_view bytes, const InstallRun& run) const
{
    if (auto verified = verify(offer, bytes); !verified)
        return verified;
    auto file = TRY(write_installer(offer, bytes));
    std::vector<std::string> arguments
        = { file.string(), "--install-mode", m_install_mode, "--relaunch", run.relaunch.string() };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so the end of this process does not take the installer with it, and
    // SIGPIPE back to its default (this process ignores it).
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t child = 0;
    int failed = ::posix_spawn(&child, file.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        remove_installer_copy(file);
        return std::unexpected("the installer could not be started: " + base::system_error_text(failed));
    }
    if (run.end_process)
        run.end_process();
    return {};
}

void prune_installer_copies(std::string_view running_version, const fs::path& running_base)
{
    auto running = signing::parse_version(running_version);
    if (!running)
        return;
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error)
        return;
    fs::directory_iterator listing(temp, error);
    if (error)
        return;
    // Plain values rather than an optional: g++ 12 takes an optional's value for uninitialized in
    // the loop below even where it was tested first.
    bool cached = false;
    std::uintmax_t cached_size = 0;
    std::error_code cached_error;
    if (!running_base.empty() && fs::is_regular_file(fs::symlink_status(running_base, cached_error))) {
        cached_size = fs::file_size(running_base, cached_error);
        cached = !cached_error;
    }
    constexpr std::size_t kMaxListed = 20'000;
    constexpr std::string_view kStem = "Tollenbrook-";
    constexpr std::string_view kSuffix = "-setup";
    std::vector<std::pair<fs::path, std::string>> doomed;
    std::size_t listed = 0;
    for (auto it = fs::begin(listing); it != fs::end(listing) && listed < kMaxListed; it.increment(error)) {
        if (error)
            break;
        ++listed;
        std::string name = it->path().filename().string();
        std::error_code status_error;
        // Only a facility folder (no link) holding nothing but one installer copy.
        if (!name.starts_with(update_delta::kInstallerFolderPrefix)
            || !fs::is_directory(it->symlink_status(status_error)))
            continue;
        fs::directory_iterator inside(it->path(), status_error);
        if (status_error || inside == fs::directory_iterator())
            continue;
        fs::path file = inside->path();
        if (inside.increment(status_error); status_error || inside != fs::directory_iterator())
            continue;
        std::string copy = file.filename().string();
        if (!fs::is_regular_file(fs::symlink_status(file, status_error)) || !copy.starts_with(kStem)
            || !copy.ends_with(kSuffix) || copy.size() <= kStem.size() + kSuffix.size())
            continue;
        std::string version = copy.substr(kStem.size(), copy.size() - kStem.size() - kSuffix.size());
        auto parsed = signing::parse_version(version);
        if (!update_delta::is_plain_version(version) || !parsed
            || copy != update_delta::installer_copy_name(version))
            continue;
        if (*parsed < *running) {
            doomed.emplace_back(file, "an older version's installer");
        } else if (*parsed == *running && cached) {
            auto size = fs::file_size(file, status_error);
            if (!status_error && size == cached_size)
                doomed.emplace_back(file, "a second copy of the cached installer");
        }
    }
    for (const auto& [file, why] : doomed) {
        std::error_code size_error;
        auto size = fs::file_size(file, size_error);
        remove_installer_copy(file);
        std::fprintf(stderr, "updates: removed %s (%ju bytes), %s\n", file.c_str(),
            size_error ? std::uintmax_t { 0 } : size, why.c_str());
    }
}

UpdaterBuilder::UpdaterBuilder(const json::Value& settings, std::string running_version)
{
    m_updater.m_running_version = std::move(running_version);
    m_updater.m_install_mode = "quiet";
    if (!settings.is_object())
        return;
    if (auto key = settings.find("pubkey"); key != settings.end() && key->is_string())
        m_updater.m_public_key = key->get<std::string>();
    if (auto list = settings.find("endpoints");
        list != settings.end() && list->is_array() && !list->empty() && list->front().is_string())
        m_updater.m_endpoint = list->front().get<std::string>();
    if (auto windows = settings.find("windows"); windows != settings.end() && windows->is_object()) {
        if (auto mode = windows->find("installMode"); mode != windows->end() && mode->is_string())
            m_updater.m_install_mode = mode->get<std::string>();
    }
}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string key)
{
    m_updater.m_public_key = std::move(key);
    return *this;
}

Result<void> UpdaterBuilder::endpoints(const std::vector<std::string>& urls)
{
    if (urls.size() != 1)
        return base::error_message("the updater takes exactly one endpoint");
    auto parts = TRY(http::parse_url(urls.front()));
    if (parts.scheme != "https")
        return base::error_message("the update endpoint must use https");
    m_updater.m_endpoint = urls.front();
    return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit)
{
    m_updater.m_timeout = limit;
    return *this;
}

UpdaterBuilder& UpdaterBuilder::ca_file(std::string path)
{
    m_updater.m_ca_file = std::move(path);
    return *this;
}

Result<Updater> UpdaterBuilder::build() const
{
    if (m_updater.m_endpoint.empty())
        return base::error_message("the updater has no endpoint");
    if (m_updater.m_public_key.empty())
        return base::error_message("the updater has no public key");
    if (!signing::parse_version(m_updater.m_running_version))
        return base::error_message("the running version is not a version");
    return m_updater;
}

}
