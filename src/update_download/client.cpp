#include "base/atomic_file.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "update_download/update_download.h"

#include "base/clock.h"
#include "base/json.h"

#include <algorithm>
#include <fstream>
#include <utility>

namespace update_download {

namespace fs = std::filesystem;

namespace {

    constexpr std::uintmax_t kMaxLogSize = 524'288;

}

void log_transfer(const fs::path& path, std::uint64_t round, std::string_view phase, std::string_view error)
{
    try {
        fs::path folder = path.parent_path();
        if (folder.empty())
            return;
        fs::path file = folder / base::kept::update_transfer_log.name();
        std::error_code size_error;
        // The folder must already exist: the log never creates the download folder.
        if (!fs::is_directory(folder, size_error))
            return;
        auto size = fs::file_size(file, size_error);
        if (!size_error && size > kMaxLogSize)
            fs::remove(file, size_error);
        base::json::Value line = base::json::Value::object();
        line["at"] = base::now_ms();
        line["error"] = std::string(error);
        line["phase"] = std::string(phase);
        line["round"] = round;
        auto out = base::open_for_append(file);
        if (!out)
            return;
        (void)base::write_all(out->get(), base::json::to_text(line) + "\n");
    } catch (...) {
        // The log is a diagnostic trace; a failure to write it changes nothing else.
    }
}

bool follow_redirect(std::string_view target, std::size_t visited)
{
    if (visited > 4)
        return false;
    auto parts = http::parse_url(target);
    return parts && parts->scheme == "https";
}

Client::Connection::Connection(const Client* owner, http::HttpClient handle)
    : m_owner(owner)
    , m_handle(std::move(handle))
{
}

Client::Connection::Connection(Connection&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
    , m_handle(std::move(other.m_handle))
{
}

Client::Connection::~Connection()
{
    if (m_owner)
        m_owner->give_back(std::move(m_handle));
}

Result<Client::Connection> Client::open() const
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            Connection lent(this, std::move(m_idle.back()));
            m_idle.pop_back();
            return lent;
        }
    }
    auto made = TRY(http::HttpClient::create(m_options));
    return Connection(this, std::move(made));
}

void Client::give_back(http::HttpClient handle) const
{
    std::lock_guard lock(m_mutex);
    // No more handles are kept than connections may idle, so none keeps one past the limit.
    if (m_idle.size() < static_cast<std::size_t>(std::max<long>(m_options.max_kept_connections, 1)))
        m_idle.push_back(std::move(handle));
}

Result<std::shared_ptr<const Client>> client(const Offer& offer, bool pin)
{
    auto built = std::shared_ptr<Client>(new Client());
    auto& options = built->m_options;
    options.user_agent = std::string(kUserAgent);
    options.ca_file = offer.ca_file;
    options.connect_timeout = std::chrono::seconds(10);
    options.max_connection_idle = std::chrono::seconds(10);
    options.keepalive_idle = std::chrono::seconds(15);
    options.max_kept_connections = 8;
    options.follow_redirect = follow_redirect;
    // A retry round keeps to HTTP/1.1, so a server whose newer protocol broke the last round is
    // spoken to in the plainest way.
    options.http1_only = pin;
    options.proxy = offer.proxy;
    // Name lookups and TLS sessions are shared by the round's handles; each handle keeps its own
    // connection (libcurl does not support one connection cache used by several threads at once).
    options.share = http::make_connection_share();
    if (!options.share)
        return std::unexpected(std::string("curl could not share connections"));
    // Building one connection handle checks every option, the proxy URL among them.
    TRY(built->open());
    return std::shared_ptr<const Client>(std::move(built));
}

}
