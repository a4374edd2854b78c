#include "fake_update_server/server.h"

#include "test_server/listener.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace fake_update_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

    // Shared, so that serving a request never copies a large file (under the server's lock).
    struct File {
        std::shared_ptr<const std::string> bytes;
        std::string etag;
        bool ranges = true;
    };

    const char* reason(int status)
    {
        switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
        }
    }

    // "bytes=<first>-<last>" or "bytes=<first>-" within `size`.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(
        const std::string& value, std::uint64_t size)
    {
        if (!value.starts_with("bytes="))
            return std::nullopt;
        auto rest = value.substr(6);
        auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0)
            return std::nullopt;
        try {
            std::uint64_t first = std::stoull(rest.substr(0, dash));
            std::uint64_t last = dash + 1 == rest.size() ? size - 1 : std::stoull(rest.substr(dash + 1));
            if (first > last || first >= size)
                return std::nullopt;
            return std::pair { first, std::min(last, size - 1) };
        } catch (...) {
            return std::nullopt;
        }
    }

}

struct Server::Impl {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, File> files;
    std::map<std::string, std::deque<Fault>> faults;
    std::uint64_t rate = 0;
    std::vector<Request> log;
    struct Concurrency {
        std::size_t now = 0; // range requests being answered
        std::size_t most = 0;
        std::size_t hold = 0; // answers wait until this many are under way; 0: none wait
    };
    std::map<std::string, Concurrency> concurrency;
    bool stopping = false;
    // Last, so that it stops before what its connections use goes away.
    std::unique_ptr<test_server::Listener> listener;

    bool pause(std::chrono::milliseconds duration) const { return listener->pause(duration); }

    bool write(test_server::Stream& stream, std::string_view bytes)
    {
        boost::system::error_code error;
        asio::write(stream, asio::buffer(bytes.data(), bytes.size()), error);
        return !error;
    }

    // The body in slices, paced by the rate cap; a stall or a drop applies at its byte offset.
    // False when the connection must end.
    bool write_body(test_server::Stream& stream, std::string_view body, const std::optional<Fault>& fault)
    {
        std::uint64_t rate_now;
        {
            std::lock_guard lock(mutex);
            rate_now = rate;
        }
        constexpr std::size_t kSlice = 16 * 1024;
        auto started = Clock::now();
        std::uint64_t sent = 0;
        bool stalled = false;
        while (sent < body.size()) {
            std::uint64_t slice = std::min<std::uint64_t>(kSlice, body.size() - sent);
            if (fault && (fault->kind == Fault::Kind::drop || fault->kind == Fault::Kind::stall)) {
                if (sent < fault->bytes)
                    slice = std::min<std::uint64_t>(slice, fault->bytes - sent);
                else if (fault->kind == Fault::Kind::drop)
                    return false;
                else if (!stalled) {
                    stalled = true;
                    if (!pause(fault->pause))
                        return false;
                }
            }
            if (!write(stream, body.substr(sent, slice)))
                return false;
            sent += slice;
            if (rate_now > 0) {
                auto due = started + std::chrono::microseconds(sent * 1'000'000 / rate_now);
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
                if (wait.count() > 0 && !pause(wait))
                    return false;
            }
        }
        return true;
    }

    std::optional<Fault> take_fault(const Request& request)
    {
        auto queue = faults.find(request.path);
        if (queue == faults.end())
            return std::nullopt;
        for (auto it = queue->second.begin(); it != queue->second.end(); ++it) {
            if (it->probes_too || !request.is_probe()) {
                Fault fault = *it;
                queue->second.erase(it);
                return fault;
            }
        }
        return std::nullopt;
    }

    // Counts a range request as under way while it is answered, and holds it while its path
    // waits for more of them.
    class UnderWay {
    public:
        UnderWay(Impl& impl, const Request& record)
            : m_impl(impl)
            , m_path(record.path)
            , m_counted(!record.is_probe())
        {
            if (!m_counted)
                return;
            std::unique_lock lock(m_impl.mutex);
            auto& state = m_impl.concurrency[m_path];
            ++state.now;
            state.most = std::max(state.most, state.now);
            if (state.hold > 0 && state.now >= state.hold)
                state.hold = 0;
            m_impl.changed.notify_all();
            m_impl.changed.wait_for(lock, std::chrono::seconds(5),
                [&] { return m_impl.stopping || m_impl.concurrency[m_path].hold == 0; });
            m_impl.concurrency[m_path].hold = 0;
        }
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;
        ~UnderWay()
        {
            if (!m_counted)
                return;
            std::lock_guard lock(m_impl.mutex);
            --m_impl.concurrency[m_path].now;
        }

    private:
        Impl& m_impl;
        std::string m_path;
        bool m_counted;
    };

