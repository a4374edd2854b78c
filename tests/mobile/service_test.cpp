// The phone service on loopback inside a running shell: start and stop, the routes and their
// checks, and the live channels, driven by real HTTP and WebSocket connections.

#include "assets/assets.h"
#include "client_control/policy.h"
#include "groups/groups.h"
#include "mobile/mobile.h"
#include "mobile/routes.h"
#include "mobile/server.h"
#include "phone_client.h"
#include "shell/fixture.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using namespace mobile_test;
using Value = base::json::Value;

using test_support::bytes;

// The files of the packs as the service sees them; "/index.html" is the desktop's page, which the
// packs' own look-up falls back to.
std::shared_ptr<assets::MemorySource> pack_files()
{
    return std::make_shared<assets::MemorySource>(std::map<std::string, assets::Bytes, std::less<>> {
        { "/mobile.html", bytes("<!doctype html><title>phone</title>") },
        { "/mobile.js", bytes("console.log('phone')") },
        { "/maps/customs.png", bytes("\x89PNG\r\n\x1a\npixels") },
        { "/maps/levels/interchange-2.png", bytes("\x89PNG\r\n\x1a\nlevel") },
        { "/maps/odd.png", bytes("no signature") },
        { "/index.html", bytes("<!doctype html>desktop") },
    });
}

shell::AppContext context_with(std::shared_ptr<const shell::AssetSource> files)
{
    auto context = shell_test::test_context();
    context.assets = std::move(files);
    return context;
}

// Feature switches of client control for the whole test program; each change is a newer document.
void set_sharing(bool on, std::function<void()> stop = {})
{
    static std::uint64_t revision = 1'000;
    client_control::Policy policy;
    policy.revision = ++revision;
    policy.features["mobileSharing"] = on;
    client_control::Host host;
    host.stop_mobile_service = std::move(stop);
    // The stop runs before apply returns, so the test sees its outcome at once.
    host.spawn = [](std::function<void()> task) { task(); };
    client_control::apply(host, std::nullopt, policy);
}

struct Sharing {
    Sharing() { set_sharing(true); }
    ~Sharing() { set_sharing(true); }
};

class Phone : public ::testing::Test {
protected:
    explicit Phone(mobile::Options options = loopback())
        : m_options(options)
    {
    }

    static mobile::Options loopback()
    {
        mobile::Options options;
        options.loopback = true;
        options.port = 0;
        options.send_timeout = 1s;
        return options;
    }

    Sharing sharing;
    shell_test::TempHome home;
    engine::Shared engine = engine::share([] {
        engine::Engine state;
        state.settings = model::Settings::make_default();
        return state;
    }());
    std::shared_ptr<groups::Groups> groups = std::make_shared<groups::Groups>(
        groups::offline_state("", ""), groups::request_channel().first, groups::Announce {});
    mobile::Options m_options;
    std::shared_ptr<mobile::MobileService> service = std::make_shared<mobile::MobileService>(m_options);
    shell_test::RunningApp running { {},
        [this](const shell::AppHandle& app) {
            app.manage(engine);
            app.manage(groups);
            app.manage(service);
            (void)app.create_window(*app.context().window_config("main"));
        },
        context_with(pack_files()) };

    const shell::AppHandle& app() { return running.app(); }

    mobile::MobileView start()
    {
        auto view = service->switch_to(app(), engine, true);
        EXPECT_TRUE(view.has_value()) << view.error();
        return view.value_or(mobile::MobileView {});
    }
    // "127.0.0.1:<port>" of a view.
    static std::string host_of(const mobile::MobileView& view)
    {
        return view.url.substr(std::string("http://").size());
    }
    static std::uint16_t port_of(const mobile::MobileView& view)
    {
        return static_cast<std::uint16_t>(std::stoul(view.url.substr(view.url.rfind(':') + 1)));
    }

    // The page load that hands out the cookie: the "name=value" part of its set-cookie header.
    std::string cookie_of(const mobile::MobileView& view)
    {
        auto page = request(port_of(view), "/", {}, host_of(view));
        EXPECT_EQ(page.status, 200u) << page.failure;
        auto set = page.header("set-cookie").value_or("");
        return set.substr(0, set.find(';'));
    }

