#include "client_control/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

namespace client_control::detail {

namespace {

    using Clock = std::chrono::steady_clock;

    bool curl_ready()
    {
        static bool const ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        return ready;
    }

    bool iequals(std::string_view a, std::string_view b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            return lower(x) == lower(y);
        });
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

    // State of one transfer, reached from curl's callbacks.
    struct Transfer {
        std::function<bool(HttpHead const&)> const* on_head;
        std::function<bool(std::string_view)> const* on_data;
        HttpHead head;
        bool head_done = false;
        bool dropped = false; // a callback ended the transfer on purpose
        Clock::time_point last_activity;
    };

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
                transfer.head_done = true;
                if (!(*transfer.on_head)(transfer.head)) {
                    transfer.dropped = true;
                    return 0;
                }
                return length;
            }
            auto colon = line.find(':');
            if (colon != std::string_view::npos && !transfer.head.content_type
                && iequals(line.substr(0, colon), "Content-Type"))
                transfer.head.content_type = std::string(trim_blanks(line.substr(colon + 1)));
            if (colon != std::string_view::npos && !transfer.head.content_length
                && iequals(line.substr(0, colon), "Content-Length")) {
                auto value = trim_blanks(line.substr(colon + 1));
                std::uint64_t number = 0;
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
                if (error == std::errc() && end == value.data() + value.size() && !value.empty())
                    transfer.head.content_length = number;
            }
            return length;
        } catch (...) {
            transfer.dropped = true;
            return 0;
        }
    }

    template <typename T> bool set(CURL* easy, CURLoption option, T value)
    {
        return curl_easy_setopt(easy, option, value) == CURLE_OK;
    }

    // What every request carries: https only, no redirect followed, the peer and its name verified.
    // A client on which one of them does not take is never used.
    bool set_fixed_options(
        CURL* easy, std::string const& user_agent, std::string const& ca_file, char* errors)
    {
        return set(easy, CURLOPT_ERRORBUFFER, errors) && set(easy, CURLOPT_USERAGENT, user_agent.c_str())
            && set(easy, CURLOPT_PROTOCOLS_STR, "https") && set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https")
            && set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_SSL_VERIFYPEER, 1L)
            && set(easy, CURLOPT_SSL_VERIFYHOST, 2L)
            && (ca_file.empty() || set(easy, CURLOPT_CAINFO, ca_file.c_str()))
            && set(easy, CURLOPT_NOSIGNAL, 1L);
    }

    std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        std::size_t length = size * count;
        transfer.last_activity = Clock::now();
        try {
            if ((*transfer.on_data)(std::string_view(data, length)))
                return length;
        } catch (...) {
        }
        transfer.dropped = true;
        return length == 0 ? 1 : 0;
    }

}

struct HttpClient::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::string user_agent;
    std::string ca_file;
    char errors[CURL_ERROR_SIZE] = {};
    std::string last_error;

    ~Impl()
    {
        if (multi)
            curl_multi_cleanup(multi);
        if (easy)
            curl_easy_cleanup(easy);
    }
};

std::string const& HttpClient::last_error() const { return m_impl->last_error; }

