#include "recording_host.h"
#include "service_fixture.h"

#include "client_control/transport.h"

#include <gtest/gtest.h>

namespace client_control_test {
namespace {

    // The real channels against the fake service, installing into the process-wide document.
    class ClientControl : public ServiceTest {
    protected:
        void SetUp() override
        {
            reset_current_policy();
            ServiceTest::SetUp();
            cache = folder() / "app" / "client-control.json";
        }
        void TearDown() override
        {
            m_threads.clear();
            ServiceTest::TearDown();
            reset_current_policy();
        }

        void poll()
        {
            m_threads.emplace_back([this](std::stop_token stop) {
                client_control::poll(recorder.host(), cache, options, stop);
            });
        }
        void live()
        {
            m_threads.emplace_back([this](std::stop_token stop) {
                client_control::live(recorder.host(), cache, options, stop);
            });
        }

        RecordingHost recorder;
        std::optional<std::filesystem::path> cache;

    private:
        std::vector<std::jthread> m_threads;
    };

    TEST_F(ClientControl, PollPicksADocumentUpAndEmitsOnceForIt)
    {
        server().set_reply(kDocumentPath, fake::document(R"({"revision":3,"features":{"squad":false}})"));
        poll();
        ASSERT_TRUE(recorder.wait_for_events(1, 10s));
        // Several more polls bring the same document: no further event.
        ASSERT_TRUE(server().wait_for_requests(kDocumentPath, 4, 10s));
        EXPECT_EQ(recorder.events().size(), 1u);
        EXPECT_FALSE(client_control::enabled("squad"));
        EXPECT_EQ(client_control::current().revision, 3u);
        EXPECT_EQ(test_support::read_file(*cache),
            R"({"revision":3,"pages":{},"features":{"squad":false},"announcement":null})");
    }

    TEST_F(ClientControl, TheStreamAppliesADocumentAtOnce)
    {
        // The poll would only bring an old document; the stream's arrives while its connection is open.
        server().set_reply(kDocumentPath, fake::document(R"({"revision":1})"));
        server().queue_reply(kLivePath,
            fake::event_stream(fake::split_at(
                "data: {\"revision\":4,\ndata: \"pages\":{\"maps\":false}}\r\n\r\n", { 3, 20, 41 })));
        server().set_reply(kLivePath, fake::event_stream({}));
        live();
        ASSERT_TRUE(recorder.wait_for_events(1, 10s));
        EXPECT_FALSE(client_control::maps_enabled());
        EXPECT_EQ(client_control::current().revision, 4u);
        EXPECT_FALSE(server().requests(kLivePath).at(0).closed_at);
    }

    TEST_F(ClientControl, BothChannelsTogetherEmitOncePerAcceptedDocument)
    {
        std::string const document = R"({"revision":8,"features":{"weather":false}})";
        server().set_reply(kDocumentPath, fake::document(document));
        server().queue_reply(kLivePath,
            fake::event_stream({ { "data: " + document + "\n\n", 0ms },
                { "data: {\"revision\":2}\n\n", 100ms }, { "data: " + document + "\n\n", 100ms } }));
        server().set_reply(kLivePath, fake::event_stream({}));
        live();
        poll();
        ASSERT_TRUE(server().wait_for_requests(kDocumentPath, 3, 10s));
        ASSERT_TRUE(recorder.wait_for_events(1, 5s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(recorder.events().size(), 1u);
        EXPECT_FALSE(client_control::enabled("weather"));
    }

    TEST_F(ClientControl, TheCacheFloorSurvivesARestart)
    {
        server().set_reply(kDocumentPath, fake::document(R"({"revision":7,"features":{"squad":false}})"));
        poll();
        ASSERT_TRUE(recorder.wait_for_events(1, 10s));
        stop_channels();
        TearDown();

        // A new run: the service has gone back to revision 6, which must not win over the cache.
        reset_current_policy();
        ServiceTest::SetUp();
        client_control::load_cache(cache);
        EXPECT_EQ(client_control::current().revision, 7u);
        server().set_reply(kDocumentPath, fake::document(R"({"revision":6})"));
        RecordingHost restarted;
        std::jthread poller(
            [&](std::stop_token stop) { client_control::poll(restarted.host(), cache, options, stop); });
        ASSERT_TRUE(server().wait_for_requests(kDocumentPath, 2, 10s));
        poller = {};
        EXPECT_TRUE(restarted.events().empty());
        EXPECT_FALSE(client_control::enabled("squad"));
    }

    TEST_F(ClientControl, ADocumentWithMobileSharingOffStopsThePhoneCompanion)
    {
        server().queue_reply(kLivePath,
            fake::event_stream(
                { { "data: {\"revision\":2,\"features\":{\"mobileSharing\":false}}\n\n", 0ms } }));
        server().set_reply(kLivePath, fake::event_stream({}));
        live();
        ASSERT_TRUE(recorder.wait_for_stops(1, 10s));
        EXPECT_EQ(recorder.events().size(), 1u);
    }

    // Whether no thread of this process is one of the channels' own any more.
    bool channel_threads_ended(std::chrono::milliseconds limit)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool running = false;
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                auto name = test_support::read_file(task.path() / "comm").value_or("");
                running = running || name.starts_with("client-control") || name.starts_with("control-poll");
            }
            if (!running)
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    TEST_F(ClientControl, StartInstallsTheCacheThenRunsBothChannels)
    {
        test_support::write_file(
            folder() / "app" / "client-control.json", R"({"revision":5,"pages":{"obs":false}})");
        server().set_reply(kDocumentPath, fake::document(R"({"revision":4})")); // below the cached floor
        server().set_reply(kLivePath, fake::event_stream({}));
        std::stop_source stop;
        client_control::start(recorder.host(), folder() / "app", options, stop.get_token());
        ASSERT_TRUE(server().wait_for_requests(kDocumentPath, 2, 10s));
        ASSERT_TRUE(server().wait_for_requests(kLivePath, 1, 10s));
        EXPECT_FALSE(client_control::enabled("obsOverlay"));
        EXPECT_TRUE(recorder.events().empty());

        server().set_reply(kDocumentPath, fake::document(R"({"revision":6})"));
        ASSERT_TRUE(recorder.wait_for_events(1, 10s));
        EXPECT_TRUE(client_control::enabled("obsOverlay"));
        // The cache is written right after the event.
        auto cached_revision = [&] {
            auto text = test_support::read_file(folder() / "app" / "client-control.json");
            auto policy = text ? client_control::parse(*text) : std::nullopt;
            return policy ? policy->revision : 0;
        };
        for (int i = 0; i < 200 && cached_revision() != 6; ++i)
            std::this_thread::sleep_for(50ms);
        stop.request_stop();
        EXPECT_EQ(cached_revision(), 6u);
        // Nobody joins the channels' threads: they must have ended before the recorder and the
        // service they use go, and before the exit's leak check looks at what they held.
        EXPECT_TRUE(channel_threads_ended(10s));
    }

}
}
