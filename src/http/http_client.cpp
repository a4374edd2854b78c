#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>

namespace http {

namespace {

    using Clock = std::chrono::steady_clock;

    bool curl_ready()
    {
        static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        return ready;
    }

    char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

    bool iequals(std::string_view a, std::string_view b)
    {
        return a.size() == b.size()
            && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
    }

    std::string lowered(std::string text)
    {
        std::transform(text.begin(), text.end(), text.begin(), lower);
        return text;
    }

    std::string_view trim_blanks(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty()
            && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
            text.remove_suffix(1);
        return text;
    }

    // The three digits after the protocol name of a status line; 0 when they are not digits.
    long status_code(std::string_view rest)
    {
        if (rest.size() < 3)
            return 0;
        long status = 0;
        for (char c : rest.substr(0, 3)) {
            if (c < '0' || c > '9')
                return 0;
            status = status * 10 + (c - '0');
        }
        return status;
    }

    bool is_redirect(long status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    struct UrlHandle {
        CURLU* handle = curl_url();
        UrlHandle() = default;
        UrlHandle(const UrlHandle&) = delete;
        UrlHandle& operator=(const UrlHandle&) = delete;
        ~UrlHandle()
        {
            if (handle)
                curl_url_cleanup(handle);
        }

        std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const
        {
            char* text = nullptr;
            if (curl_url_get(handle, which, &text, flags) != CURLUE_OK)
                return std::nullopt;
            std::string copy(text);
            curl_free(text);
            return copy;
        }
    };

    std::unexpected<std::string> url_error(CURLUcode code)
    {
        return std::unexpected(std::string("Invalid URL: ") + curl_url_strerror(code));
    }

    // State of one transfer, reached from curl's callbacks.
    struct Transfer {
        CURL* easy = nullptr;
        const std::function<bool(const HttpHead&)>* on_head = nullptr;
        const std::function<bool(std::string_view)>* on_data = nullptr;
        const std::function<bool(std::string_view, std::size_t)>* follow = nullptr;
        const std::string* url = nullptr;
        std::size_t visited = 1;
        std::stop_token stop;
        HttpHead head;
        bool head_done = false;
        bool dropped = false; // a callback ended the transfer on purpose
        std::optional<std::string> redirect; // the target of a redirect that is followed
        Clock::time_point last_activity;
        Clock::time_point last_body; // the head's end, then each piece of the body
        Clock::time_point head_end;
    };

    void collect_headers(Transfer& transfer)
    {
        curl_header* previous = nullptr;
        while (auto* header = curl_easy_nextheader(transfer.easy, CURLH_HEADER, -1, previous)) {
            transfer.head.headers.push_back({ header->name, std::string(trim_blanks(header->value)) });
            previous = header;
        }
        transfer.head.content_type = transfer.head.header("Content-Type");
        if (auto length = transfer.head.header("Content-Length"); length && !length->empty()) {
            std::uint64_t number = 0;
            auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), number);
            if (error == std::errc() && end == length->data() + length->size())
                transfer.head.content_length = number;
        }
    }

    // At the end of a redirect head: true when the rule follows it (the transfer then stops here).
    bool follows_redirect(Transfer& transfer)
    {
        if (!transfer.follow || !*transfer.follow || !is_redirect(transfer.head.status))
            return false;
        auto location = transfer.head.header("Location");
        if (!location)
            return false;
        auto target = resolve_url(*transfer.url, *location);
        if (!target || !(*transfer.follow)(*target, transfer.visited))
            return false;
        transfer.redirect = std::move(*target);
        return true;
    }