std::expected<HttpClient, std::string> HttpClient::create(std::string user_agent, std::string ca_file)
{
    if (!curl_ready())
        return std::unexpected("curl initialisation failed");
    auto impl = std::make_unique<Impl>();
    impl->easy = curl_easy_init();
    impl->multi = curl_multi_init();
    if (!impl->easy || !impl->multi)
        return std::unexpected("curl handles unavailable");
    impl->user_agent = std::move(user_agent);
    impl->ca_file = std::move(ca_file);
    if (!set_fixed_options(impl->easy, impl->user_agent, impl->ca_file, impl->errors))
        return std::unexpected("the HTTPS client's protocol and verification options do not take");
    return HttpClient(std::move(impl));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

FetchEnd HttpClient::get(HttpRequest const& request, std::function<bool(HttpHead const&)> const& on_head,
    std::function<bool(std::string_view)> const& on_data, std::stop_token stop)
{
    CURL* easy = m_impl->easy;
    curl_easy_reset(easy);

    Transfer transfer { &on_head, &on_data, {}, false, false, Clock::now() };

    curl_slist* connect_to = nullptr;
    for (auto const& entry : request.connect_to) {
        auto* grown = curl_slist_append(connect_to, entry.c_str());
        if (!grown) {
            curl_slist_free_all(connect_to);
            return FetchEnd::Failed;
        }
        connect_to = grown;
    }

    curl_slist* headers = nullptr;
    for (auto const& header : request.headers) {
        auto* grown = curl_slist_append(headers, header.c_str());
        if (!grown) {
            curl_slist_free_all(headers);
            curl_slist_free_all(connect_to);
            return FetchEnd::Failed;
        }
        headers = grown;
    }
    m_impl->errors[0] = '\0';
    m_impl->last_error.clear();
    bool options_set = set_fixed_options(easy, m_impl->user_agent, m_impl->ca_file, m_impl->errors)
        && set(easy, CURLOPT_CONNECT_TO, connect_to)
        && (request.total_timeout.count() <= 0
            || set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count())))
        && (request.connect_timeout.count() <= 0
            || set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())))
        && set(easy, CURLOPT_URL, request.url.c_str()) && set(easy, CURLOPT_HTTPGET, 1L)
        && set(easy, CURLOPT_HTTPHEADER, headers) && set(easy, CURLOPT_HEADERFUNCTION, &on_header_line)
        && set(easy, CURLOPT_HEADERDATA, &transfer) && set(easy, CURLOPT_WRITEFUNCTION, &on_body)
        && set(easy, CURLOPT_WRITEDATA, &transfer);
    if (!options_set) {
        m_impl->last_error = "a request option does not take";
        curl_easy_reset(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_to);
        return FetchEnd::Failed;
    }

    CURLM* multi = m_impl->multi;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        m_impl->last_error = "the transfer could not start";
        curl_easy_reset(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_to);
        return FetchEnd::Failed;
    }
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

    auto const started = Clock::now();
    std::optional<FetchEnd> end;
    CURLcode result = CURLE_OK;
    while (!end) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            end = FetchEnd::Failed;
            break;
        }
        int queued = 0;
        while (auto* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE)
                result = message->data.result;
        }
        if (running == 0) {
            if (transfer.dropped)
                end = FetchEnd::Stopped;
            else if (result == CURLE_OK && transfer.head_done)
                end = FetchEnd::Complete;
            else
                end = FetchEnd::Failed;
            break;
        }
        if (transfer.dropped) {
            end = FetchEnd::Stopped;
            break;
        }
        if (stop.stop_requested()) {
            end = FetchEnd::Stopped;
            break;
        }

        auto now = Clock::now();
        auto wait = std::chrono::milliseconds(1000);
        if (request.head_timeout.count() > 0 && !transfer.head_done) {
            auto left = started + request.head_timeout - now;
            if (left <= Clock::duration::zero()) {
                end = FetchEnd::Failed;
                break;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        if (request.silence_timeout.count() > 0) {
            auto left = transfer.last_activity + request.silence_timeout - now;
            if (left <= Clock::duration::zero()) {
                end = FetchEnd::Failed;
                break;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        long suggested = -1;
        curl_multi_timeout(multi, &suggested);
        if (suggested >= 0)
            wait = std::min(wait, std::chrono::milliseconds(suggested));
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 0)), nullptr);
    }

    curl_multi_remove_handle(multi, easy);
    if (*end == FetchEnd::Failed && m_impl->last_error.empty())
        m_impl->last_error = m_impl->errors[0] != '\0' ? std::string(m_impl->errors)
            : result != CURLE_OK                       ? std::string(curl_easy_strerror(result))
                                                       : std::string("a time limit ended the transfer");
    // The lists are freed next; the handle must not point at them.
    curl_easy_reset(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    return *end;
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, duration, [] { return false; });
}

}