    Answer state(const mobile::MobileView& view, const std::string& cookie, std::string host = {})
    {
        return request(
            port_of(view), "/state", { { "cookie", cookie } }, host.empty() ? host_of(view) : host);
    }

    Channel live(
        const mobile::MobileView& view, const std::string& cookie, const std::string& source = "127.0.0.1")
    {
        return Channel(port_of(view), host_of(view), cookie, "http://" + host_of(view), std::nullopt, source);
    }
    std::unique_ptr<Channel> live_channel(
        const mobile::MobileView& view, const std::string& cookie, const std::string& source = "127.0.0.1")
    {
        return std::make_unique<Channel>(
            port_of(view), host_of(view), cookie, "http://" + host_of(view), std::nullopt, source);
    }
    // Two hosts of the network, each holding as many live channels as one address may.
    static std::string host_address(int i) { return i % 2 == 0 ? "127.0.0.1" : "127.0.0.4"; }
    // Every live-session permit held by an open channel.
    std::vector<std::unique_ptr<Channel>> all_live_channels(
        const mobile::MobileView& view, const std::string& cookie)
    {
        std::vector<std::unique_ptr<Channel>> channels;
        for (int i = 0; i < 4; ++i) {
            channels.push_back(live_channel(view, cookie, host_address(i)));
            EXPECT_EQ(channels.back()->status(), 101u) << i;
            EXPECT_TRUE(channels.back()->next()) << i;
        }
        return channels;
    }

    void move_to(double x)
    {
        auto locked = engine->lock();
        ASSERT_TRUE(locked);
        (*locked)->position = model::Position { x, 2.0, 3.0, 45.0, 1'000, "shot.png" };
    }
};

TEST_F(Phone, StatusStartsStoppedAndASecondStartKeepsTheServerAndItsCookie)
{
    EXPECT_EQ(service->status()->serialize(), R"({"enabled":false,"url":""})");
    EXPECT_EQ(service->switch_to(app(), engine, false)->serialize(), R"({"enabled":false,"url":""})");

    auto first = start();
    EXPECT_TRUE(first.enabled);
    EXPECT_TRUE(first.url.starts_with("http://127.0.0.1:")) << first.url;
    auto cookie = cookie_of(first);
    ASSERT_TRUE(cookie.starts_with("raid_session=")) << cookie;

    auto second = start();
    EXPECT_EQ(second.url, first.url);
    EXPECT_EQ(service->status()->url, first.url);
    EXPECT_EQ(state(second, cookie).status, 200u);
}

TEST_F(Phone, AStopRefusesTheOldPageAndANewStartRefusesTheOldCookie)
{
    auto view = start();
    auto cookie = cookie_of(view);
    ASSERT_EQ(state(view, cookie).status, 200u);
    EXPECT_EQ(service->switch_to(app(), engine, false)->serialize(), R"({"enabled":false,"url":""})");
    EXPECT_EQ(state(view, cookie).status, 0u) << "the listening socket is closed";

    auto restarted = start();
    EXPECT_EQ(state(restarted, cookie).status, 404u) << "a new start makes a new token";
    auto fresh = cookie_of(restarted);
    EXPECT_NE(fresh, cookie);
    EXPECT_EQ(state(restarted, fresh).status, 200u);
}

TEST_F(Phone, AnotherListenerOnThePortAnswersPortInUseAndTheServiceStaysStopped)
{
    tcp::acceptor other(running.app().async_runtime().executor());
    other.open(tcp::v4());
    other.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    other.listen();
    mobile::Options options = loopback();
    options.port = other.local_endpoint().port();
    mobile::MobileService taken(options);
    auto answer = taken.switch_to(app(), engine, true);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "mobile.portInUse");
    EXPECT_FALSE(taken.status()->enabled);
}