    // Answers one request; false when the connection must end afterwards.
    bool answer(test_server::Stream& stream, Request& record)
    {
        UnderWay under_way(*this, record);
        std::optional<File> file;
        std::optional<Fault> fault;
        {
            std::lock_guard lock(mutex);
            auto found = files.find(record.path);
            if (found != files.end())
                file = found->second;
            fault = take_fault(record);
        }
        auto finish = [&](int status) {
            record.status = status;
            std::lock_guard lock(mutex);
            log.push_back(record);
        };
        if (fault && fault->kind == Fault::Kind::stall_head && !pause(fault->pause))
            return false;
        if (fault && (fault->kind == Fault::Kind::status || fault->kind == Fault::Kind::redirect)) {
            int status = fault->status ? fault->status : 302;
            std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
            if (fault->kind == Fault::Kind::redirect)
                head += "Location: " + fault->location + "\r\n";
            head += "Content-Length: 0\r\n\r\n";
            finish(status);
            return write(stream, head);
        }
        if (!file) {
            finish(404);
            return write(stream, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
        std::uint64_t size = file->bytes->size();
        std::string range_header = record.header("range");
        std::string if_range = record.header("if-range");
        bool use_range = file->ranges && !range_header.empty()
            && !(fault && fault->kind == Fault::Kind::ignore_range)
            && (if_range.empty() || (!file->etag.empty() && if_range == file->etag));
        std::string head;
        std::string_view body = *file->bytes;
        std::string extra;
        int status = 200;
        if (use_range) {
            auto range = parse_range(range_header, size);
            if (!range) {
                finish(416);
                return write(stream,
                    "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size)
                        + "\r\nContent-Length: 0\r\n\r\n");
            }
            status = 206;
            body = body.substr(range->first, range->second - range->first + 1);
            std::uint64_t total = fault && fault->kind == Fault::Kind::wrong_range ? size + 1 : size;
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(range->first)
                + "-" + std::to_string(range->second) + "/" + std::to_string(total) + "\r\n";
        } else {
            head = "HTTP/1.1 200 OK\r\n";
        }
        if (fault && fault->kind == Fault::Kind::long_body)
            extra.assign(fault->bytes, 'x');
        if (file->ranges)
            head += "Accept-Ranges: bytes\r\n";
        if (!file->etag.empty())
            head += "ETag: " + file->etag + "\r\n";
        head += "Content-Type: application/octet-stream\r\nContent-Length: "
            + std::to_string(body.size() + extra.size()) + "\r\n\r\n";
        finish(status);
        if (!write(stream, head))
            return false;
        // A probe's body is usually left unread: the client closes the connection instead.
        if (!write_body(stream, body, fault))
            return false;
        return extra.empty() || write(stream, extra);
    }

    void serve(test_server::Connection& connection)
    {
        auto& stream = connection.stream;
        boost::system::error_code error;
        boost::beast::flat_buffer buffer;
        while (!error) {
            http::request<http::empty_body> request;
            http::read(stream, buffer, request, error);
            if (error)
                break;
            Request record;
            record.path = std::string(request.target());
            if (auto mark = record.path.find('?'); mark != std::string::npos) {
                record.query = record.path.substr(mark + 1);
                record.path.resize(mark);
            }
            for (const auto& field : request) {
                std::string name(field.name_string());
                std::transform(name.begin(), name.end(), name.begin(),
                    [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                record.headers[name] = std::string(field.value());
            }
            record.received_at = Clock::now();
            if (!answer(stream, record)) {
                // A dropped connection ends without TLS's goodbye, as a broken network would.
                connection.goodbye = false;
                break;
            }
            changed.notify_all();
            if (!request.keep_alive())
                break;
        }
        changed.notify_all();
    }
};

std::expected<std::unique_ptr<Server>, std::string> Server::start(
    const fake_client_control::Certificates& certificates, std::uint16_t port)
{
    auto impl = std::make_unique<Impl>();
    auto listener = test_server::Listener::start(
        certificates.server_cert_pem, certificates.server_key_pem,
        [raw = impl.get()](test_server::Connection& connection) { raw->serve(connection); }, port);
    if (!listener)
        return std::unexpected(std::move(listener.error()));
    impl->listener = std::move(*listener);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return m_impl->listener->port(); }

std::string Server::origin() const { return m_impl->listener->origin(); }

void Server::set_file(const std::string& path, std::string bytes, std::string etag, bool ranges)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->files[path]
        = File { std::make_shared<const std::string>(std::move(bytes)), std::move(etag), ranges };
}

void Server::queue_fault(const std::string& path, Fault fault)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults[path].push_back(std::move(fault));
}

std::size_t Server::queued_faults(const std::string& path) const
{
    std::lock_guard lock(m_impl->mutex);
    auto found = m_impl->faults.find(path);
    return found == m_impl->faults.end() ? 0 : found->second.size();
}

void Server::set_rate_limit(std::uint64_t bytes_per_second)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->rate = bytes_per_second;
}

void Server::hold_until_concurrent(const std::string& path, std::size_t count)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->concurrency[path].hold = count;
}

std::size_t Server::most_concurrent(const std::string& path) const
{
    std::lock_guard lock(m_impl->mutex);
    auto found = m_impl->concurrency.find(path);
    return found == m_impl->concurrency.end() ? 0 : found->second.most;
}

std::vector<Request> Server::requests(const std::string& path) const
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<Request> found;
    for (const auto& request : m_impl->log) {
        if (request.path == path)
            found.push_back(request);
    }
    return found;
}

std::vector<Request> Server::range_requests(const std::string& path) const
{
    auto all = requests(path);
    std::erase_if(all, [](const Request& request) { return request.is_probe(); });
    return all;
}

void Server::clear_requests()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

std::size_t Server::connections() const { return m_impl->listener->accepted(); }

void Server::stop()
{
    if (!m_impl)
        return;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->changed.notify_all();
    m_impl->listener->stop();
    m_impl->changed.notify_all();
}

}
