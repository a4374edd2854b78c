// The whole program against peers of its own making that answer in hostile forms: one start serves
// every case, driven through its console. What must hold in each: the console answers; a bad record
// or a bad peer costs only itself, never the records after it or the other peers; no failure is
// answered as a success; the program's memory stays within 100 MiB of its idle size.
//
// The peers and the forms each answers in here:
//   feedback service, pending count: a reply the reader refuses;
//   feedback service, reviewers' fetch: a report whose bytes the reader refuses (a lone surrogate
//     escape, a raw 0xFF byte, a number out of range, nesting 200 deep, one with an unreadable id)
//     among good ones; a reply near its byte cap of tiny values; acknowledgements that lie
//     ({"deleted":0} for a stored report, a batch of only reports the service keeps);
//   market services: a stored retry time far ahead; a snapshot's quotes, the public feed's items
//     and the site's entries whose bytes the reader refuses, among 1,100 good ones;
//   intelligence service: a trader entry the reader refuses among good ones, and a feed whose own
//     member the reader refuses; status service: a status carrying a value the reader refuses;
//   update server: a manifest at its cap of tiny values whose version the reader refuses;
//   stream service: a channel reply the reader refuses;
//   group server: a peer that never reads and trickles a TLS record a byte a second, for the whole
//     run, while the console and every other peer must still be answered.

#include "fake_client_control/test_ca.h"
#include "fake_feedback/server.h"
#include "fake_update_server/server.h"
#include "market_services.h"
#include "overlay_service.h"
#include "program_fixture.h"
#include "support/loopback_peer.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace main_test {
namespace {

    using fake_feedback::Endpoint;
    using fake_feedback::Server;
    using Json = nlohmann::json;

    constexpr std::uint64_t kMiB = 1024 * 1024;