TEST_F(Phone, ClientControlSwitchingSharingOffStopsTheServerAndRefusesStartsButNotStops)
{
    auto view = start();
    auto cookie = cookie_of(view);
    auto handle = app();
    set_sharing(false, [handle] { mobile::stop_sharing(handle); });
    EXPECT_FALSE(service->status()->enabled);
    EXPECT_EQ(state(view, cookie).status, 0u);
    auto refused = service->switch_to(app(), engine, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "This feature is temporarily unavailable.");
    EXPECT_EQ(service->switch_to(app(), engine, false)->serialize(), R"({"enabled":false,"url":""})");
}

TEST_F(Phone, SharingSwitchedOffRefusesSessionRoutesAtOnceWhileThePageStillAnswers)
{
    auto view = start();
    auto cookie = cookie_of(view);
    set_sharing(false);
    EXPECT_EQ(state(view, cookie).status, 404u);
    EXPECT_EQ(request(port_of(view), "/mobile.js", { { "cookie", cookie } }, host_of(view)).status, 404u);
    EXPECT_EQ(live(view, cookie).status(), 404u);
    EXPECT_EQ(request(port_of(view), "/", {}, host_of(view)).status, 200u);
}

TEST_F(Phone, ThePageNeedsTheExactHostAndHandsOutTheCookie)
{
    auto view = start();
    const auto port = port_of(view);
    for (const std::string& host :
        { std::string("localhost:") + std::to_string(port), std::string("127.0.0.1:1"),
            std::string("127.000.0.1:") + std::to_string(port), std::string() }) {
        auto refused = request(port, "/", {}, host);
        EXPECT_EQ(refused.status, 403u) << host;
        EXPECT_FALSE(refused.header("set-cookie")) << host;
        EXPECT_TRUE(refused.body.empty());
    }
    auto page = request(port, "/", {}, host_of(view));
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, "<!doctype html><title>phone</title>");
    auto set = page.header("set-cookie").value_or("");
    EXPECT_EQ(set.size(), std::string("raid_session=; Path=/; HttpOnly; SameSite=Strict").size() + 32) << set;
    EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << set;
    // The file's headers in their order, then the cookie, then the framing.
    EXPECT_EQ(page.header_names(),
        (std::vector<std::string> { "content-type", "cache-control", "referrer-policy",
            "x-content-type-options", "content-security-policy", "set-cookie", "content-length",
            "connection" }));
}

TEST_F(Phone, TheStateNeedsHostAndCookieAndAnswersTheSnapshot)
{
    auto view = start();
    auto cookie = cookie_of(view);
    const auto port = std::to_string(port_of(view));
    auto answer = state(view, "theme=dark;  " + cookie + ";");
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(answer.header("referrer-policy"), "no-referrer");
    auto snapshot = Value::parse(answer.body);
    EXPECT_TRUE(snapshot["position"].is_null());
    EXPECT_EQ(snapshot["group"]["status"], "offline");
    EXPECT_EQ(answer.body.find(' '), std::string::npos) << "compact JSON";

    move_to(7.5);
    EXPECT_EQ(Value::parse(state(view, cookie).body)["position"]["x"], 7.5);

    std::string upper = cookie;
    std::transform(upper.begin(), upper.begin() + 12, upper.begin(), ::toupper);
    EXPECT_EQ(state(view, upper).status, 404u) << "the cookie name in capitals";
    EXPECT_EQ(state(view, cookie, "127.0.0.1:1").status, 404u) << "another port";
    EXPECT_EQ(state(view, cookie, "127.00.0.1:" + port).status, 404u) << "the address written differently";
    auto missing = request(port_of(view), "/state", {}, host_of(view));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_TRUE(missing.body.empty());
}

TEST_F(Phone, MethodsOtherThanGetAndHeadAreRefusedAndHeadSendsNoBody)
{
    auto view = start();
    auto refused = request(port_of(view), "/state", {}, host_of(view), http::verb::post);
    EXPECT_EQ(refused.status, 405u);
    EXPECT_EQ(refused.header("allow"), "GET,HEAD");
    auto head = request(port_of(view), "/", {}, host_of(view), http::verb::head);
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("content-length"), "35");
    EXPECT_TRUE(head.header("set-cookie"));
}

