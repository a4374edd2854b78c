// The intelligence feeds against the fake services on 127.0.0.1, with clocks the test moves, and
// the trader restock alarms on real files.

#include "intelligence/intelligence.h"
#include "support/file_size_limit.h"

#include "base/clock.h"
#include "base/file.h"
#include "fake_market/server.h"
#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

using namespace std::chrono_literals;
using fake_market::Behaviour;
using fake_market::Service;
using intelligence::Alert;
using intelligence::Intelligence;
using test_support::kept_aside;
using test_support::TempFolder;
using Clock = std::chrono::steady_clock;

constexpr const char* kTrader = "5a7c2eca46aef81a7ca2145d";
constexpr const char* kId = "0b3e6f59-1c44-4a1e-9b7a-6cde0a7d3f10";
constexpr std::uint64_t kStart = 1'800'000'000'000;

struct Clocks {
    Clock::time_point monotonic = Clock::time_point {} + 1000h;
    std::uint64_t wall = kStart;
    void advance(std::chrono::milliseconds by)
    {
        monotonic += by;
        wall += static_cast<std::uint64_t>(by.count());
    }
};

void attach(Intelligence& intelligence, Clocks& clocks, std::map<std::string, bool>& switches)
{
    intelligence.monotonic_now = [&clocks] { return clocks.monotonic; };
    intelligence.now_ms = [&clocks] { return clocks.wall; };
    intelligence.enabled = [&switches](std::string_view feature) {
        auto found = switches.find(std::string(feature));
        return found == switches.end() || found->second;
    };
}

TEST(Intelligence, WeatherTextAndKnownTraders)
{
    const std::pair<std::string, bool> texts[] = {
        { "Clear", true },
        { "Light rain_2\t\n", true },
        { std::string(80, 'a'), true },
        { std::string(81, 'a'), false },
        { "", false },
        { "Fog.", false },
        { "Brouillard épais", false },
        { "a\vb", false },
    };
    for (const auto& [text, valid] : texts)
        EXPECT_EQ(intelligence::weather_text(text).has_value(), valid) << text;
    EXPECT_TRUE(intelligence::is_known_trader(kTrader));
    EXPECT_FALSE(intelligence::is_known_trader("5A7C2ECA46AEF81A7CA2145D"));
    EXPECT_FALSE(intelligence::is_known_trader("5a7c2eca46aef81a7ca2145e"));
    EXPECT_FALSE(intelligence::is_known_trader(std::string(kTrader) + " "));
}

