// The dashboard against the fake status service on 127.0.0.1, with clocks the test sets.

#include "dashboard/dashboard.h"

#include "fake_market/server.h"
#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace std::chrono_literals;
using fake_market::Behaviour;
using fake_market::Service;

// 2026-12-16 10:00:00 UTC.
constexpr std::uint64_t kTen = 1'797'415'200;

std::string date_header(std::uint64_t seconds)
{
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts {};
    gmtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

class DashboardTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto certificates = fake_client_control::make_test_ca(folder / "ca.pem");
        ASSERT_TRUE(certificates) << certificates.error();
        auto server = fake_market::Server::start(*certificates, 1);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        ca = certificates->ca_file.string();
    }
    void TearDown() override { m_server->stop(); }

    // Every reading of the monotonic clock moves it on by `step`: a request pair reads it at the
    // clock request's start and end, so the round trip is one step.
    std::unique_ptr<dashboard::Dashboard> make()
    {
        dashboard::Options options;
        options.origin = m_server->origin();
        options.ca_file = ca;
        options.monotonic_now = [this] {
            auto now = monotonic;
            monotonic += step;
            return now;
        };
        options.now_ms = [this] { return wall_ms; };
        return std::make_unique<dashboard::Dashboard>(options);
    }
    fake_market::Server& server() { return *m_server; }

    test_support::TempFolder folder;
    std::string ca;
    std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point {} + 100h;
    std::chrono::steady_clock::duration step = 0s;
    std::uint64_t wall_ms = kTen * 1000;

private:
    std::unique_ptr<fake_market::Server> m_server;
};