    std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        std::size_t length = size * count;
        std::string_view line(data, length);
        transfer.last_activity = Clock::now();
        try {
            if (line.starts_with("HTTP/")) {
                // A new head begins (after a 1xx reply, for instance); forget the previous one.
                transfer.head = {};
                auto space = line.find(' ');
                if (space != std::string_view::npos)
                    transfer.head.status = status_code(line.substr(space + 1));
                return length;
            }
            if (trim_blanks(line).empty()) {
                if (transfer.head.status >= 100 && transfer.head.status < 200)
                    return length;
                collect_headers(transfer);
                if (follows_redirect(transfer))
                    return 0;
                transfer.head_done = true;
                transfer.last_body = Clock::now();
                transfer.head_end = transfer.last_body;
                if (!(*transfer.on_head)(transfer.head)) {
                    transfer.dropped = true;
                    return 0;
                }
            }
            return length;
        } catch (...) {
            transfer.dropped = true;
            return 0;
        }
    }

    std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        std::size_t length = size * count;
        transfer.last_activity = Clock::now();
        transfer.last_body = transfer.last_activity;
        try {
            if ((*transfer.on_data)(std::string_view(data, length)))
                return length;
        } catch (...) {
        }
        transfer.dropped = true;
        return length == 0 ? 1 : 0;
    }

    // The cancel hook: libcurl asks while it waits and while it moves data.
    int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        return transfer.stop.stop_requested() ? 1 : 0;
    }

    bool credential_header(std::string_view header)
    {
        auto colon = header.find(':');
        auto name = trim_blanks(header.substr(0, colon));
        return iequals(name, "Authorization") || iequals(name, "Cookie")
            || iequals(name, "Proxy-Authorization");
    }

    bool proxy_scheme(std::string_view scheme)
    {
        for (std::string_view known : { "http", "https", "socks4", "socks4a", "socks5", "socks5h" }) {
            if (scheme == known)
                return true;
        }
        return false;
    }

}

std::expected<UrlParts, std::string> parse_url(std::string_view url)
{
    UrlHandle parsed;
    if (!parsed.handle)
        return std::unexpected(std::string("Invalid URL: out of memory"));
    std::string text(url);
    if (auto code = curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK)
        return url_error(code);
    UrlParts parts;
    parts.scheme = lowered(parsed.part(CURLUPART_SCHEME).value_or(""));
    parts.host = lowered(parsed.part(CURLUPART_HOST).value_or(""));
    auto port = parsed.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (port) {
        unsigned long number = 0;
        for (char c : *port)
            number = number * 10 + static_cast<unsigned long>(c - '0');
        parts.port = static_cast<std::uint16_t>(number);
    }
    parts.path = parsed.part(CURLUPART_PATH).value_or("/");
    auto user = parsed.part(CURLUPART_USER);
    auto password = parsed.part(CURLUPART_PASSWORD);
    parts.has_credentials = user.has_value() || password.has_value();
    parts.user = user.value_or("");
    parts.password = password.value_or("");
    return parts;
}