TEST_F(Phone, AssetsAreTheAllowListedFilesOnlyAndAMissingOneIsThePacksPage)
{
    auto view = start();
    auto cookie = cookie_of(view);
    auto get = [&](const std::string& target) {
        return request(port_of(view), target, { { "cookie", cookie } }, host_of(view));
    };
    auto script = get("/mobile.js");
    ASSERT_EQ(script.status, 200u);
    EXPECT_EQ(script.header("content-type"), "text/javascript");
    EXPECT_FALSE(script.header("content-security-policy"));
    EXPECT_EQ(get("/maps/customs.png").header("content-type"), "image/png");
    EXPECT_EQ(get("/maps%2Flevels%2Finterchange-2.png").body, "\x89PNG\r\n\x1a\nlevel");
    EXPECT_EQ(get("/maps/odd.png").header("content-type"), "text/html");
    EXPECT_EQ(get("/mobile.js?v=3").status, 200u);

    // An allow-listed image the packs lack is answered as the packs' own look-up answers it.
    auto missing = get("/maps/woods.png");
    EXPECT_EQ(missing.status, 200u);
    EXPECT_EQ(missing.header("content-type"), "text/html");
    EXPECT_EQ(missing.body, "<!doctype html>desktop");
    for (const char* refused : { "/index.html", "/state/", "/maps/../mobile.js.png", "/mobile.json", "//" })
        EXPECT_EQ(get(refused).status, 404u) << refused;
    EXPECT_EQ(get("/%FF.png").status, 400u);
    EXPECT_EQ(request(port_of(view), "/mobile.js", {}, host_of(view)).status, 404u) << "no cookie";
}

