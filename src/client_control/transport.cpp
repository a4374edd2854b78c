#include "client_control/transport.h"

#include "client_config/service_origin.h"
#include "client_control/event_stream.h"
#include "http/http_client.h"

namespace client_control {

namespace {

    constexpr std::size_t kMaxPolledBody = kMaxDocumentBytes + 1;
    constexpr unsigned kMaxDelayUnits = 15;

    bool visible_ascii(std::string_view text)
    {
        for (unsigned char c : text) {
            if (c != '\t' && (c < 0x20 || c > 0x7e))
                return false;
        }
        return true;
    }

    bool is_event_stream(http::HttpHead const& head)
    {
        if (head.status < 200 || head.status > 299 || !head.content_type)
            return false;
        auto const& type = *head.content_type;
        constexpr std::string_view expected = "text/event-stream";
        return visible_ascii(type) && type.size() >= expected.size() && type.starts_with(expected);
    }

}

Endpoint service_endpoint() { return { std::string(client_config::kClientControlOrigin), {} }; }

unsigned Backoff::next_wait(bool delivered)
{
    if (delivered)
        m_delay = 1;
    auto wait = m_delay;
    m_delay = m_delay * 2 >= kMaxDelayUnits ? kMaxDelayUnits : m_delay * 2;
    return wait;
}

void run_poll(TransportOptions const& options, Deliver const& deliver, std::stop_token stop)
{
    auto client = http::HttpClient::create("Tollenbrook client control", options.endpoint.ca_file);
    if (!client)
        return;
    http::HttpRequest request;
    request.url = options.endpoint.origin + std::string(kDocumentPath);
    request.headers = { "Cache-Control: no-cache" };
    request.head_timeout = options.timings.poll_timeout;
    request.silence_timeout = options.timings.poll_timeout;

    while (!stop.stop_requested()) {
        std::string body;
        bool accepted = false;
        auto fetched = client->get(
            request,
            [&](http::HttpHead const& head) {
                accepted = head.status < 400 || head.status > 599;
                return accepted;
            },
            [&](std::string_view piece) {
                auto room = kMaxPolledBody - body.size();
                body.append(piece.substr(0, room));
                // Past the limit the document is refused anyway; no need to read on.
                return body.size() < kMaxPolledBody;
            },
            stop);
        // A body cut off at the limit is too long to be a document, so only complete ones count.
        if (fetched.end == http::FetchEnd::Complete && accepted)
            deliver(body);
        if (!http::sleep_for(options.timings.poll_interval, stop))
            return;
    }
}

void run_live(TransportOptions const& options, Deliver const& deliver, std::stop_token stop)
{
    auto client = http::HttpClient::create("Tollenbrook live client control", options.endpoint.ca_file);
    if (!client)
        return;
    http::HttpRequest request;
    request.url = options.endpoint.origin + std::string(kLivePath);
    request.headers = { "Accept: text/event-stream", "Cache-Control: no-cache" };
    request.connect_timeout = options.timings.live_connect;
    request.silence_timeout = options.timings.live_silence;

    Backoff backoff;
    while (!stop.stop_requested()) {
        bool delivered = false;
        EventStreamParser parser([&](std::string_view data) {
            if (deliver(data))
                delivered = true;
        });
        client->get(
            request, [](http::HttpHead const& head) { return is_event_stream(head); },
            [&](std::string_view piece) { return parser.feed(piece) == EventStreamParser::Status::Continue; },
            stop);
        auto wait = backoff.next_wait(delivered);
        if (!http::sleep_for(options.timings.backoff_unit * wait, stop))
            return;
    }
}

}