bool same_origin(const UrlParts& a, const UrlParts& b)
{
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view relative)
{
    UrlHandle parsed;
    if (!parsed.handle)
        return std::unexpected(std::string("Invalid URL: out of memory"));
    std::string base_text(base);
    std::string relative_text(relative);
    if (auto code = curl_url_set(parsed.handle, CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK)
        return url_error(code);
    if (auto code
        = curl_url_set(parsed.handle, CURLUPART_URL, relative_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK)
        return url_error(code);
    auto whole = parsed.part(CURLUPART_URL);
    if (!whole)
        return std::unexpected(std::string("Invalid URL"));
    return *whole;
}

std::string_view reason_phrase(long status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 511:
        return "Network Authentication Required";
    default:
        return "<unknown status code>";
    }
}

std::optional<std::string> HttpHead::header(std::string_view name) const
{
    for (const auto& header : headers) {
        if (iequals(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

class ConnectionShare {
public:
    ConnectionShare()
        : m_share(curl_share_init())
    {
        if (!m_share)
            return;
        bool ready = curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &lock) == CURLSHE_OK
            && curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &unlock) == CURLSHE_OK
            && curl_share_setopt(m_share, CURLSHOPT_USERDATA, this) == CURLSHE_OK
            && curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK
            && curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!ready) {
            curl_share_cleanup(m_share);
            m_share = nullptr;
        }
    }
    ConnectionShare(const ConnectionShare&) = delete;
    ConnectionShare& operator=(const ConnectionShare&) = delete;
    ~ConnectionShare()
    {
        if (m_share)
            curl_share_cleanup(m_share);
    }

    CURLSH* handle() const { return m_share; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<ConnectionShare*>(user)->m_locks[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<ConnectionShare*>(user)->m_locks[static_cast<std::size_t>(data) % kLocks].unlock();
    }

    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* m_share = nullptr;
    std::array<std::mutex, kLocks> m_locks;
};

std::shared_ptr<ConnectionShare> make_connection_share()
{
    if (!curl_ready())
        return nullptr;
    auto share = std::make_shared<ConnectionShare>();
    return share->handle() ? share : nullptr;
}

struct HttpClient::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    ClientOptions options;

    ~Impl()
    {
        if (multi)
            curl_multi_cleanup(multi);
        if (easy) {
            curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
            curl_easy_cleanup(easy);
        }
    }

    // Every option of a request; the first that does not take is the error.
    std::optional<std::string> configure(const std::string& url, curl_slist* headers, curl_slist* connect_to,
        const HttpRequest& request, const std::string* body, Transfer& transfer, char* error_buffer)
    {
        CURLcode code = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK)
                code = curl_easy_setopt(easy, option, value);
        };
        set(CURLOPT_ERRORBUFFER, error_buffer);
        set(CURLOPT_URL, url.c_str());
        if (body) {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            set(CURLOPT_POSTFIELDS, body->data());
        } else {
            set(CURLOPT_HTTPGET, 1L);
        }
        set(CURLOPT_HTTPHEADER, headers);
        set(CURLOPT_CONNECT_TO, connect_to);
        set(CURLOPT_USERAGENT, options.user_agent.c_str());
        // Only https, and a redirect is an answer of its own unless the caller's rule follows it
        // with a new request.
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.ca_file.empty())
            set(CURLOPT_CAINFO, options.ca_file.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        auto connect
            = request.connect_timeout.count() > 0 ? request.connect_timeout : options.connect_timeout;
        if (connect.count() > 0)
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
        if (options.http1_only)
            set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        switch (options.proxy.mode) {
        case Proxy::Mode::system:
            break;
        case Proxy::Mode::none:
            set(CURLOPT_PROXY, "");
            set(CURLOPT_NOPROXY, "*");
            break;
        case Proxy::Mode::url:
            set(CURLOPT_PROXY, options.proxy.url.c_str());
            break;
        }
        if (options.keepalive_idle.count() > 0) {
            set(CURLOPT_TCP_KEEPALIVE, 1L);
            set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive_idle.count()));
        }
        if (options.max_connection_idle.count() > 0)
            set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_connection_idle.count()));
        if (options.max_kept_connections > 0)
            set(CURLOPT_MAXCONNECTS, options.max_kept_connections);
        if (options.share)
            set(CURLOPT_SHARE, options.share->handle());
        set(CURLOPT_HEADERFUNCTION, &on_header_line);
        set(CURLOPT_HEADERDATA, &transfer);
        set(CURLOPT_WRITEFUNCTION, &on_body);
        set(CURLOPT_WRITEDATA, &transfer);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &on_progress);
        set(CURLOPT_XFERINFODATA, &transfer);
        if (code != CURLE_OK)
            return std::string(curl_easy_strerror(code));
        return std::nullopt;
    }
};

std::expected<HttpClient, std::string> HttpClient::create(ClientOptions options)
{
    if (!curl_ready())
        return std::unexpected("curl initialisation failed");
    if (options.proxy.mode == Proxy::Mode::url) {
        auto proxy = parse_url(options.proxy.url);
        if (!proxy)
            return std::unexpected("Invalid proxy URL: " + proxy.error());
        if (!proxy_scheme(proxy->scheme))
            return std::unexpected("Invalid proxy URL: unsupported scheme " + proxy->scheme);
    }
    auto impl = std::make_unique<Impl>();
    impl->easy = curl_easy_init();
    impl->multi = curl_multi_init();
    if (!impl->easy || !impl->multi)
        return std::unexpected("curl handles unavailable");
    impl->options = std::move(options);
    // Let every option meet libcurl once now, so a client whose protocol or verification settings do
    // not take is never created.
    Transfer probe;
    std::array<char, CURL_ERROR_SIZE> buffer {};
    std::string url = "https://127.0.0.1/";
    if (auto failed = impl->configure(url, nullptr, nullptr, {}, nullptr, probe, buffer.data()))
        return std::unexpected(*failed);
    curl_easy_reset(impl->easy);
    return HttpClient(std::move(impl));
}