TEST(Intelligence, FreshnessTable)
{
    auto stored = Clock::time_point {} + 1000h;
    auto traders = [](nlohmann::json next) {
        return nlohmann::json { { "checkedAt", 1 },
            { "traders", { { { "id", kTrader }, { "nextRestock", next } } } } };
    };
    struct Case {
        const char* why;
        std::string kind;
        nlohmann::json payload;
        std::chrono::seconds age;
        std::uint64_t now;
        bool fresh;
    };
    const std::uint64_t now = kStart;
    const Case cases[] = {
        { "young weather", "weather", { { "weather", "Clear" } }, 59s, now, true },
        { "weather at its time to live", "weather", { { "weather", "Clear" } }, 60s, now, false },
        { "a stale copy lives 30 s", "weather", { { "stale", true } }, 30s, now, false },
        { "a stale copy younger than that", "weather", { { "stale", true } }, 29s, now, true },
        { "restock ahead", "traders", traders(now + 1000), 59s, now, true },
        { "restock passed after the fetch", "traders", traders(now - 1000), 10s, now, false },
        { "restock passed before the fetch: 30 s", "traders", traders(now - 20'000), 10s, now, true },
        { "restock passed before the fetch, 30 s old", "traders", traders(now - 40'000), 30s, now, false },
        { "a restock time that is no whole number: 30 s", "traders", traders(1.5), 30s, now, false },
        { "item statistics for an hour", "item-stats", nlohmann::json::array(), 3599s, now, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(intelligence::is_fresh(
                      c.kind, stored, c.payload, c.kind == "item-stats" ? 3600s : 60s, stored + c.age, c.now),
            c.fresh)
            << c.why;
    // An unknown trader's restock time does not count.
    auto unknown = traders(now - 1000);
    unknown["traders"][0]["id"] = "000000000000000000000000";
    EXPECT_TRUE(intelligence::is_fresh("traders", stored, unknown, 60s, stored + 10s, now));
}

class FeedsTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto certificates = fake_client_control::make_test_ca(folder / "ca.pem");
        ASSERT_TRUE(certificates) << certificates.error();
        auto server = fake_market::Server::start(*certificates, 10);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        ca = certificates->ca_file.string();
        fresh();
    }
    // A new Intelligence with an empty cache on the same services.
    void fresh()
    {
        auto made = Intelligence::create(
            folder / "trader-alerts-v1.json", {}, { m_server->origin(), m_server->origin(), ca }, 10s);
        ASSERT_TRUE(made);
        feeds = *made;
        // The fake's restock times are an hour from its own clock.
        clocks.wall = base::now_ms();
        attach(*feeds, clocks, switches);
    }
    void TearDown() override { m_server->stop(); }

    fake_market::Server& server() { return *m_server; }
    std::size_t requests(Service service) { return m_server->requests(service).size(); }

    TempFolder folder;
    std::string ca;
    Clocks clocks;
    std::map<std::string, bool> switches;
    std::shared_ptr<Intelligence> feeds;

private:
    std::unique_ptr<fake_market::Server> m_server;
};

TEST_F(FeedsTest, KindModeAndSwitchChecksComeBeforeAnyRequest)
{
    switches["weather"] = false;
    EXPECT_EQ(intelligence::snapshot(*feeds, "weather", "nonsense").error(),
        "This feature is temporarily unavailable.");
    EXPECT_EQ(intelligence::snapshot(*feeds, "traders", "PVE").error(), "error.state");
    EXPECT_EQ(intelligence::snapshot(*feeds, "prices", "pve").error(), "error.state");
    EXPECT_EQ(requests(Service::intelligence) + requests(Service::weather), 0u);
}

TEST_F(FeedsTest, FeedsAreAskedOncePerTimeToLive)
{
    auto traders = intelligence::snapshot(*feeds, "traders", "pve");
    ASSERT_TRUE(traders) << traders.error();
    EXPECT_EQ((*traders)["traders"].size(), 8u);
    auto asked = server().requests(Service::intelligence);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "kind=traders&mode=pve");
    EXPECT_EQ(asked[0].header("cache-control"), "no-cache");
    EXPECT_EQ(asked[0].header("user-agent"), "Tollenbrook");

    auto fetched_at = clocks.wall;
    ASSERT_TRUE(intelligence::snapshot(*feeds, "weather", "pve"));
    clocks.advance(59s);
    auto weather = intelligence::snapshot(*feeds, "weather", "pve");
    ASSERT_TRUE(weather);
    EXPECT_EQ(weather->dump(),
        R"({"checkedAt":)" + std::to_string(fetched_at)
            + R"(,"source":"tarkov-market","stale":false,"weather":"Clear"})");
    EXPECT_EQ(requests(Service::weather), 1u);
    clocks.advance(1s);
    ASSERT_TRUE(intelligence::snapshot(*feeds, "weather", "pve"));
    EXPECT_EQ(requests(Service::weather), 2u);

    ASSERT_TRUE(intelligence::snapshot(*feeds, "item-stats", "regular"));
    clocks.advance(59min);
    ASSERT_TRUE(intelligence::snapshot(*feeds, "item-stats", "regular"));
    EXPECT_EQ(server().requests(Service::intelligence).size(), 2u);
}

TEST_F(FeedsTest, ATradersFeedIsFetchedAgainOnceARestockTimeHasPassed)
{
    server().set(Service::intelligence,
        Behaviour { .body = nlohmann::json { { "checkedAt", clocks.wall },
                        { "traders", { { { "id", kTrader }, { "nextRestock", clocks.wall + 1000 } } } } }
                                .dump() });
    ASSERT_TRUE(intelligence::snapshot(*feeds, "traders", "pve"));
    clocks.advance(999ms);
    ASSERT_TRUE(intelligence::snapshot(*feeds, "traders", "pve"));
    EXPECT_EQ(requests(Service::intelligence), 1u) << "the restock is still ahead";
    clocks.advance(1ms);
    ASSERT_TRUE(intelligence::snapshot(*feeds, "traders", "pve"));
    EXPECT_EQ(requests(Service::intelligence), 2u);
}

TEST_F(FeedsTest, WeatherFallsBackToTheMakersServiceOnlyWhenTheSiteFails)
{
    struct Case {
        const char* why;
        Behaviour site;
        std::optional<std::string> fallback_body;
        std::optional<std::string> answer; // nothing: a failure
        std::size_t fallback_requests;
    };
    const Case cases[] = {
        { "the site fails, the fallback answers", Behaviour { .status = 503 },
            R"({"source":"tarkov-market","weather":"  Rain  ","checkedAt":1700000000000,"stale":true})",
            R"({"checkedAt":1700000000000,"source":"tarkov-market","stale":true,"weather":"Rain"})", 1 },
        { "a fractional checkedAt from the fallback", Behaviour { .status = 503 },
            R"({"source":"tarkov-market","weather":"Rain","checkedAt":1.5})", std::nullopt, 1 },
        { "a negative checkedAt from the fallback", Behaviour { .status = 503 },
            R"({"source":"tarkov-market","weather":"Rain","checkedAt":-1})", std::nullopt, 1 },
        { "another source from the fallback", Behaviour { .status = 503 },
            R"({"source":"elsewhere","weather":"Rain","checkedAt":1})", std::nullopt, 1 },
        { "an 81-byte weather from the site: no fallback",
            Behaviour { .body = R"({"weather":")" + std::string(81, 'a') + R"("})" }, std::nullopt,
            std::nullopt, 0 },
        { "a site body that is no JSON: no fallback", Behaviour { .body = "{" }, std::nullopt, std::nullopt,
            0 },
    };
    for (const auto& c : cases) {
        fresh();
        auto before = server().requests(Service::intelligence).size();
        server().set(Service::weather, c.site);
        if (c.fallback_body)
            server().set(Service::intelligence, Behaviour { .body = *c.fallback_body });
        auto answer = intelligence::snapshot(*feeds, "weather", "regular");
        if (c.answer) {
            ASSERT_TRUE(answer) << c.why << ": " << answer.error();
            EXPECT_EQ(answer->dump(), *c.answer) << c.why;
        } else {
            EXPECT_EQ(answer.error(), "intelligence.unavailable") << c.why;
        }
        auto fallback = server().requests(Service::intelligence);
        ASSERT_EQ(fallback.size() - before, c.fallback_requests) << c.why;
        if (fallback.size() > before) {
            EXPECT_EQ(fallback.back().query, "kind=weather") << c.why;
            EXPECT_FALSE(fallback.back().header("cache-control")) << c.why;
        }
    }
}

TEST_F(FeedsTest, BodiesAreCappedAtTheKindsLimit)
{
    auto body_of = [](std::size_t size) {
        std::string body = R"({"checkedAt":1,"traders":[],"pad":")";
        body += std::string(size - body.size() - 2, 'x');
        return body + "\"}";
    };
    server().set(Service::intelligence, Behaviour { .body = body_of(2'097'152) });
    EXPECT_TRUE(intelligence::snapshot(*feeds, "traders", "pve"));
    server().set(Service::intelligence, Behaviour { .body = body_of(2'097'153) });
    EXPECT_EQ(intelligence::snapshot(*feeds, "traders", "regular").error(), "intelligence.unavailable");
    // Item statistics take up to 8 MiB.
    EXPECT_TRUE(intelligence::snapshot(*feeds, "item-stats", "regular"));
}

// A body of `size` bytes: `open`, then `element` and its separator repeated, then `close`.
std::string filled_body(
    std::size_t size, std::string_view open, std::string_view element, std::string_view close)
{
    std::string body(open);
    while (body.size() + element.size() + 1 + close.size() <= size) {
        if (body.size() > open.size())
            body += ',';
        body += element;
    }
    body += close;
    return body;
}

// An object of `count` members with distinct keys, each holding an empty object.
std::string keyed_body(std::size_t count)
{
    std::string body = "{";
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0)
            body += ',';
        body += '"' + std::to_string(index) + "\":{}";
    }
    return body + "}";
}