TEST_F(Phone, OversizedRequestHeadersAreRefused)
{
    auto view = start();
    auto answer
        = request(port_of(view), "/state", { { "x-filler", std::string(20'000, 'a') } }, host_of(view));
    EXPECT_EQ(answer.status, 431u) << answer.failure;
}

// A refusal ends its connection, so a host cannot keep connections by asking again and again for
// what it may not have; an answered request keeps it.
TEST_F(Phone, EveryRefusalEndsItsConnection)
{
    auto view = start();
    auto cookie = cookie_of(view);
    auto channels = all_live_channels(view, cookie);
    const Headers upgrade = { { "cookie", cookie }, { "origin", "http://" + host_of(view) },
        { "connection", "keep-alive, Upgrade" }, { "upgrade", "websocket" },
        { "sec-websocket-version", "13" }, { "sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==" } };
    struct Row {
        const char* why;
        std::string target;
        Headers headers;
        std::string host;
        unsigned status;
    };
    const std::vector<Row> rows = {
        { "an asset without the cookie", "/x", {}, host_of(view), 404 },
        { "the state without the cookie", "/state", {}, host_of(view), 404 },
        { "the page under another host", "/", {}, "192.168.1.20:" + std::to_string(port_of(view)), 403 },
        { "a fifth live channel", "/live", upgrade, host_of(view), 429 },
        { "oversized headers", "/state", { { "x-filler", std::string(20'000, 'a') } }, host_of(view), 431 },
    };
    for (const auto& row : rows) {
        KeptConnection connection(port_of(view));
        auto answer = connection.ask(row.target, row.headers, row.host);
        EXPECT_EQ(answer.status, row.status) << row.why << ": " << answer.failure;
        EXPECT_TRUE(connection.ended_within(5s)) << row.why;
    }
    KeptConnection kept(port_of(view));
    EXPECT_EQ(kept.ask("/state", { { "cookie", cookie } }, host_of(view)).status, 200u);
    EXPECT_EQ(kept.ask("/mobile.js", { { "cookie", cookie } }, host_of(view)).status, 200u) << "kept alive";
}

// One host on the network holds at most 8 connections at once, so it cannot take all 32 from the
// phone; a connection it closes is free again.
TEST_F(Phone, OneAddressHoldsAtMostEightConnections)
{
    auto view = start();
    std::vector<std::unique_ptr<KeptConnection>> held;
    for (std::size_t i = 0; i < mobile::kMaxConnectionsPerPeer; ++i) {
        held.push_back(std::make_unique<KeptConnection>(port_of(view), "127.0.0.2"));
        ASSERT_EQ(held.back()->ask("/", {}, host_of(view)).status, 200u) << i;
    }
    KeptConnection ninth(port_of(view), "127.0.0.2");
    auto refused = ninth.ask("/", {}, host_of(view));
    EXPECT_EQ(refused.status, 0u) << "the ninth connection of one address is closed unanswered";
    KeptConnection phone(port_of(view), "127.0.0.3");
    EXPECT_EQ(phone.ask("/", {}, host_of(view)).status, 200u) << "another address still gets in";

    held.front()->close();
    // The server sees the close on the connection's own strand; the place is free once it has.
    unsigned status = 0;
    for (int attempt = 0; attempt < 500 && status != 200; ++attempt) {
        KeptConnection again(port_of(view), "127.0.0.2");
        status = again.ask("/", {}, host_of(view)).status;
        if (status != 200)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 200u);
}

TEST_F(Phone, HostsHoldingTheirFullShareLeaveRoomForAnotherWhoseRequestsMustComeSooner)
{
    auto view = start();
    // Four hosts open every connection one address may and send nothing on them.
    std::vector<std::unique_ptr<KeptConnection>> held;
    for (int host = 0; host < 4; ++host) {
        for (std::size_t i = 0; i < mobile::kMaxConnectionsPerPeer; ++i)
            held.push_back(
                std::make_unique<KeptConnection>(port_of(view), "127.0.0." + std::to_string(10 + host)));
    }
    KeptConnection phone(port_of(view), "127.0.0.3");
    EXPECT_EQ(phone.ask("/", {}, host_of(view)).status, 200u) << "a fifth host still gets in";
    // The last places are not held for the whole request time.
    KeptConnection silent(port_of(view), "127.0.0.4");
    EXPECT_TRUE(silent.ended_within(mobile::kBusyRequestTimeout + 2s));
}

TEST_F(Phone, TheLiveRouteRefusesWhatIsNoHandshakeWithTheLayersTexts)
{
    auto view = start();
    auto cookie = cookie_of(view);
    const Headers handshake = { { "connection", "Upgrade" }, { "upgrade", "WebSocket" },
        { "sec-websocket-version", "13" }, { "sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==" },
        { "cookie", cookie }, { "origin", "http://" + host_of(view) } };
    auto without = [&](std::string_view name) {
        Headers headers;
        for (const auto& header : handshake)
            if (header.first != name)
                headers.push_back(header);
        return headers;
    };
    struct Row {
        Headers headers;
        unsigned status;
        const char* text;
    };
    const std::vector<Row> rows = {
        { without("connection"), 400, "Connection header did not include 'upgrade'" },
        { without("upgrade"), 400, "`Upgrade` header did not include 'websocket'" },
        { without("sec-websocket-version"), 400, "`Sec-WebSocket-Version` header did not include '13'" },
        { without("sec-websocket-key"), 400, "`Sec-WebSocket-Key` header missing" },
    };
    for (const auto& row : rows) {
        auto answer = request(port_of(view), "/live", row.headers, host_of(view));
        EXPECT_EQ(answer.status, row.status) << row.text;
        EXPECT_EQ(answer.body, row.text);
    }
    std::string http10 = "GET /live HTTP/1.0\r\nHost: " + host_of(view)
        + "\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: "
        + cookie + "\r\n\r\n";
    EXPECT_EQ(request(port_of(view), "/live", {}, "", http::verb::get, http10).status, 426u);
}

TEST_F(Phone, TheLiveChannelNeedsTheCookieAndTheServicesOwnOrigin)
{
    auto view = start();
    auto cookie = cookie_of(view);
    EXPECT_EQ(Channel(port_of(view), host_of(view), std::nullopt, "http://" + host_of(view)).status(), 404u);
    EXPECT_EQ(Channel(port_of(view), host_of(view), cookie, "https://" + host_of(view)).status(), 403u);
    EXPECT_EQ(Channel(port_of(view), host_of(view), cookie, std::nullopt).status(), 403u);
    EXPECT_EQ(Channel(port_of(view), host_of(view), cookie, "http://localhost").status(), 403u);
    auto accepted = live(view, cookie);
    ASSERT_EQ(accepted.status(), 101u) << accepted.failure();
    EXPECT_TRUE(accepted.response().count(http::field::sec_websocket_accept));
}

TEST_F(Phone, ALiveChannelSendsTheSnapshotAtOnceAndThenEachChange)
{
    auto view = start();
    auto cookie = cookie_of(view);
    auto channel = live(view, cookie);
    ASSERT_EQ(channel.status(), 101u) << channel.failure();
    auto first = channel.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, state(view, cookie).body) << "the same text as the state route";

    // What the phone sends is dropped; a ping is answered by the layer.
    EXPECT_TRUE(channel.send_text("hello"));
    EXPECT_TRUE(channel.send_binary(std::string("\x00\x01", 2)));
    EXPECT_TRUE(channel.ping());
    move_to(11.25);
    auto moved = channel.next_holding("\"x\":11.25");
    ASSERT_TRUE(moved);
    EXPECT_EQ(Value::parse(*moved)["position"]["heading"], 45.0);
    EXPECT_GE(channel.pongs(), 1);
}

TEST_F(Phone, FourChannelsAtMostAndAClosedOneFreesItsPermit)
{
    auto view = start();
    auto cookie = cookie_of(view);
    auto channels = all_live_channels(view, cookie);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(live(view, cookie, "127.0.0.5").status(), 429u) << "a host that holds none is refused too";
    channels[0]->close();
    // The server sees the close on its own strand; the permit is back as soon as it has.
    unsigned status = 0;
    for (int attempt = 0; attempt < 200 && status != 101; ++attempt) {
        Channel again = live(view, cookie);
        status = again.status();
        if (status != 101)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(status, 101u);
}

TEST_F(Phone, OneHostHoldsAtMostTwoLiveChannelsAndAPhoneStillGetsOne)
{
    auto view = start();
    auto cookie = cookie_of(view);
    // One host of the network asks for every permit there is.
    std::vector<std::unique_ptr<Channel>> held;
    for (std::size_t i = 0; i < mobile::kLivePermits; ++i) {
        auto channel = live_channel(view, cookie, "127.0.0.2");
        if (channel->status() != 101u) {
            EXPECT_EQ(channel->status(), 429u);
            break;
        }
        ASSERT_TRUE(channel->next()) << i;
        held.push_back(std::move(channel));
    }
    EXPECT_EQ(held.size(), mobile::kLivePermitsPerPeer);
    auto phone = live(view, cookie, "127.0.0.3");
    EXPECT_EQ(phone.status(), 101u) << "the phone gets a channel while that host holds its share";
    EXPECT_TRUE(phone.next());
}

TEST_F(Phone, AnOversizedMessageFromThePhoneEndsItsChannel)
{
    auto view = start();
    auto channel = live(view, cookie_of(view));
    ASSERT_TRUE(channel.next());
    EXPECT_TRUE(channel.send_text(std::string(mobile::kMaxIncomingMessage + 1, 'x')));
    EXPECT_TRUE(channel.ends_within(2'000ms));
}

// Large navigation values that change every 50 ms, so a phone that stops reading backs up.
class Feeder {
public:
    Feeder(const shell::Window& window, std::shared_ptr<mobile::MobileService> service)
        : m_thread([this, window, service] {
            for (int round = 0; m_feeding; ++round) {
                (void)mobile::set_mobile_navigation(
                    window, service, Value(std::string(512 * 1024, static_cast<char>('a' + round % 26))));
                std::this_thread::sleep_for(50ms);
            }
        })
    {
    }
    ~Feeder()
    {
        m_feeding = false;
        m_thread.join();
    }

private:
    std::atomic<bool> m_feeding = true;
    std::thread m_thread;
};

// A phone that reads all the time on a thread of its own, counting the messages.
class Reader {
public:
    explicit Reader(std::unique_ptr<Channel> channel)
        : m_channel(std::move(channel))
        , m_thread([this] {
            while (m_channel->next(10'000ms))
                ++m_messages;
            m_ended = true;
        })
    {
    }
    ~Reader() { m_thread.join(); }
    int messages() const { return m_messages; }
    bool ended() const { return m_ended; }

private:
    std::unique_ptr<Channel> m_channel;
    std::atomic<int> m_messages = 0;
    std::atomic<bool> m_ended = false;
    std::thread m_thread;
};

constexpr int kSmallBuffer = 4096;

TEST_F(Phone, APhoneThatStopsReadingLosesItsChannelWithoutHoldingUpTheOthers)
{
    auto view = start();
    auto cookie = cookie_of(view);
    Channel stalled(port_of(view), host_of(view), cookie, "http://" + host_of(view), kSmallBuffer);
    ASSERT_TRUE(stalled.next());
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(
            std::make_unique<Reader>(live_channel(view, cookie, "127.0.0." + std::to_string(5 + i))));
    for (int attempt = 0; attempt < 500 && readers[2]->messages() == 0; ++attempt)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(live(view, cookie).status(), 429u);
    {
        Feeder feeder(*app().get_window("main"), service);
        // The stalled send runs into its time limit, which ends that channel and frees its permit.
        unsigned status = 0;
        for (int attempt = 0; attempt < 100 && status != 101; ++attempt) {
            std::this_thread::sleep_for(100ms);
            status = live(view, cookie).status();
        }
        EXPECT_EQ(status, 101u);
        std::vector<int> before;
        for (auto& reader : readers)
            before.push_back(reader->messages());
        std::this_thread::sleep_for(1'000ms);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            EXPECT_FALSE(readers[i]->ended()) << i;
            EXPECT_GT(readers[i]->messages(), before[i]) << "reader " << i << " kept receiving";
        }
    }
    ASSERT_TRUE(service->switch_to(app(), engine, false));
}

// Sends without a practical time limit: only the stop can end a stalled send.
class PatientPhone : public Phone {
protected:
    PatientPhone()
        : Phone([] {
            auto options = loopback();
            options.send_timeout = 10min;
            return options;
        }())
    {
    }
};

TEST_F(PatientPhone, AStopEndsAChannelInTheMiddleOfASendAndIsNotHeldUpByIt)
{
    auto view = start();
    auto cookie = cookie_of(view);
    Channel stalled(port_of(view), host_of(view), cookie, "http://" + host_of(view), kSmallBuffer);
    ASSERT_TRUE(stalled.next());
    auto reader = std::make_unique<Reader>(live_channel(view, cookie));
    {
        Feeder feeder(*app().get_window("main"), service);
        for (int attempt = 0; attempt < 800 && reader->messages() < 16; ++attempt)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(reader->messages(), 16);
    auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(service->switch_to(app(), engine, false));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    for (int attempt = 0; attempt < 100 && !reader->ended(); ++attempt)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reader->ended());
    EXPECT_TRUE(stalled.dropped_within(1'000ms));
}

// Sends without a practical time limit, and wants every ping answered within a second.
class AnsweringPhone : public Phone {
protected:
    AnsweringPhone()
        : Phone([] {
            auto options = loopback();
            options.send_timeout = 10min;
            options.answer_timeout = 1s;
            return options;
        }())
    {
    }
};

TEST_F(AnsweringPhone, APeerThatNeverReadsIsClosedWithinTheBoundWhileAReadingPhoneStays)
{
    auto view = start();
    auto cookie = cookie_of(view);
    auto reader = std::make_unique<Reader>(live_channel(view, cookie, "127.0.0.3"));
    Channel stalled(
        port_of(view), host_of(view), cookie, "http://" + host_of(view), kSmallBuffer, "127.0.0.2");
    ASSERT_EQ(stalled.status(), 101u) << stalled.failure();
    auto opened = std::chrono::steady_clock::now();
    // Nothing changes, so no snapshot send (and no send deadline) is under way: only the answer
    // bound can end it. The flood stops once the server's answers fill both sides' buffers.
    (void)stalled.flood_pings_without_reading(300ms, 4s);
    EXPECT_TRUE(stalled.dropped_within(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 4s);
    std::this_thread::sleep_until(opened + 2500ms);
    EXPECT_FALSE(reader->ended()) << "a phone that reads answers every ping in time";
    ASSERT_TRUE(service->switch_to(app(), engine, false));
}

// Two hosts whose peers answer pings they never read, by guessing the texts, would otherwise hold
// every live channel for good.
TEST_F(AnsweringPhone, PongsMadeUpWithoutReadingThePingsHoldNoChannel)
{
    auto view = start();
    auto cookie = cookie_of(view);
    std::vector<std::unique_ptr<Channel>> forgers;
    for (int i = 0; i < 4; ++i) {
        forgers.push_back(std::make_unique<Channel>(
            port_of(view), host_of(view), cookie, "http://" + host_of(view), kSmallBuffer, host_address(i)));
        ASSERT_EQ(forgers.back()->status(), 101u) << forgers.back()->failure();
    }
    auto opened = std::chrono::steady_clock::now();
    std::size_t open = forgers.size();
    while (open > 0 && std::chrono::steady_clock::now() - opened < 5s) {
        open = 0;
        for (auto& forger : forgers)
            open += forger->forge_pongs() ? 1 : 0;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(open, 0u) << "a made-up pong keeps no channel open";
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 3s);
    auto phone = live(view, cookie, "127.0.0.3");
    EXPECT_EQ(phone.status(), 101u) << "a phone at a third address gets a channel";
    ASSERT_TRUE(service->switch_to(app(), engine, false));
}

TEST_F(Phone, StoppingClosesEveryChannelWithinASecond)
{
    auto view = start();
    auto cookie = cookie_of(view);
    std::vector<std::unique_ptr<Channel>> channels;
    for (int i = 0; i < 4; ++i) {
        channels.push_back(live_channel(view, cookie, host_address(i)));
        ASSERT_TRUE(channels.back()->next());
    }
    ASSERT_TRUE(service->switch_to(app(), engine, false));
    for (auto& channel : channels)
        EXPECT_TRUE(channel->ends_within(1'000ms));
}

// The listening socket of `port` in this process.
int listening_socket(std::uint16_t port)
{
    DIR* folder = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = folder ? ::readdir(folder) : nullptr) {
        int fd = std::atoi(entry->d_name);
        sockaddr_in address {};
        socklen_t length = sizeof(address);
        int listening = 0;
        socklen_t flag_length = sizeof(listening);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0
            && address.sin_family == AF_INET && ntohs(address.sin_port) == port
            && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening)
            found = fd;
    }
    if (folder)
        ::closedir(folder);
    return found;
}

TEST_F(Phone, AServerWhoseAcceptLoopEndsOnItsOwnIsReportedStopped)
{
    auto view = start();
    int fd = listening_socket(port_of(view));
    ASSERT_GE(fd, 0);
    // Shut down under the server, accepting fails for good and the loop ends.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    bool stopped = false;
    for (int attempt = 0; attempt < 200 && !stopped; ++attempt) {
        stopped = !service->status()->enabled;
        if (!stopped)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(stopped);
    auto again = start();
    EXPECT_TRUE(again.enabled);
}

TEST_F(Phone, AStopBySwitchingSharingOffIsNeverLostToAStartThatOverlapsIt)
{
    auto handle = app();
    // The switch-off lands at a different moment of the start in each round.
    for (int round = 0; round < 150; ++round) {
        set_sharing(true);
        std::atomic<bool> go = false;
        std::thread starter([&] {
            while (!go)
                ;
            (void)service->switch_to(handle, engine, true);
        });
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(round * 3));
        set_sharing(false, [handle] { mobile::stop_sharing(handle); });
        starter.join();
        ASSERT_FALSE(service->status()->enabled) << "round " << round;
    }
}

TEST_F(Phone, TheNavigationSurvivesAStopAndAStart)
{
    auto window = app().get_window("main");
    ASSERT_TRUE(mobile::set_mobile_navigation(*window, service, Value("to the exit")));
    auto view = start();
    auto cookie = cookie_of(view);
    EXPECT_EQ(Value::parse(state(view, cookie).body)["navigation"], "to the exit");
    (void)service->switch_to(app(), engine, false);
    view = start();
    cookie = cookie_of(view);
    EXPECT_EQ(Value::parse(state(view, cookie).body)["navigation"], "to the exit");
}

}