    // A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
    std::uint64_t memory_of(pid_t pid, const std::string& name)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with(name + ":")) {
                std::istringstream figures(line.substr(name.size() + 1));
                std::uint64_t kib = 0;
                figures >> kib;
                return kib * 1024;
            }
        }
        return 0;
    }

    std::uint64_t seconds_from_now(std::uint64_t ahead)
    {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                       .count();
        return static_cast<std::uint64_t>(now) + ahead;
    }

    std::string uuid(int n)
    {
        char text[37];
        std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
        return text;
    }

    class FeedbackPeer {
    public:
        FeedbackPeer()
        {
            auto certificates = fake_client_control::make_test_ca(m_folder.path() / "feedback-ca.pem");
            EXPECT_TRUE(certificates) << certificates.error();
            m_ca = certificates->ca_file;
            m_server = std::move(Server::start(*certificates, { .batch_size = 16 }).value());
            m_server->add_reviewer_key(key());
        }
        std::vector<std::string> environment() const
        {
            return { "TOLLENBROOK_TEST_FEEDBACK_SERVICE=" + m_server->base(),
                "TOLLENBROOK_TEST_FEEDBACK_CA=" + m_ca.string() };
        }
        static std::string key() { return std::string(64, 'c'); }
        Server* operator->() { return m_server.get(); }
        std::vector<std::string> acknowledged() const
        {
            std::vector<std::string> ids;
            for (const auto& request : m_server->requests(Endpoint::ack))
                ids.push_back(Json::parse(request.body)["ids"][0].get<std::string>());
            return ids;
        }

    private:
        test_support::TempFolder m_folder;
        std::filesystem::path m_ca;
        std::unique_ptr<Server> m_server;
    };

    // The sanitizer of the test build holds freed blocks back for a while, which would count as
    // the program's memory; the program is measured without that hold.
    std::vector<std::string> without_quarantine()
    {
        std::string options = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited && *inherited)
            options = std::string(inherited) + ":" + options;
        return { "ASAN_OPTIONS=" + options };
    }

    TEST(HostilePeers, OneRecordOrOnePeerCostsOnlyItself)
    {
        FeedbackPeer feedback;
        MarketServices market;
        // A group address that takes each connection, never reads, and trickles a TLS record that
        // never completes, a byte a second: it stays hostile for the whole run, while every other
        // peer is served.
        test_support::LoopbackPeer group([](int fd, const std::atomic<bool>& stopping) {
            for (char byte : std::string_view("\x16\x03\x03\xff\xff", 5)) {
                if (!test_support::LoopbackPeer::send_all(fd, std::string_view(&byte, 1), stopping))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
            }
            test_support::LoopbackPeer::trickle(fd, '\0', 600, std::chrono::milliseconds(1'000), stopping);
        });
        ASSERT_NE(group.port(), 0);
        test_support::TempFolder stream_folder;
        OverlayService stream;
        auto update_ca = fake_client_control::make_test_ca(stream_folder.path() / "update-ca.pem");
        ASSERT_TRUE(update_ca) << update_ca.error();
        auto updates = fake_update_server::Server::start(*update_ca);
        ASSERT_TRUE(updates) << updates.error();
        auto manifest = [&](const std::string& text) { (*updates)->set_file("/latest.json", text); };
        // A manifest at its byte cap of tiny values, whose version the reader refuses as well.
        std::string many = R"({"version":"\ud800","url":"x","signature":"x","filler":[)";
        while (many.size() < 1'000'000)
            many += "[],";
        manifest(many + "[]]}");
        Installation installation;

        installation.extra = feedback.environment();
        for (auto& variable : stream.environment())
            installation.extra.push_back(variable);
        installation.extra.push_back(
            "TOLLENBROOK_TEST_UPDATE_ENDPOINT=" + (*updates)->origin() + "/latest.json");
        installation.extra.push_back("TOLLENBROOK_TEST_UPDATE_CA=" + update_ca->ca_file.string());
        for (auto& variable : market.environment())
            installation.extra.push_back(variable);
        for (auto& variable : without_quarantine())
            installation.extra.push_back(variable);
        installation.extra.push_back("TOLLENBROOK_TEST_GROUP_SERVER=" + group.address());
        installation.write_packs();
        // A table stored while the clock ran a day ahead, with a retry time it set then.
        std::filesystem::create_directories(installation.roaming() / "prices-v1");
        auto far_ahead = seconds_from_now(23 * 3'600);
        test_support::write_file(installation.roaming() / "prices-v1" / "pve.json",
            Json({ { "version", 1 }, { "fetchedAt", seconds_from_now(0) - 10 },
                     { "expiresAt", seconds_from_now(0) + 3'000 }, { "nextRetry", far_ahead },
                     // The public feed is not due for this mode: the one fallback of the run is
                     // the feed case's, which then waits for no spacing.
                     { "directRetry", seconds_from_now(0) + 3'000 }, { "quotes", Json::array() } })
                .dump());

        // Hostile from the start: the program may ask them as it starts. Each list holds records
        // whose bytes the reader refuses among good ones: a lone surrogate escape, a raw 0xFF byte,
        // a number out of range, nesting 200 deep.
        const std::string refused[]
            = { R"("\ud800")", "\"\xff\"", "1e400", std::string(200, '[') + std::string(200, ']') };
        const auto& items = market->items();
        ASSERT_GE(items.size(), 1'100u);
        std::string snapshot
            = R"({"mode":"pvp-season","fetchedAt":)" + std::to_string(seconds_from_now(0)) + R"(,"quotes":[)";
        std::string feed = R"({"data":{"items":{)";
        std::string site = "[";
        for (std::size_t i = 0; i < 1'100; ++i) {
            const auto& id = items[i].id;
            if (i % 275 == 1) {
                const auto& bad = refused[i / 275];
                snapshot += R"({"id":"bad)" + std::to_string(i) + R"(","name":)" + bad + "},";
                feed += R"("bad)" + std::to_string(i) + R"(":{"normalizedName":)" + bad + "},";
                site += R"({"bsgId":"bad","enName":)" + bad + "},";
            }
            snapshot += R"({"id":")" + id + R"(","name":"n","price":100})" + (i + 1 < 1'100 ? "," : "");
            feed += "\"" + id + R"(":{"lastLowPrice":200})" + (i + 1 < 1'100 ? "," : "");
            site += R"({"bsgId":")" + id + R"(","avgWeekPrice":)" + std::to_string(300 + i) + "}"
                + (i + 1 < 1'100 ? "," : "");
        }
        snapshot += "]}";
        feed += "}}}";
        site += "]";
        market->set(fake_market::Service::snapshot, fake_market::Behaviour { .body = snapshot });
        market->set(fake_market::Service::feed, fake_market::Behaviour { .body = feed });
        market->set(fake_market::Service::site, fake_market::Behaviour { .body = site });
        market->set(fake_market::Service::intelligence,
            fake_market::Behaviour { .body = R"({"checkedAt":1,"traders":[{"id":"\ud800","nextRestock":1},)"
                                             R"({"id":"54cb50c76803fa8b248b4571","nextRestock":2}]})" });
        market->set(fake_market::Service::status,
            fake_market::Behaviour { .body = R"({"status":1e400,"message":"x"})" });
        Child child(installation, {});
        auto connected = child.invoke(
            "main", "scanner_reviewer_connect", Json({ { "token", FeedbackPeer::key() } }).dump());
        ASSERT_TRUE(connected.contains("ok")) << connected.dump() << child.errors();
        auto idle = memory_of(child.pid(), "VmRSS");

        auto fetch = [&] { return child.invoke("main", "scanner_feedback_fetch", "{}"); };
        auto clear = [&] {
            feedback->queue(Endpoint::clear, {});
            auto cleared = child.invoke("main", "scanner_feedback_clear", R"({"confirmed":true})");
            EXPECT_TRUE(cleared.contains("ok")) << cleared.dump();
        };
        std::string image = Server::report(uuid(0), Server::png_like(64), Json::object(), 1)["image"];
        auto raw = [&](const std::string& id, const std::string& metadata) {
            return R"({"id":)" + id + R"(,"image":")" + image + R"(","metadata":)" + metadata
                + R"(,"receivedAt":1})";
        };
        auto quoted = [](const std::string& id) { return "\"" + id + "\""; };
        int next = 1;
        auto good = [&] {
            auto id = uuid(next++);
            feedback->add_report(Server::report(id, Server::png_like(100 + next), Json::object(), 1));
            return id;
        };
        auto acknowledged = [&](const std::string& id) {
            auto ids = feedback.acknowledged();
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        };
        // The mode's table once a fetch of it has ended.
        auto settled = [&](const std::string& mode) {
            auto arguments = Json({ { "mode", mode } }).dump();
            auto answer = child.invoke("main", "market_snapshot", arguments);
            // A fetch emits its prices once or twice; a third wait is a fetch that never ends.
            for (int waits = 0; waits < 3 && answer.contains("ok") && answer["ok"]["refreshing"] == true;
                 ++waits) {
                (void)child.wait_for_event(
                    "main", "market-prices", [&](const Json& payload) { return payload["mode"] == mode; });
                answer = child.invoke("main", "market_snapshot", arguments);
            }
            EXPECT_TRUE(answer.contains("ok")) << answer.dump();
            return answer["ok"];
        };
        constexpr const char* kReportsRemain
            = "Reports that cannot be stored remain at the service and hold back the reports behind them.";

        struct Case {
            const char* name;
            std::function<void()> run;
        };
        const Case cases[] = {
            { "feedback: reports whose bytes the reader refuses, among good ones, in one reply",
                [&] {
                    std::vector<std::string> expected { good() };
                    const std::string forms[]
                        = { R"({"version":"\ud800"})", "{\"shortcut\":\"\xff\"}", R"({"pipeline":1e400})",
                              R"({"config":)" + std::string(200, '[') + std::string(200, ']') + "}" };
                    for (const auto& form : forms) {
                        auto id = uuid(next++);
                        feedback->add_raw_report(id, raw(quoted(id), form));
                        expected.push_back(id);
                        expected.push_back(good());
                    }
                    auto answer = fetch();
                    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
                    EXPECT_EQ(
                        answer["ok"], Json({ { "existing", 0 }, { "imported", 5 }, { "more", false } }));
                    EXPECT_EQ(feedback.acknowledged(), expected)
                        << "each refused report is skipped by its id";
                    EXPECT_TRUE(feedback->reports().empty());
                } },
            { "feedback: a refused report whose id cannot be read either",
                [&] {
                    feedback->add_raw_report(std::nullopt, raw("\"0f8fad5b\xff\"", "{}"));
                    auto behind = good();
                    auto answer = fetch();
                    EXPECT_EQ(answer["error"], kReportsRemain) << answer.dump();
                    EXPECT_TRUE(acknowledged(behind)) << "the report behind it is stored";
                    clear();
                } },
            { "feedback: a stored report the service keeps",
                [&] {
                    auto kept = good();
                    feedback->keep(kept);
                    auto behind = good();
                    auto answer = fetch();
                    EXPECT_EQ(answer["error"],
                        "Saved locally. A server copy remains; fetch again to finish cleanup.")
                        << answer.dump();
                    EXPECT_TRUE(acknowledged(behind)) << "the report behind it is stored";
                    EXPECT_EQ(feedback->reports().size(), 1u);
                    clear();
                } },
            { "feedback: a batch of only reports the service keeps",
                [&] {
                    feedback->set_batch_size(2);
                    for (int i = 0; i < 2; ++i) {
                        auto id = uuid(next++);
                        auto bad = Server::report(id, Server::png_like(64), Json::object(), 1);
                        bad["receivedAt"] = -1;
                        feedback->add_report(bad);
                        feedback->keep(id);
                    }
                    (void)good();
                    auto answer = fetch();
                    EXPECT_EQ(answer["error"], kReportsRemain)
                        << "the report behind them was never fetched: " << answer.dump();
                    clear();
                    feedback->set_batch_size(16);
                } },
            { "feedback: a reply near its cap of tiny values, between good reports",
                [&] {
                    (void)good();
                    auto id = uuid(next++);
                    std::string many = R"({"config":[)";
                    many.reserve(22 * kMiB);
                    while (many.size() < 22 * kMiB)
                        many += "[],";
                    many += "[]]}";
                    feedback->add_raw_report(id, raw(quoted(id), many));
                    (void)good();
                    auto answer = fetch();
                    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
                    EXPECT_EQ(answer["ok"]["imported"], 3);
                    EXPECT_TRUE(feedback->reports().empty());
                } },
            { "market: a retry time stored far ahead holds no refresh back",
                [&] {
                    auto refreshed = child.invoke("main", "market_refresh", R"({"mode":"pve"})");
                    ASSERT_TRUE(refreshed.contains("ok")) << refreshed.dump();
                    EXPECT_EQ(refreshed["ok"]["refreshing"], true) << refreshed.dump();
                    EXPECT_LT(refreshed["ok"]["retryAt"].get<std::uint64_t>(), far_ahead);
                } },
            { "feedback service: a pending count the reader refuses is a failure, and the next is read",
                [&] {
                    feedback->set(Endpoint::pending,
                        fake_feedback::Behaviour { .status = 200, .body = R"({"pending":"\udc00"})" });
                    auto refused = child.invoke("main", "scanner_feedback_pending", "{}");
                    EXPECT_EQ(refused["error"], "Feedback is temporarily unavailable. Try again.")
                        << refused.dump();
                    feedback->set(Endpoint::pending, {});
                    auto read = child.invoke("main", "scanner_feedback_pending", "{}");
                    EXPECT_TRUE(read.contains("ok")) << read.dump();
                } },
            { "intelligence: a trader the reader refuses costs only itself",
                [&] {
                    auto answer = child.invoke(
                        "main", "intelligence_snapshot", R"({"kind":"traders","mode":"regular"})");
                    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
                    EXPECT_EQ(answer["ok"]["traders"],
                        Json::parse(R"([{"id":"54cb50c76803fa8b248b4571","nextRestock":2}])"));
                } },
            { "intelligence: a feed whose own member the reader refuses is a failure, never a success",
                [&] {
                    market->set(fake_market::Service::intelligence,
                        fake_market::Behaviour { .body = R"({"checkedAt":1e400,"traders":[]})" });
                    auto answer
                        = child.invoke("main", "intelligence_snapshot", R"({"kind":"traders","mode":"pve"})");
                    EXPECT_TRUE(answer.contains("error")) << answer.dump();
                } },
            { "market: quotes the reader refuses cost only themselves; the site's entries likewise",
                [&] {
                    auto table = settled("pvp-season");
                    ASSERT_EQ(table["quotes"].size(), 1'100u) << table.dump().substr(0, 400);
                    EXPECT_EQ(table["quotes"][1]["id"], items[1].id);
                    EXPECT_EQ(table["quotes"][1]["averageWeek"], 301)
                        << "the site entry behind a refused one";
                    EXPECT_EQ(table["quotes"][1'099]["averageWeek"], 1'399);
                } },
            { "market: feed items the reader refuses cost only themselves",
                [&] {
                    // The snapshot answers another mode, so the public feed stands in.
                    auto table = settled("regular");
                    ASSERT_EQ(table["quotes"].size(), 1'100u) << table.dump().substr(0, 400);
                    EXPECT_EQ(table["quotes"][0]["price"], 200);
                } },
            { "status service: a status the reader refuses costs only itself, the clock is still read",
                [&] {
                    auto answer = child.invoke("main", "dashboard_status", "{}");
                    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
                    EXPECT_TRUE(answer["ok"]["status"].is_null()) << answer.dump();
                    EXPECT_EQ(answer["ok"]["message"], "") << answer.dump();
                    EXPECT_TRUE(answer["ok"]["serverTime"].is_number()) << answer.dump();
                } },
            { "update server: a manifest at its cap of tiny values that the reader refuses is a failure, "
              "also while its failure holds the next check back",
                [&] {
                    auto refused = child.invoke("main", "updater_check", "{}");
                    EXPECT_EQ(refused, Json({ { "error", "update.failed" } })) << refused.dump();
                    manifest(R"({"version":"0.10.100","url":"x","signature":"x"})");
                    auto held = child.invoke("main", "updater_check", "{}");
                    EXPECT_EQ(held, Json({ { "error", "update.failed" } })) << "never shown as current";
                } },
            { "stream service: a channel the reader refuses is a failure, and the next pairing is read",
                [&] {
                    stream->queue(fake_obs::Route::channels,
                        fake_obs::Behaviour {
                            .body = R"({"id":"\ud800","readToken":"r","writeToken":"w"})" });
                    auto refused = child.invoke("main", "obs_pair", "{}");
                    EXPECT_TRUE(refused.contains("error")) << refused.dump();
                    auto paired = child.invoke("main", "obs_pair", "{}");
                    EXPECT_TRUE(paired.contains("ok")) << paired.dump();
                } },
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            // The peak is counted afresh for each case.
            std::ofstream("/proc/" + std::to_string(child.pid()) + "/clear_refs") << "5";
            row.run();
            auto peak = memory_of(child.pid(), "VmHWM");
            EXPECT_LE(peak, idle + 100 * kMiB)
                << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
            // The group address is hostile all the while; the console still answers at once.
            auto state = child.invoke("main", "get_group_state", "{}");
            EXPECT_TRUE(state.contains("ok")) << state.dump();
        }
        EXPECT_GE(group.accepted(), 1) << "the group address was tried";
        child.send("tray quit");
        EXPECT_EQ(child.wait_at_most(kProgramWait), 0) << child.errors();
    }

}
}