TEST_F(FeedsTest, AFeedOfManyTinyValuesIsRefusedWithinABoundOfMemoryAndNothingIsKept)
{
    struct Case {
        const char* why;
        std::string kind;
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        { "item statistics of 3 MiB of empty objects", "item-stats",
            filled_body(3 * support::MiB, "[", "{}", "]"), false },
        { "item statistics of 3 MiB of distinct keys", "item-stats", keyed_body(280'000), false },
        { "item statistics at the budget of values are kept", "item-stats",
            filled_body(131'072 * 3 + 1, "[", "{}", "]"), true },
        { "item statistics at the budget of distinct keys are kept", "item-stats", keyed_body(131'072),
            true },
        { "a traders feed of 2 MiB of empty arrays", "traders", filled_body(2'097'152, "[", "[]", "]"),
            false },
    };
    for (const auto& c : cases) {
        fresh();
        server().set(Service::intelligence, Behaviour { .body = c.body });
        support::PeakMemory window;
        {
            auto answer = intelligence::snapshot(*feeds, c.kind, "regular");
            EXPECT_EQ(answer.has_value(), c.accepted) << c.why;
        }
        // The server's copy of the body is held before the window opens; the read may hold the
        // body once more while it arrives, and the tree it builds.
        EXPECT_LE(window.peak(), 40 * support::MiB) << c.why;
        if (c.accepted)
            EXPECT_LE(window.held(), 24 * support::MiB) << c.why << ": the cached copy";
        else
            EXPECT_LE(window.held(), support::MiB) << c.why << ": nothing is cached";
        std::printf("%s: peak %zu KiB, held %zu KiB\n", c.why, window.peak() / 1024, window.held() / 1024);
    }
}

TEST_F(FeedsTest, AFailureServesTheStaleCopyOrNothingForThirtySeconds)
{
    ASSERT_TRUE(intelligence::snapshot(*feeds, "traders", "pve"));
    server().set(Service::intelligence, Behaviour { .status = 500 });
    clocks.advance(60s);
    auto stale = intelligence::snapshot(*feeds, "traders", "pve");
    ASSERT_TRUE(stale);
    EXPECT_EQ((*stale)["stale"], true);
    EXPECT_EQ((*stale)["traders"].size(), 8u);
    clocks.advance(29s);
    EXPECT_EQ((*intelligence::snapshot(*feeds, "traders", "pve"))["stale"], true);
    EXPECT_EQ(requests(Service::intelligence), 2u) << "no request while the stale copy lives";
    clocks.advance(1s);
    (void)intelligence::snapshot(*feeds, "traders", "pve");
    EXPECT_EQ(requests(Service::intelligence), 3u);

    // Without a copy every call within 30 s answers at once.
    EXPECT_EQ(intelligence::snapshot(*feeds, "traders", "regular").error(), "intelligence.unavailable");
    clocks.advance(29s);
    EXPECT_EQ(intelligence::snapshot(*feeds, "traders", "regular").error(), "intelligence.unavailable");
    EXPECT_EQ(requests(Service::intelligence), 4u);
    server().set(Service::intelligence, Behaviour {});
    clocks.advance(1s);
    EXPECT_TRUE(intelligence::snapshot(*feeds, "traders", "regular"));
}

// ---- Trader restock alarms

struct Notices {
    std::vector<std::string> effects;
    std::map<std::string, bool> switches;
    std::string language = "en";

    price_alerts::Notifier notifier()
    {
        price_alerts::Notifier n;
        n.emit = [this](const std::string& event, const std::string& payload) {
            effects.push_back(event + " " + payload);
        };
        n.enabled = [this](std::string_view feature) {
            auto found = switches.find(std::string(feature));
            return found == switches.end() || found->second;
        };
        n.settings = [this] { return std::pair { language, true }; };
        n.request_attention = [this] { effects.push_back("attention"); };
        n.play_sound = [this] { effects.push_back("sound"); };
        n.toast = [this](const std::string& title, const std::string& body) {
            effects.push_back("toast " + title + " | " + body);
        };
        n.complain = [this](std::string_view line) { effects.push_back("stderr " + std::string(line)); };
        return n;
    }
};

Alert alert(std::uint64_t lead = 300, std::uint8_t repeat = 2)
{
    return Alert { kId, kTrader, "Skier", "regular", lead, repeat, true, true, false, 0, 0, 0 };
}

class AlarmsTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto made = Intelligence::create(file, {}, { "https://127.0.0.1:1", "https://127.0.0.1:1", {} });
        ASSERT_TRUE(made);
        alarms = *made;
        attach(*alarms, clocks, switches);
    }
    // The traders feed of `mode` in the cache, checked now, with the trader's restock at `restock`.
    void feed(std::uint64_t restock, std::string mode = "regular",
        std::optional<std::uint64_t> checked = std::nullopt)
    {
        nlohmann::json payload = { { "checkedAt", checked.value_or(clocks.wall) },
            { "traders", { { { "id", kTrader }, { "nextRestock", restock } } } } };
        alarms->shared.lock_taking_over()->cache["traders:" + mode] = { clocks.monotonic, payload };
    }
    void set(std::vector<Alert> list) { alarms->shared.lock_taking_over()->alerts = std::move(list); }
    Alert first() { return alarms->shared.lock_taking_over()->alerts.at(0); }
    std::vector<std::string> pass()
    {
        notices.effects.clear();
        (void)intelligence::run_alarm_pass(*alarms, notices.notifier());
        return notices.effects;
    }
    std::size_t toasts(const std::vector<std::string>& effects)
    {
        return static_cast<std::size_t>(std::count_if(
            effects.begin(), effects.end(), [](const std::string& e) { return e.starts_with("toast"); }));
    }

    TempFolder folder;
    std::filesystem::path file = folder / "app" / "trader-alerts-v1.json";
    Clocks clocks;
    std::map<std::string, bool> switches;
    Notices notices;
    std::shared_ptr<Intelligence> alarms;
};

TEST_F(AlarmsTest, ALeadOfFiveMinutesNotifiesTwiceThirtySecondsApartThenDisablesItself)
{
    auto a = alert();
    a.autoDisable = true;
    set({ a });
    const std::uint64_t restock = kStart + 600'000;
    feed(restock);
    EXPECT_TRUE(pass().empty()) << "the window is not open yet";
    EXPECT_EQ(first().cycle, restock);
    clocks.advance(300s);
    feed(restock);
    auto effects = pass();
    const std::vector<std::string> expected = {
        R"(alarms-changed {"kind":"trader"})",
        "attention",
        "sound",
        "toast Tollenbrook · Skier | Restock in 5:00 · PvP",
        R"(trader-restock-alert {"title":"Skier","body":"Restock in 5:00 · PvP"})",
    };
    EXPECT_EQ(effects, expected);
    clocks.advance(29'999ms);
    EXPECT_TRUE(pass().empty());
    clocks.advance(1ms);
    EXPECT_EQ(toasts(pass()), 1u);
    EXPECT_FALSE(first().enabled);
    EXPECT_EQ(first().sent, 2);
    clocks.advance(40s);
    EXPECT_TRUE(pass().empty());
    auto stored = nlohmann::json::parse(base::read_file(file).value());
    EXPECT_EQ(stored[0]["enabled"], false);
    EXPECT_EQ(stored[0]["sent"], 2);
    EXPECT_EQ(stored[0]["cycle"], restock);
}

TEST_F(AlarmsTest, CycleAdoptionTable)
{
    const std::uint64_t restock = kStart + 100'000;
    struct Case {
        const char* why;
        Alert before;
        std::uint64_t feed; // the feed's restock time
        std::uint64_t cycle; // the cycle afterwards
    };
    auto following = [&](std::uint64_t cycle, std::uint8_t sent, std::uint64_t lead = 300) {
        auto a = alert(lead);
        a.cycle = cycle;
        a.sent = sent;
        a.lastSent = sent ? kStart : 0;
        return a;
    };
    const Case cases[] = {
        { "no cycle yet: adopted", alert(), restock, restock },
        { "moved by 25 s: the same restock", following(restock, 1), restock + 25'000, restock },
        { "moved by 40 s with notices due in the open window: kept", following(restock, 1), restock + 40'000,
            restock },
        { "moved by 40 s, all notices given: adopted", following(restock, 2), restock + 40'000,
            restock + 40'000 },
        { "window closed: adopted", following(kStart - 200'000, 2, 0), restock, restock },
        { "more than a day ahead: not adopted", alert(), kStart + 86'400'001, 0 },
        { "a day ahead exactly: adopted", alert(), kStart + 86'400'000, kStart + 86'400'000 },
        { "more than two minutes past: not adopted", alert(), kStart - 120'001, 0 },
        { "window opens within 30 s although a later one shows: kept", following(kStart + 320'000, 0),
            kStart + 400'000, kStart + 320'000 },
        { "window opens in 31 s: adopted", following(kStart + 331'000, 0), kStart + 400'000,
            kStart + 400'000 },
    };
    for (const auto& c : cases) {
        set({ c.before });
        feed(c.feed);
        (void)pass();
        EXPECT_EQ(first().cycle, c.cycle) << c.why;
    }
}

TEST_F(AlarmsTest, FeedsThatAreStaleOrOldGiveNoRestockTimes)
{
    set({ alert() });
    feed(kStart + 60'000, "regular", kStart - 301'000);
    (void)pass();
    EXPECT_EQ(first().cycle, 0u) << "checked 301 s ago";
    feed(kStart + 60'000, "regular", kStart - 300'000);
    (void)pass();
    EXPECT_EQ(first().cycle, kStart + 60'000) << "checked 300 s ago";

    set({ alert() });
    feed(kStart + 60'000);
    alarms->shared.lock_taking_over()->cache["traders:regular"].payload["stale"] = true;
    (void)pass();
    EXPECT_EQ(first().cycle, 0u) << "marked stale";
    // Another mode's feed does not count.
    feed(kStart + 60'000, "pve");
    (void)pass();
    EXPECT_EQ(first().cycle, 0u);
}

TEST_F(AlarmsTest, ALeadOfZeroNotifiesFromTheRestockOnAndTheSwitchOffKeepsOnlyTheEvent)
{
    set({ alert(0, 1) });
    feed(kStart + 2'000);
    EXPECT_TRUE(pass().empty());
    clocks.advance(2s);
    notices.switches["notifications"] = false;
    EXPECT_EQ(pass(),
        (std::vector<std::string> { R"(alarms-changed {"kind":"trader"})",
            R"(trader-restock-alert {"title":"Skier","body":"Restock now · PvP"})" }));
    EXPECT_EQ(first().sent, 1);
}

TEST_F(AlarmsTest, StoredValuesNearTheirLimitsDoNotWrapAround)
{
    // A lead time whose milliseconds do not fit in 64 bits opens the window from the start of time
    // instead of wrapping to some moment in the future.
    auto a = alert(18'446'744'073'709'552, 3);
    a.cycle = kStart + 60'000;
    set({ a });
    EXPECT_EQ(toasts(pass()), 1u);
    // A restock at the end of time is more than a day ahead.
    set({ alert() });
    feed(UINT64_MAX);
    (void)pass();
    EXPECT_EQ(first().cycle, 0u);
    // A cycle at the end of time: its window does not close by wrapping.
    auto late = alert(0, 1);
    late.cycle = UINT64_MAX;
    set({ late });
    EXPECT_TRUE(pass().empty());
}

TEST_F(AlarmsTest, ANoticeStoredAheadOfTheClockCountsAsGivenNow)
{
    auto a = alert(300, 2);
    a.cycle = kStart + 60'000;
    a.sent = 1;
    a.lastSent = UINT64_MAX;
    set({ a });
    EXPECT_EQ(toasts(pass()), 0u) << "the spacing starts now";
    EXPECT_EQ(first().lastSent, kStart);
    clocks.advance(30s);
    EXPECT_EQ(toasts(pass()), 1u) << "and the second notice follows in the same window";
}

TEST(RestockLine, Table)
{
    const std::tuple<const char*, std::uint64_t, const char*, const char*> cases[] = {
        { "en", 61, "pve", "Restock in 1:01 · PvE" },
        { "en", 3'600, "regular", "Restock in 60:00 · PvP" },
        { "en", 245, "pvp-season", "Restock in 4:05 · PvP S" },
        { "en", 0, "pve", "Restock now · PvE" },
        { "tr", 5, "pve", "Yenilenmeye kalan 0:05 · PvE" },
        { "tr", 0, "pve", "Yenilenme zamanı · PvE" },
        { "de", 0, "pve", "Neubestückung jetzt · PvE" },
        { "es-MX", 65, "pve", "Reposición en 1:05 · PvE" },
    };
    for (const auto& [language, seconds, mode, line] : cases)
        EXPECT_EQ(intelligence::restock_line(language, seconds, mode), line) << language << " " << seconds;
}

TEST_F(AlarmsTest, SaveChecksEveryAlertAndKeepsTheCycleOfUnchangedOnes)
{
    struct Case {
        const char* why;
        void (*change)(Alert&);
    };
    const Case invalid[] = {
        { "repeat 0", [](Alert& a) { a.repeat = 0; } },
        { "repeat 4", [](Alert& a) { a.repeat = 4; } },
        { "lead 3,601 s", [](Alert& a) { a.leadSeconds = 3'601; } },
        { "a 101-byte name", [](Alert& a) { a.name = std::string(101, 'n'); } },
        { "mode PVE", [](Alert& a) { a.mode = "PVE"; } },
        { "an unknown trader", [](Alert& a) { a.trader = "000000000000000000000000"; } },
        { "an id that is no UUID", [](Alert& a) { a.id = "alarm"; } },
    };
    auto save = [&](std::vector<Alert> list) { return intelligence::replace_alerts(*alarms, list); };
    for (const auto& c : invalid) {
        auto a = alert();
        c.change(a);
        EXPECT_EQ(save({ a }).error(), "error.state") << c.why;
    }
    EXPECT_EQ(save(std::vector<Alert>(151, alert())).error(), "error.state");
    EXPECT_FALSE(std::filesystem::exists(file));

    auto a = alert();
    a.cycle = 99; // the front-end cannot set the cycle state
    ASSERT_TRUE(save({ a }));
    EXPECT_EQ(first().cycle, 0u);
    alarms->shared.lock_taking_over()->alerts[0].cycle = kStart;
    alarms->shared.lock_taking_over()->alerts[0].sent = 1;
    ASSERT_TRUE(save({ alert() }));
    EXPECT_EQ(first().cycle, kStart) << "the same alert again";
    auto renamed = alert();
    renamed.name = "Renamed";
    renamed.autoDisable = true;
    ASSERT_TRUE(save({ renamed }));
    EXPECT_EQ(first().sent, 1) << "a new name keeps the cycle";
    auto quiet = renamed;
    quiet.sound = false;
    ASSERT_TRUE(save({ quiet }));
    EXPECT_EQ(first().cycle, 0u) << "another sound setting restarts it";
    EXPECT_EQ(intelligence::load_alerts(file), std::vector<Alert> { quiet });

    // A write that fails (a full disk) restores the old list.
    {
        test_support::FileSizeLimit full(0);
        ASSERT_TRUE(full.set());
        EXPECT_EQ(save({ alert() }).error(), "error.save");
    }
    EXPECT_EQ(first(), quiet);
}

TEST(TraderAlertFile, StartUpReadTable)
{
    TempFolder folder;
    auto file = folder / "trader-alerts-v1.json";
    auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
    auto many = [](std::size_t count, bool one_unknown) {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < count; ++i)
            list.push_back(nlohmann::json::parse(base::json::to_text(alert())));
        if (one_unknown)
            list[0]["trader"] = "000000000000000000000000";
        return list.dump();
    };
    write(many(151, false));
    EXPECT_TRUE(intelligence::load_alerts(file).empty()) << "151 alerts";
    write(many(150, true));
    EXPECT_EQ(intelligence::load_alerts(file).size(), 149u) << "one unknown trader";
    write(R"([["a","5a7c2eca46aef81a7ca2145d","Skier","pve"]])");
    auto short_form = intelligence::load_alerts(file);
    ASSERT_EQ(short_form.size(), 1u);
    EXPECT_EQ(short_form[0], (Alert { "a", kTrader, "Skier", "pve", 0, 0, false, false, false, 0, 0, 0 }));
    write(R"([{"trader":"5a7c2eca46aef81a7ca2145d","sent":256}])");
    EXPECT_TRUE(intelligence::load_alerts(file).empty()) << "a value out of range";
    write(R"([{"trader":"5a7c2eca46aef81a7ca2145d","name":"a","name":"b"}])");
    EXPECT_TRUE(intelligence::load_alerts(file).empty()) << "a member given twice";

    std::string padded = R"([{"trader":"5a7c2eca46aef81a7ca2145d"}])";
    write(padded + std::string(199'999 - padded.size(), ' '));
    EXPECT_EQ(intelligence::load_alerts(file).size(), 1u) << "199,999 bytes";
    write(padded + std::string(200'000 - padded.size(), ' '));
    EXPECT_TRUE(intelligence::load_alerts(file).empty()) << "200,000 bytes";
}

TEST(TraderAlertFile, AnAlarmThatCannotBeReadIsLeftOutAloneAndTheFileKeptAsItWas)
{
    TempFolder folder;
    auto file = folder / "trader-alerts-v1.json";
    auto named = [](const char* id, const char* name) {
        auto made = alert();
        made.id = id;
        made.name = name;
        return made;
    };
    auto first = named("0b3e6f59-1c44-4a1e-9b7a-000000000001", "First");
    auto third = named("0b3e6f59-1c44-4a1e-9b7a-000000000003", "Third");
    auto bad
        = nlohmann::json::parse(base::json::to_text(named("0b3e6f59-1c44-4a1e-9b7a-000000000002", "Second")));
    bad["sent"] = 300;
    auto original
        = "[" + base::json::to_text(first) + "," + bad.dump() + "," + base::json::to_text(third) + "]";
    std::ofstream(file, std::ios::binary) << original;

    testing::internal::CaptureStderr();
    auto loaded = intelligence::load_alerts(file);
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, (std::vector<Alert> { first, third }));
    auto aside = kept_aside(file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(base::read_file(aside[0]).value(), original);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(file.string() + " set aside as " + aside[0].filename().string()), std::string::npos)
        << log;
    // A restart finds the good alarms, and sets nothing more aside.
    testing::internal::CaptureStderr();
    EXPECT_EQ(intelligence::load_alerts(file), loaded);
    EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());

    // The list the user sees, with a new alarm added, is what the next save writes.
    auto made = Intelligence::create(file, loaded, { "https://127.0.0.1:1", "https://127.0.0.1:1", {} });
    ASSERT_TRUE(made);
    auto listed = (*made)->shared.lock_taking_over()->alerts;
    listed.push_back(named("0b3e6f59-1c44-4a1e-9b7a-000000000004", "New"));
    ASSERT_TRUE(intelligence::replace_alerts(**made, listed));
    EXPECT_EQ(intelligence::load_alerts(file).size(), 3u);

    // A damaged file goes aside whole before a save can replace it.
    auto damaged = original.substr(0, original.size() / 2);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(intelligence::load_alerts(file).empty());
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    ASSERT_TRUE(intelligence::save_alerts(file, { third }));
    aside = kept_aside(file);
    ASSERT_EQ(aside.size(), 2u);
    std::set<std::string> kept;
    for (const auto& each : aside)
        kept.insert(base::read_file(each).value());
    EXPECT_EQ(kept, (std::set<std::string> { original, damaged }));
}
}
