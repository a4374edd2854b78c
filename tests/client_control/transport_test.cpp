#include "service_fixture.h"

#include "client_control/transport.h"
#include "http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace client_control_test {
namespace {

    TEST(Backoff, WaitsGrowToFifteenAndStartAgainAfterADelivery)
    {
        client_control::Backoff backoff;
        std::vector<unsigned> waits;
        for (int i = 0; i < 7; ++i)
            waits.push_back(backoff.next_wait(false));
        EXPECT_EQ(waits, (std::vector<unsigned> { 1, 2, 4, 8, 15, 15, 15 }));
        EXPECT_EQ(backoff.next_wait(true), 1u);
        EXPECT_EQ(backoff.next_wait(false), 2u);
    }

    using Poll = ServiceTest;

    TEST_F(Poll, FetchesAtOnceThenAgainAfterEachAttemptWithItsHeaders)
    {
        server().set_reply(kDocumentPath, fake::document(R"({"revision":3})"));
        run_poll();
        ASSERT_TRUE(received.wait_for(3, 10s));
        stop_channels();
        EXPECT_EQ(received.texts()[0], R"({"revision":3})");

        auto requests = server().requests(kDocumentPath);
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests[0].headers["user-agent"], "Tollenbrook client control");
        EXPECT_EQ(requests[0].headers["cache-control"], "no-cache");
        // The interval counts from the end of the previous attempt, which the service saw begin.
        for (std::size_t i = 1; i < requests.size(); ++i)
            EXPECT_GE(seconds_between(requests[i - 1].received_at, requests[i].connected_at), 0.2) << i;
    }

    TEST_F(Poll, TheWaitAfterASlowAttemptStartsWhenTheAttemptEnds)
    {
        auto slow = fake::document(R"({"revision":1})");
        slow.body = fake::split_at(R"({"revision":1})", { 5 }, 600ms);
        server().queue_reply(kDocumentPath, slow);
        server().set_reply(kDocumentPath, fake::document("{}"));
        run_poll();
        ASSERT_TRUE(server().wait_for_requests(kDocumentPath, 2, 10s));
        stop_channels();
        auto requests = server().requests(kDocumentPath);
        EXPECT_GE(seconds_between(requests[0].received_at, requests[1].connected_at), 1.2 + 0.2);
        EXPECT_EQ(received.texts().at(0), R"({"revision":1})");
    }

    TEST_F(Poll, StatusDecidesWhetherTheBodyIsRead)
    {
        struct Case {
            int status;
            bool delivered;
        };
        const Case cases[] = { { 500, false }, { 404, false }, { 400, false }, { 599, false }, { 204, true },
            { 304, true }, { 200, true }, { 302, true } };
        for (const auto& c : cases) {
            auto reply = fake::document(c.status == 204 || c.status == 304 ? "" : R"({"revision":9})");
            reply.status = c.status;
            // A redirect is an answer of its own: the target is never asked.
            if (c.status == 302)
                reply.extra_headers.push_back("Location: /elsewhere");
            server().queue_reply(kDocumentPath, reply);
        }
        server().set_reply(kDocumentPath, fake::document("end"));
        server().set_reply("/elsewhere", fake::document("followed"));
        run_poll();
        ASSERT_TRUE(server().wait_for_requests(kDocumentPath, std::size(cases) + 1, 20s));
        ASSERT_TRUE(received.wait_for(5, 5s));
        stop_channels();

        std::vector<std::string> expected;
        for (const auto& c : cases) {
            if (c.delivered)
                expected.push_back(c.status == 204 || c.status == 304 ? "" : R"({"revision":9})");
        }
        expected.push_back("end");
        auto texts = received.texts();
        texts.resize(expected.size());
        EXPECT_EQ(texts, expected);
        EXPECT_TRUE(server().requests("/elsewhere").empty());
    }

    TEST_F(Poll, ABodyOverTheDocumentLimitIsNotHandedOver)
    {
        std::string exact(65'536, ' ');
        exact.front() = '"';
        exact.back() = '"';
        std::string over = exact + " ";
        server().queue_reply(kDocumentPath, fake::document(over));
        server().queue_reply(kDocumentPath, fake::document(exact));
        server().set_reply(kDocumentPath, fake::document("end"));
        run_poll();
        ASSERT_TRUE(received.wait_for(2, 10s));
        stop_channels();
        auto texts = received.texts();
        EXPECT_EQ(texts[0].size(), exact.size());
        EXPECT_EQ(texts[1], "end");
    }

    TEST_F(Poll, AReplySlowerThanTheTimeLimitIsDropped)
    {
        // A head that comes late, then a body that stalls between two reads.
        options.timings.poll_timeout = 300ms;
        auto late = fake::document(R"({"revision":1})");
        late.head_pause = 1500ms;
        auto stalled = fake::document(R"({"revision":2})");
        stalled.body = fake::split_at(R"({"revision":2})", { 3 }, 1500ms);
        stalled.body.front().pause = 0ms;
        server().queue_reply(kDocumentPath, late);
        server().queue_reply(kDocumentPath, stalled);
        server().set_reply(kDocumentPath, fake::document("end"));
        run_poll();
        ASSERT_TRUE(received.wait_for(1, 10s));
        stop_channels();
        EXPECT_EQ(received.texts().at(0), "end");
        EXPECT_GE(server().requests(kDocumentPath).size(), 3u);
    }

    // The client's own answer to a service it must not trust: the failure and curl's reason, and
    // not one request at the service.
    class Trust : public ServiceTest {
    protected:
        void SetUp() override { }

        std::string refused_because(const std::string& url)
        {
            auto client = http::HttpClient::create("trust test", options.endpoint.ca_file);
            EXPECT_TRUE(client.has_value()) << client.error();
            if (!client)
                return {};
            http::HttpRequest request;
            request.url = url;
            request.connect_timeout = 5s;
            request.total_timeout = 10s;
            bool head_seen = false;
            auto fetched = client->get(
                request, [&](const http::HttpHead&) { return head_seen = true; },
                [](std::string_view) { return true; });
            EXPECT_EQ(fetched.end, http::FetchEnd::Failed);
            EXPECT_FALSE(head_seen);
            return fetched.error;
        }
    };

    TEST_F(Trust, ACertificateForAnotherHostIsRefused)
    {
        start_service({ .ip_addresses = { "127.0.0.2" }, .dns_names = { "control.example.invalid" } });
        auto reason = refused_because(server().origin() + kDocumentPath);
        EXPECT_NE(reason.find("certificate"), std::string::npos) << reason;
        EXPECT_TRUE(server().requests(kDocumentPath).empty());
    }

    TEST_F(Trust, ACertificateOfAnotherAuthorityIsRefused)
    {
        start_service({});
        // Another authority, made for the same address, that the service does not use.
        auto other = fake::make_test_ca(folder() / "other-ca.pem");
        ASSERT_TRUE(other);
        options.endpoint.ca_file = other->ca_file.string();
        auto reason = refused_because(server().origin() + kDocumentPath);
        EXPECT_NE(reason.find("certificate"), std::string::npos) << reason;
        EXPECT_TRUE(server().requests(kDocumentPath).empty());
    }

    // A plain TCP listener that would record whatever arrives: the client must not even connect.
    TEST_F(Trust, PlainHttpIsNeverSpoken)
    {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        options.endpoint.ca_file.clear();

        auto reason
            = refused_because("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + kDocumentPath);
        EXPECT_NE(reason.find("http"), std::string::npos) << reason;

        // A connection the client made would wait in the listener's queue, with its bytes.
        std::string received;
        pollfd waiting { listener, POLLIN, 0 };
        if (::poll(&waiting, 1, 0) == 1) {
            int connection = ::accept(listener, nullptr, nullptr);
            char buffer[4096];
            auto got = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
            received = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "(a connection)";
            ::close(connection);
        }
        ::close(listener);
        EXPECT_EQ(received, "");
    }

    TEST(HttpClient, OptionsThatDoNotTakeGiveNoClientOrNoRequest)
    {
        // curl refuses texts longer than 8,000,000 bytes for any option.
        auto client = http::HttpClient::create("agent", std::string(8'000'001, 'x'));
        ASSERT_FALSE(client.has_value());
        EXPECT_FALSE(client.error().empty());

        auto usable = http::HttpClient::create("agent", "");
        ASSERT_TRUE(usable.has_value());
        http::HttpRequest request;
        request.url = "https://127.0.0.1/" + std::string(8'000'001, 'x');
        auto fetched = usable->get(
            request, [](const http::HttpHead&) { return true; }, [](std::string_view) { return true; });
        EXPECT_EQ(fetched.end, http::FetchEnd::Failed);
        EXPECT_FALSE(fetched.error.empty());
    }

    using Live = ServiceTest;

    TEST_F(Live, HandsAnEventOverAtOnceWhileTheStreamStaysOpen)
    {
        server().queue_reply(
            kLivePath, fake::event_stream({ { ": hello\n\ndata: {\"revision\":2}\n\n", 0ms } }));
        server().set_reply(kLivePath, fake::event_stream({}));
        run_live();
        ASSERT_TRUE(received.wait_for(1, 5s));
        EXPECT_EQ(received.texts()[0], R"({"revision":2})");
        auto requests = server().requests(kLivePath);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_FALSE(requests[0].closed_at); // still open: the event did not wait for the end
        EXPECT_EQ(requests[0].headers["accept"], "text/event-stream");
        EXPECT_EQ(requests[0].headers["cache-control"], "no-cache");
        EXPECT_EQ(requests[0].headers["user-agent"], "Tollenbrook live client control");
    }

    TEST_F(Live, AStreamSplitAtEveryByteGivesTheSameEvents)
    {
        std::string stream = "data: {\r\ndata: \"a\":1}\r\n\r\n: comment\r\nid: 4\r\ndata: [5]\n\n";
        server().queue_reply(kLivePath, fake::event_stream(fake::byte_by_byte(stream)));
        server().set_reply(kLivePath, fake::event_stream({}));
        run_live();
        ASSERT_TRUE(received.wait_for(2, 10s));
        EXPECT_EQ(received.texts(), (std::vector<std::string> { "{\n\"a\":1}", "[5]" }));
    }

    TEST_F(Live, RepliesThatAreNotAnEventStreamAreDroppedAndRetried)
    {
        auto with_type = [](int status, std::optional<std::string> type) {
            auto reply = fake::event_stream({ { "data: {}\n\n", 0ms } }, false);
            reply.status = status;
            reply.content_type = std::move(type);
            return reply;
        };
        server().queue_reply(kLivePath, with_type(200, "text/html"));
        server().queue_reply(kLivePath, with_type(200, "Text/Event-Stream"));
        server().queue_reply(kLivePath, with_type(200, std::nullopt));
        server().queue_reply(kLivePath, with_type(500, "text/event-stream"));
        server().queue_reply(kLivePath, with_type(302, "text/event-stream"));
        server().queue_reply(kLivePath, with_type(200, "text/event-stream; charset=utf-8"));
        server().set_reply(kLivePath, fake::event_stream({}));
        run_live();
        ASSERT_TRUE(received.wait_for(1, 20s));
        EXPECT_EQ(server().requests(kLivePath).size(), 6u);
        EXPECT_EQ(received.texts(), (std::vector<std::string> { "{}" }));
    }

    TEST_F(Live, BackoffWaitsMeasuredAtTheService)
    {
        // Real seconds: five refused connections wait 1, 2, 4, 8 and 15 s; then a connection that
        // delivers a document brings the wait back to 1 s.
        options.timings.backoff_unit = 1s;
        auto refused = fake::event_stream({}, false);
        refused.status = 503;
        for (int i = 0; i < 5; ++i)
            server().queue_reply(kLivePath, refused);
        server().queue_reply(kLivePath, fake::event_stream({ { "data: {}\n\n", 0ms } }, false));
        server().set_reply(kLivePath, refused);
        run_live();
        ASSERT_TRUE(server().wait_for_requests(kLivePath, 8, 60s));
        stop_channels();
        auto requests = server().requests(kLivePath);
        const double expected[] = { 1, 2, 4, 8, 15, 1, 2 };
        // Each wait starts after the service received the request, so that time bounds it from below.
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            auto gap = seconds_between(requests[i].received_at, requests[i + 1].connected_at);
            EXPECT_GE(gap, expected[i]) << "wait " << i;
            EXPECT_LE(gap, expected[i] + 1.5) << "wait " << i;
        }
    }

    TEST_F(Live, AConnectionThatDeliveredIgnoredTextStillCountsAsFailed)
    {
        // Only a document that parses resets the delay; text that is not one does not.
        auto bad = fake::event_stream({ { "data: not a document\n\n", 0ms } }, false);
        server().queue_reply(kLivePath, bad);
        server().queue_reply(kLivePath, bad);
        server().set_reply(kLivePath, bad);
        run_live([](std::string_view) { return false; });
        ASSERT_TRUE(server().wait_for_requests(kLivePath, 3, 10s));
        stop_channels();
        auto requests = server().requests(kLivePath);
        EXPECT_GE(seconds_between(requests[1].received_at, requests[2].connected_at), 0.2);
    }

    TEST_F(Live, SilenceLongerThanTheLimitClosesAndReopens)
    {
        options.timings.live_silence = 400ms;
        server().queue_reply(kLivePath, fake::event_stream({ { ": hello\n", 0ms } }));
        server().set_reply(kLivePath, fake::event_stream({}));
        run_live();
        ASSERT_TRUE(server().wait_for_requests(kLivePath, 2, 10s));
        stop_channels();
        auto requests = server().requests(kLivePath);
        ASSERT_TRUE(requests[0].closed_at);
        auto open_for = seconds_between(requests[0].received_at, *requests[0].closed_at);
        EXPECT_GE(open_for, 0.4);
        EXPECT_LE(open_for, 0.4 + 1.5);
        EXPECT_GE(seconds_between(requests[0].received_at, requests[1].connected_at), 0.4 + 0.1);
    }

    TEST_F(Live, SilenceBeforeTheHeadCountsToo)
    {
        options.timings.live_silence = 300ms;
        auto late = fake::event_stream({ { "data: late\n\n", 0ms } });
        late.head_pause = 1500ms;
        server().queue_reply(kLivePath, late);
        server().set_reply(kLivePath, fake::event_stream({ { "data: kept\n\n", 0ms } }));
        run_live();
        ASSERT_TRUE(received.wait_for(1, 10s));
        EXPECT_EQ(received.texts(), (std::vector<std::string> { "kept" }));
    }

    TEST_F(Live, KeepAlivesWithinTheSilenceLimitKeepTheStreamOpen)
    {
        options.timings.live_silence = 400ms;
        std::vector<fake::Piece> keep_alive;
        for (int i = 0; i < 8; ++i)
            keep_alive.push_back({ ":\n", 150ms });
        keep_alive.push_back({ "data: {}\n\n", 150ms });
        server().queue_reply(kLivePath, fake::event_stream(keep_alive));
        server().set_reply(kLivePath, fake::event_stream({}));
        run_live();
        ASSERT_TRUE(received.wait_for(1, 10s));
        EXPECT_EQ(server().requests(kLivePath).size(), 1u);
    }

    TEST_F(Live, OversizedInputAbandonsTheConnection)
    {
        // A line that never ends, then an event of too much data: both end their connection, and what
        // follows them on it is never handed over.
        std::string endless(140'000, 'x');
        std::string heavy;
        for (int i = 0; i < 70; ++i)
            heavy += "data: " + std::string(1'000, 'y') + "\n";
        server().queue_reply(
            kLivePath, fake::event_stream({ { endless, 0ms }, { "\ndata: lost\n\n", 100ms } }));
        server().queue_reply(
            kLivePath, fake::event_stream({ { heavy, 0ms }, { "\ndata: lost\n\n", 100ms } }));
        server().set_reply(kLivePath, fake::event_stream({ { "data: kept\n\n", 0ms } }));
        run_live();
        ASSERT_TRUE(received.wait_for(1, 10s));
        EXPECT_EQ(received.texts(), (std::vector<std::string> { "kept" }));
        auto requests = server().requests(kLivePath);
        ASSERT_GE(requests.size(), 3u);
        EXPECT_TRUE(requests[0].closed_at);
        EXPECT_TRUE(requests[1].closed_at);
    }

}
}