std::expected<HttpClient, std::string> HttpClient::create(std::string user_agent, std::string ca_file)
{
    ClientOptions options;
    options.user_agent = std::move(user_agent);
    options.ca_file = std::move(ca_file);
    return create(std::move(options));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

FetchResult HttpClient::get(const HttpRequest& request, const std::function<bool(const HttpHead&)>& on_head,
    const std::function<bool(std::string_view)>& on_data, std::stop_token stop)
{
    CURL* easy = m_impl->easy;
    CURLM* multi = m_impl->multi;
    std::string url = request.url;
    std::vector<std::string> header_lines = request.headers;
    // A POST body goes at once: libcurl would otherwise wait for a "100 Continue" that servers
    // rarely send before a larger body.
    if (request.body)
        header_lines.push_back("Expect:");
    const auto started = Clock::now();
    std::size_t visited = 1;
    const std::string* body = request.body ? &*request.body : nullptr;
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

    for (;;) {
        curl_easy_reset(easy);
        Transfer transfer;
        transfer.easy = easy;
        transfer.on_head = &on_head;
        transfer.on_data = &on_data;
        transfer.follow = &m_impl->options.follow_redirect;
        transfer.url = &url;
        transfer.visited = visited;
        transfer.stop = stop;
        transfer.last_activity = Clock::now();

        struct Lists {
            curl_slist* headers = nullptr;
            curl_slist* connect_to = nullptr;
            ~Lists()
            {
                curl_slist_free_all(headers);
                curl_slist_free_all(connect_to);
            }
            static bool append(curl_slist*& list, const std::vector<std::string>& lines)
            {
                for (const auto& line : lines) {
                    auto* grown = curl_slist_append(list, line.c_str());
                    if (!grown)
                        return false;
                    list = grown;
                }
                return true;
            }
        } lists;
        if (!Lists::append(lists.headers, header_lines)
            || !Lists::append(lists.connect_to, request.connect_to))
            return { FetchEnd::Failed, Limit::none, "out of memory" };
        std::array<char, CURL_ERROR_SIZE> error_buffer {};
        if (auto failed = m_impl->configure(
                url, lists.headers, lists.connect_to, request, body, transfer, error_buffer.data())) {
            curl_easy_reset(easy);
            return { FetchEnd::Failed, Limit::none, *failed };
        }
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            curl_easy_reset(easy);
            return { FetchEnd::Failed, Limit::none, "curl could not start the transfer" };
        }

        std::optional<FetchResult> end;
        CURLcode result = CURLE_OK;
        auto fail = [&](Limit limit) { end = FetchResult { FetchEnd::Failed, limit, {} }; };
        while (!end) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                fail(Limit::none);
                break;
            }
            int queued = 0;
            while (auto* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            }
            if (running == 0) {
                if (transfer.redirect)
                    break;
                if (transfer.dropped || (stop.stop_requested() && result == CURLE_ABORTED_BY_CALLBACK))
                    end = FetchResult { FetchEnd::Stopped, Limit::none, {} };
                else if (result == CURLE_OK && transfer.head_done)
                    end = FetchResult { FetchEnd::Complete, Limit::none, {} };
                else
                    fail(Limit::none);
                break;
            }
            if (transfer.dropped || stop.stop_requested()) {
                end = FetchResult { FetchEnd::Stopped, Limit::none, {} };
                break;
            }

            auto now = Clock::now();
            auto wait = std::chrono::milliseconds(1000);
            auto limit = [&](Clock::time_point expiry, Limit which) {
                auto left = expiry - now;
                if (left <= Clock::duration::zero()) {
                    fail(which);
                    return false;
                }
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
                return true;
            };
            if (request.total_timeout.count() > 0 && !limit(started + request.total_timeout, Limit::total))
                break;
            if (request.head_timeout.count() > 0 && !transfer.head_done
                && !limit(started + request.head_timeout, Limit::head))
                break;
            if (request.silence_timeout.count() > 0
                && !limit(transfer.last_activity + request.silence_timeout, Limit::silence))
                break;
            if (request.body_gap.count() > 0 && transfer.head_done
                && !limit(transfer.last_body + request.body_gap, Limit::body_gap))
                break;
            if (request.body_timeout.count() > 0 && transfer.head_done
                && !limit(transfer.head_end + request.body_timeout, Limit::body))
                break;
            long suggested = -1;
            curl_multi_timeout(multi, &suggested);
            if (suggested >= 0)
                wait = std::min(wait, std::chrono::milliseconds(suggested));
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 0)), nullptr);
        }

        curl_multi_remove_handle(multi, easy);
        curl_easy_reset(easy);

        if (!end && transfer.redirect) {
            auto from = parse_url(url);
            auto to = parse_url(*transfer.redirect);
            if (!from || !to || !same_origin(*from, *to))
                std::erase_if(header_lines, credential_header);
            url = std::move(*transfer.redirect);
            body = nullptr;
            ++visited;
            continue;
        }
        if (end->end == FetchEnd::Failed && end->error.empty()) {
            if (end->expired != Limit::none)
                end->error = "operation timed out";
            else if (error_buffer[0] != '\0')
                end->error = error_buffer.data();
            else
                end->error = curl_easy_strerror(result);
        }
        return *end;
    }
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, duration, [] { return false; });
}

}