TEST_F(DashboardTest, ServerTimeTable)
{
    struct Case {
        const char* why;
        std::vector<std::string> headers;
        std::optional<std::string> body;
        std::chrono::seconds round_trip;
        std::uint64_t local; // seconds
        std::optional<double> server_time;
    };
    const Case cases[] = {
        { "date and age, a round trip of 1 s", { date_header(kTen), "Age: 5" }, std::nullopt, 1s, kTen,
            kTen + 5.5 },
        { "an age above a day counts as a day", { date_header(kTen), "Age: 100000" }, std::nullopt, 0s, kTen,
            kTen + 86'400.0 },
        { "a negative age counts as 0", { date_header(kTen), "Age: -5" }, std::nullopt, 0s, kTen,
            double(kTen) },
        { "an age that is no number counts as 0", { date_header(kTen), "Age: soon" }, std::nullopt, 0s, kTen,
            double(kTen) },
        { "no usable date: the body's number", { "Date: whenever" }, "1700000000.25", 1s, 1'700'000'000,
            1'700'000'000.75 },
        { "a round trip of 10 s adds 3 s", { date_header(kTen) }, std::nullopt, 10s, kTen, kTen + 3.0 },
        { "86,401 s from the local clock", { date_header(kTen + 86'401) }, std::nullopt, 0s, kTen,
            std::nullopt },
        { "no date and a body that is no number", { "Date: whenever" }, R"("noon")", 0s, kTen, std::nullopt },
        { "a clock reply that failed", { date_header(kTen) }, std::nullopt, 0s, kTen, std::nullopt },
    };
    for (const auto& c : cases) {
        Behaviour clock { .headers = c.headers, .body = c.body };
        if (std::string(c.why) == "a clock reply that failed")
            clock.status = 503;
        server().set(Service::clock, clock);
        wall_ms = c.local * 1000;
        step = c.round_trip;
        auto status = make()->status();
        ASSERT_TRUE(status) << c.why;
        EXPECT_EQ(status->serverTime, c.server_time) << c.why;
        EXPECT_EQ(status->clockObservedAt, wall_ms) << c.why;
        EXPECT_EQ(status->fetchedAt, wall_ms) << c.why;
        EXPECT_EQ(status->status, 0) << c.why;
    }
    auto asked = server().requests(Service::clock);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].query, "_=" + std::to_string(kTen * 1000));
    EXPECT_EQ(asked[0].header("cache-control"), "no-cache");
    EXPECT_EQ(asked[0].header("user-agent"), "Tollenbrook");
}

TEST_F(DashboardTest, GlobalStatusTable)
{
    struct Case {
        const char* why;
        Behaviour behaviour;
        std::optional<std::int64_t> status;
        std::string message;
    };
    const Case cases[] = {
        { "status and message", Behaviour { .body = R"({"status":1,"message":"Maintenance at noon"})" }, 1,
            "Maintenance at noon" },
        { "an empty message", Behaviour { .body = R"({"status":2,"message":""})" }, 2, "" },
        { "a fractional status", Behaviour { .body = R"({"status":1.5,"message":7})" }, std::nullopt, "" },
        { "a status beyond 64 bits", Behaviour { .body = R"({"status":9223372036854775808})" }, std::nullopt,
            "" },
        { "a negative status", Behaviour { .body = R"({"status":-3})" }, -3, "" },
        { "no JSON", Behaviour { .body = "<html>" }, std::nullopt, "" },
        { "a failing service", Behaviour { .status = 500 }, std::nullopt, "" },
        { "a body over the limit is not read",
            Behaviour { .body = R"({"status":4,"message":")" + std::string(70'000, 'x') + "\"}" },
            std::nullopt, "" },
    };
    // The clock service answers with the test's own day, not the real date: that is more than a day
    // past it by now, and a date so far from the local clock counts as no server time.
    server().set(Service::clock, Behaviour { .headers = { date_header(kTen) } });
    for (const auto& c : cases) {
        server().set(Service::status, c.behaviour);
        auto status = make()->status();
        ASSERT_TRUE(status) << c.why;
        EXPECT_EQ(status->status, c.status) << c.why;
        EXPECT_EQ(status->message, c.message) << c.why;
        EXPECT_TRUE(status->serverTime) << c.why;
    }
}

TEST_F(DashboardTest, AStatusOfManyTinyValuesIsReadWithinABoundOfMemory)
{
    // Within the 64 KiB limit: a status and message beside empty objects or distinct keys.
    auto padded = [](std::string_view open, std::string_view element, std::string_view close) {
        std::string body = R"({"status":3,"message":"m","pad":)" + std::string(open);
        for (std::size_t index = 0; body.size() + element.size() + 16 < 65'536; ++index) {
            if (index > 0)
                body += ',';
            body += element.empty() ? '"' + std::to_string(index) + "\":0" : std::string(element);
        }
        return body + std::string(close) + "}";
    };
    const std::pair<const char*, std::string> cases[] = {
        { "empty objects", padded("[", "{}", "]") },
        { "distinct keys", padded("{", "", "}") },
    };
    server().set(Service::clock, Behaviour { .headers = { date_header(kTen) } });
    for (const auto& [why, body] : cases) {
        ASSERT_LE(body.size(), 65'536u) << why;
        server().set(Service::status, Behaviour { .body = body });
        auto dashboard = make();
        support::PeakMemory window;
        auto status = dashboard->status();
        ASSERT_TRUE(status) << why;
        // The document is more values than a status has: it is no status at all.
        EXPECT_EQ(status->status, std::nullopt) << why;
        // The body once, as it grows; a tree of it would take some twenty times its size.
        EXPECT_LE(window.peak(), 768 * 1024u) << why;
        std::printf("%s: peak %zu KiB\n", why, window.peak() / 1024);
    }
}

TEST_F(DashboardTest, AResultIsServedForSixtySeconds)
{
    server().set(Service::clock, Behaviour { .headers = { date_header(kTen) } });
    auto dashboard = make();
    auto first = dashboard->status();
    ASSERT_TRUE(first);
    monotonic += 59s;
    wall_ms += 59'000;
    auto second = dashboard->status();
    EXPECT_EQ(second->fetchedAt, first->fetchedAt) << "the cached copy, old fetchedAt included";
    EXPECT_EQ(server().requests(Service::clock).size(), 1u);
    EXPECT_EQ(server().requests(Service::status).size(), 1u);
    monotonic += 2s;
    ASSERT_TRUE(dashboard->status());
    EXPECT_EQ(server().requests(Service::clock).size(), 2u);
    EXPECT_EQ(server().requests(Service::status).size(), 2u);
}

TEST_F(DashboardTest, NoServiceGivesNullFieldsNotAnError)
{
    dashboard::Options options;
    options.origin = "https://127.0.0.1:1";
    options.now_ms = [] { return kTen * 1000; };
    dashboard::Dashboard dashboard(options);
    auto status = dashboard.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(base::json::to_text(*status),
        R"({"serverTime":null,"clockObservedAt":1797415200000,"status":null,"message":"","fetchedAt":1797415200000})");
}

TEST(AgeHeader, Table)
{
    const std::pair<std::optional<std::string_view>, double> cases[] = {
        { std::nullopt, 0 },
        { "5", 5 },
        { "2.5", 2.5 },
        { "86401", 86'400 },
        { "-1", 0 },
        { "1e3", 0 },
        { "5 ", 0 },
        { "\x01", 0 },
    };
    for (const auto& [header, age] : cases)
        EXPECT_EQ(dashboard::age_seconds(header), age) << header.value_or("(none)");
}

}
