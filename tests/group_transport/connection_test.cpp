#include "group_transport/group_transport.h"
#include "support/file_size_limit.h"

#include "group_server/server.h"
#include "platform/protected_file.h"
#include "support/expected.h"
#include "support/loopback_peer.h"
#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using group_server::Json;
using group_transport::Connection;
using group_transport::FirstUse;
using group_transport::Value;
using test_support::ScopedEnvironment;
using test_support::TempFolder;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Short limits keep the "no reply" cases quick; the loop is the same.
group_transport::Limits quick()
{
    group_transport::Limits limits;
    limits.reply = 600ms;
    return limits;
}

class GroupConnection : public ::testing::Test {
protected:
    TempFolder temp;
    ScopedEnvironment home { "HOME", (temp / "home").string() };
    ScopedEnvironment data { "XDG_DATA_HOME", (temp / "home/.local/share").string() };
    std::unique_ptr<group_server::Server> server = group_server::Server::start().value();
    fs::path trust = temp / "group-trust.bin";

    Connection pinned(group_transport::Limits limits = quick())
    {
        return Connection(trust, server->fingerprint(), FirstUse::refused, limits);
    }

    Result<Value> ping(Connection& connection)
    {
        return connection.request(server->address(), "ping", std::nullopt, Value::object());
    }

    std::vector<Json> ids() const
    {
        std::vector<Json> out;
        for (const auto& each : server->received())
            out.push_back(each.id);
        return out;
    }
};

}

TEST_F(GroupConnection, RequestsCountIdsPerSessionAndReconnectAfterUnavailable)
{
    auto connection = pinned();
    ASSERT_TRUE(ping(connection).has_value());
    ASSERT_TRUE(ping(connection).has_value());
    EXPECT_EQ(ids(), (std::vector<Json> { 1, 2 }));
    EXPECT_EQ(server->connections(), 1);

    server->send_raw_next("ping", group_server::frame("not json"));
    EXPECT_EQ(test_support::error_of(ping(connection)), "group.unavailable");
    EXPECT_FALSE(connection.is_open());
    ASSERT_TRUE(ping(connection).has_value());
    EXPECT_EQ(ids(), (std::vector<Json> { 1, 2, 3, 1 }));
    EXPECT_EQ(server->connections(), 2);
}

TEST_F(GroupConnection, RequestFrameIsCompactWithSortedKeys)
{
    auto connection = pinned();
    Value body = { { "b", 1 }, { "a", true } };
    ASSERT_TRUE(connection.request(server->address(), "presence", std::string("tok"), body).has_value());
    ASSERT_TRUE(connection.request(server->address(), "presence", std::nullopt, body).has_value());
    auto received = server->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].action, "presence");
    EXPECT_EQ(received[0].body, (Json { { "a", true }, { "b", 1 } }));
    EXPECT_EQ(received[0].token, "tok");
    EXPECT_TRUE(received[1].token.is_null());
}

TEST_F(GroupConnection, FailedRepliesMapToGroupKeys)
{
    struct Case {
        const char* why;
        std::optional<Json> error; // nothing: the reply has no "error" member
        std::optional<std::string> raw_reply;
        const char* expected;
        bool session_kept;
    };
    const Case cases[] = {
        { "a valid code is taken over", Json("busy"), {}, "group.busy", true },
        { "the empty code passes", Json(""), {}, "group.", true },
        { "39 characters pass", Json(std::string(39, 'a')), {}, nullptr, true },
        { "40 characters do not", Json(std::string(40, 'a')), {}, "group.unavailable", false },
        { "a hyphen is not a letter or digit", Json("rate-limited"), {}, "group.unavailable", false },
        { "a number is no code", Json(7), {}, "group.unavailable", false },
        { "no error member", {}, R"({"id":1,"ok":false})", "group.unavailable", false },
        { "ok as a string is no success", {}, R"({"id":1,"ok":"true","error":"busy"})", "group.busy", true },
    };
    for (const auto& c : cases) {
        auto connection = pinned();
        if (c.raw_reply)
            server->send_raw_next("ping", group_server::frame(*c.raw_reply));
        else
            server->fail_next("ping", *c.error);
        auto result = ping(connection);
        ASSERT_FALSE(result.has_value()) << c.why;
        std::string expected = c.expected ? c.expected : "group." + std::string(39, 'a');
        EXPECT_EQ(test_support::error_of(result), expected) << c.why;
        EXPECT_EQ(connection.is_open(), c.session_kept) << c.why;
    }
}

TEST_F(GroupConnection, RepliesWithAnotherIdAreIgnoredUntilTheDeadline)
{
    for (Json id : { Json(1.0), Json("1"), Json(2), Json(-1) }) {
        auto connection = pinned();
        server->reply_with_id_next("ping", id);
        EXPECT_EQ(test_support::error_of(ping(connection)), "group.unavailable") << id.dump();
        EXPECT_FALSE(connection.is_open());
    }
}

TEST_F(GroupConnection, SilentServerTimesOutAndDropsTheSession)
{
    auto connection = pinned();
    ASSERT_TRUE(ping(connection).has_value());
    server->set_silent(true);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::error_of(ping(connection)), "group.unavailable");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_FALSE(connection.is_open());
}

// A host at the group address that takes each connection and drops it at once (a front end with
// no back end, a port forwarder): every request is "group.unavailable", and TLS's alert into the
// reset socket raises no SIGPIPE, which would end this process (it keeps the default action).
TEST_F(GroupConnection, HostThatAcceptsAndClosesIsUnavailableAndRaisesNoSignal)
{
    for (bool read_first : { false, true }) {
        test_support::LoopbackPeer peer([&](int fd, const std::atomic<bool>&) {
            if (read_first) {
                char hello[512];
                (void)::recv(fd, hello, sizeof hello, 0);
            }
        });
        ASSERT_NE(peer.port(), 0);
        Connection connection(trust, "", FirstUse::trusted, quick());
        for (int attempt = 0; attempt < 5; ++attempt)
            EXPECT_EQ(test_support::error_of(connection.request(peer.address(), "ping", std::nullopt, {})),
                "group.unavailable");
        EXPECT_FALSE(connection.is_open());
    }
}

namespace {

// Relays between the client and the test server; once `slow` is set, the server's bytes go on to
// the client one every 10 ms.
void relay(
    int client, std::uint16_t server_port, const std::atomic<bool>& slow, const std::atomic<bool>& stopping)
{
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server_port);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        return;
    }
    std::string towards_client;
    while (!stopping) {
        pollfd both[2] = { { client, POLLIN, 0 }, { server, POLLIN, 0 } };
        if (::poll(both, 2, 10) < 0)
            break;
        char chunk[16384];
        if (both[0].revents) {
            auto got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0
                || !test_support::LoopbackPeer::send_all(server, { chunk, std::size_t(got) }, stopping))
                break;
        }
        if (both[1].revents) {
            auto got = ::recv(server, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            towards_client.append(chunk, std::size_t(got));
        }
        if (towards_client.empty())
            continue;
        std::size_t count = slow ? 1 : towards_client.size();
        if (!test_support::LoopbackPeer::send_all(
                client, std::string_view(towards_client).substr(0, count), stopping))
            break;
        towards_client.erase(0, count);
        if (slow)
            std::this_thread::sleep_for(10ms);
    }
    ::close(server);
}

}

// A server whose reply comes one byte every 10 ms: the request still ends when its reply time has
// passed, not when the trickle completes the TLS record (about 40 s here).
TEST_F(GroupConnection, TricklingReplyEndsAtTheReplyDeadline)
{
    std::atomic<bool> slow { false };
    test_support::LoopbackPeer relayed(
        [&](int fd, const std::atomic<bool>& stopping) { relay(fd, server->port(), slow, stopping); });
    auto connection = pinned();
    ASSERT_TRUE(connection.request(relayed.address(), "ping", std::nullopt, Value::object()).has_value());
    std::string filler(4'000, 'x');
    server->send_raw_next(
        "ping", group_server::frame(Json { { "id", 2 }, { "ok", true }, { "data", filler } }.dump()));
    slow = true;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        test_support::error_of(connection.request(relayed.address(), "ping", std::nullopt, Value::object())),
        "group.unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_FALSE(connection.is_open());
}

// An unpinned host that announces a 16 KB handshake record and sends it one byte every 10 ms: the
// handshake ends at its one deadline, not after the record's 160 s.
TEST_F(GroupConnection, TricklingHandshakeEndsAtTheHandshakeDeadline)
{
    test_support::LoopbackPeer peer([](int fd, const std::atomic<bool>& stopping) {
        const char header[] = { 0x16, 0x03, 0x03, 0x40, 0x00 };
        if (test_support::LoopbackPeer::send_all(fd, { header, sizeof header }, stopping))
            test_support::LoopbackPeer::trickle(fd, 0, 16'384, 10ms, stopping);
    });
    ASSERT_NE(peer.port(), 0);
    auto limits = quick();
    limits.socket = 1'000ms;
    Connection connection(trust, "", FirstUse::trusted, limits);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::error_of(connection.request(peer.address(), "ping", std::nullopt, {})),
        "group.unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(GroupConnection, FrameLengthsAtTheLimits)
{
    auto header = [](std::uint32_t length) {
        std::string out(4, '\0');
        out[0] = static_cast<char>(length >> 24);
        out[1] = static_cast<char>(length >> 16);
        out[2] = static_cast<char>(length >> 8);
        out[3] = static_cast<char>(length);
        return out;
    };
    {
        auto connection = pinned();
        server->send_raw_next("ping", header(0));
        EXPECT_EQ(test_support::error_of(ping(connection)), "group.unavailable") << "length 0";
    }
    {
        auto connection = pinned();
        server->send_raw_next("ping", header(2'000'001) + std::string(16, ' '));
        EXPECT_EQ(test_support::error_of(ping(connection)), "group.unavailable") << "length 2,000,001";
    }
    {
        // A reply of exactly 2,000,000 bytes is read once complete.
        std::string prefix = R"({"id":1,"ok":true,"data":")";
        std::string suffix = R"("})";
        std::string text = prefix + std::string(2'000'000 - prefix.size() - suffix.size(), 'x') + suffix;
        ASSERT_EQ(text.size(), 2'000'000u);
        auto connection = pinned(group_transport::Limits {});
        server->send_raw_next("ping", group_server::frame(text));
        auto result = ping(connection);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->get<std::string>().size(), 2'000'000 - prefix.size() - suffix.size());
    }
}

// Frames of the largest length filled with the tiniest values, from a real TLS session: what is read
// of each stays within the frame budget while it is read, and once the request has its answer
// nothing of the frame is held, not even the receive buffer's room.
TEST_F(GroupConnection, BombFramesCostTheirBudgetAtMostAndLeaveNothingHeld)
{
    using support::MiB;
    auto tiny_values = [](const std::string& head, const std::string& tail) {
        std::size_t size = group_transport::kMaxFramePayload;
        std::string out = head;
        out.reserve(size);
        while (out.size() + 3 + tail.size() <= size)
            out += "{},";
        out.pop_back();
        out += tail;
        out.append(size - out.size(), ' ');
        return group_server::frame(out);
    };
    const std::string reply = group_server::frame(R"({"id":1,"ok":true,"data":"fine"})");
    struct Case {
        const char* why;
        std::string bytes;
        bool answered; // else "group.unavailable" and the session dropped
        std::size_t most;
    };
    const Case cases[] = {
        { "a frame that is no object is checked and passed over", tiny_values("[", "]") + reply, true,
            8 * MiB },
        { "pushed data beyond the budget drops the session",
            tiny_values(R"({"type":"state","data":[)", "]}") + reply, false, 16 * MiB },
        { "a reply beyond the budget drops the session", tiny_values(R"({"id":1,"ok":true,"data":[)", "]}"),
            false, 16 * MiB },
    };
    for (const auto& c : cases) {
        auto connection = pinned(group_transport::Limits {});
        // Opened first, so that the server's own copy of the bytes, freed once sent, is counted
        // both ways.
        support::PeakMemory window;
        server->send_raw_next("ping", c.bytes);
        auto result = ping(connection);
        EXPECT_EQ(result.has_value(), c.answered) << c.why;
        if (result) {
            EXPECT_EQ(*result, "fine") << c.why;
        } else {
            EXPECT_EQ(result.error(), "group.unavailable") << c.why;
        }
        EXPECT_EQ(connection.is_open(), c.answered) << c.why;
        EXPECT_LE(window.peak(), c.most) << c.why;
        EXPECT_LE(window.held(), 256 * 1024u) << c.why;
    }
}

TEST_F(GroupConnection, FrameDeeperThanTheJsonLimitIsInvalid)
{
    std::string deep = R"({"id":1,"ok":true,"data":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto connection = pinned();
    server->send_raw_next("ping", group_server::frame(deep));
    EXPECT_EQ(test_support::error_of(ping(connection)), "group.unavailable");
    EXPECT_FALSE(connection.is_open());
}

TEST_F(GroupConnection, OversizedRequestIsRefusedBeforeSendingAndKeepsTheSession)
{
    auto connection = pinned();
    ASSERT_TRUE(ping(connection).has_value());
    // {"action":"presence","body":"xxx…","id":2,"token":null}
    std::string fixed = R"({"action":"presence","body":"","id":2,"token":null})";
    std::size_t room = group_transport::kMaxRequestPayload - fixed.size();
    auto send = [&](std::size_t length) {
        return connection.request(
            server->address(), "presence", std::nullopt, Value(std::string(length, 'x')));
    };
    EXPECT_EQ(test_support::error_of(send(room + 1)), "group.invalidRequest");
    EXPECT_TRUE(connection.is_open());
    EXPECT_TRUE(send(room).has_value()) << "exactly 262,144 bytes are sent";
    EXPECT_EQ(server->connections(), 1);
    EXPECT_EQ(server->received("presence").size(), 1u);
}

TEST_F(GroupConnection, AddressErrorsComeBeforeAnyConnection)
{
    auto connection = pinned();
    EXPECT_EQ(
        test_support::error_of(connection.request("not an address", "ping", std::nullopt, Value::object())),
        "group.invalidServer");
    EXPECT_EQ(test_support::error_of(connection.request("127.0.0.1", "ping", std::nullopt, Value::object())),
        "group.invalidServer");
    EXPECT_EQ(
        test_support::error_of(connection.request("127.0.0.1:1", "ping", std::nullopt, Value::object())),
        "group.unavailable")
        << "nobody listens on port 1";
    EXPECT_EQ(server->connections(), 0);
}

TEST_F(GroupConnection, BracketedIpv6LoopbackConnects)
{
    group_server::Options options;
    options.ipv6 = true;
    auto six = group_server::Server::start(options);
    if (!six)
        GTEST_SKIP() << "no IPv6 loopback here: " << six.error();
    Connection connection(trust, (*six)->fingerprint(), FirstUse::refused, quick());
    auto result = connection.request((*six)->address(), "ping", std::nullopt, Value::object());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*six)->connections(), 1);
}

TEST_F(GroupConnection, PinnedIdentity)
{
    auto other = group_server::Server::start().value();
    Connection connection(trust, server->fingerprint(), FirstUse::refused, quick());
    EXPECT_EQ(
        test_support::error_of(connection.request(other->address(), "ping", std::nullopt, Value::object())),
        "group.identityChanged")
        << "another certificate than the pin";
    EXPECT_FALSE(fs::exists(trust));

    // A stored digest that differs from the pin is replaced, never an error.
    group_transport::TrustStore store { { server->address(), std::string(64, '0') } };
    ASSERT_TRUE(platform::write_protected_file(
        trust, group_transport::kTrustStoreRole, group_transport::serialize_trust_store(store))
                    .has_value());
    ASSERT_TRUE(ping(connection).has_value());
    auto stored = group_transport::parse_trust_store(
        platform::read_protected_file(trust, group_transport::kTrustStoreRole).value());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->at(server->address()), server->fingerprint());
}

TEST_F(GroupConnection, EmptyPinRefusesOutsideFirstUseTrust)
{
    Connection connection(trust, "", FirstUse::refused, quick());
    EXPECT_EQ(test_support::error_of(ping(connection)), "group.unavailable");
    EXPECT_EQ(server->connections(), 0) << "no session is even attempted";
}

TEST_F(GroupConnection, FirstUseRemembersTheDigestAndRefusesAnother)
{
    {
        Connection connection(trust, "", FirstUse::trusted, quick());
        ASSERT_TRUE(ping(connection).has_value());
    }
    auto stored = group_transport::parse_trust_store(
        platform::read_protected_file(trust, group_transport::kTrustStoreRole).value());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, (group_transport::TrustStore { { server->address(), server->fingerprint() } }));

    // The same address now presents another certificate.
    std::uint16_t port = server->port();
    server.reset();
    group_server::Options options;
    options.port = port;
    server = group_server::Server::start(options).value();
    Connection again(trust, "", FirstUse::trusted, quick());
    EXPECT_EQ(test_support::error_of(ping(again)), "group.identityChanged");
}

TEST_F(GroupConnection, UnwritableTrustStoreFailsEveryNewSession)
{
    // A full disk: the trust store cannot be written.
    auto connection = pinned();
    test_support::FileSizeLimit full(0);
    ASSERT_TRUE(full.set());
    EXPECT_EQ(test_support::error_of(ping(connection)), "group.saveSession");
    EXPECT_EQ(test_support::error_of(ping(connection)), "group.saveSession");
    EXPECT_FALSE(connection.is_open());
}

TEST_F(GroupConnection, PushesBeforeTheReplyAreKeptUntilASuccess)
{
    auto owner = pinned();
    auto created = owner.request(server->address(), "create", std::nullopt, Value { { "name", "Owner" } });
    ASSERT_TRUE(created.has_value()) << created.error();
    std::string owner_token = (*created)["token"];
    auto guest = pinned();
    auto joined = guest.request(server->address(), "join", std::nullopt,
        Value { { "name", "Guest" }, { "code", (*created)["code"] } });
    ASSERT_TRUE(joined.has_value()) << joined.error();
    std::string guest_token = (*joined)["token"];

    auto wait_for_push = [&] { std::this_thread::sleep_for(100ms); };

    // A push, then a successful reply: nothing stays for the worker.
    server->push_to(owner_token);
    wait_for_push();
    ASSERT_TRUE(owner.request(server->address(), "ping", std::nullopt, Value::object()).has_value());
    EXPECT_FALSE(owner.take_pushed_state(0).has_value());

    // A push, then a failed reply with a server code: the push stays.
    server->push_to(owner_token);
    wait_for_push();
    server->fail_next("ping", "busy");
    EXPECT_EQ(test_support::error_of(owner.request(server->address(), "ping", std::nullopt, Value::object())),
        "group.busy");
    auto kept = owner.take_pushed_state(0);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)["selfId"], (*created)["selfId"]);
    EXPECT_FALSE(owner.take_pushed_state(0).has_value()) << "taken once";

    // The guest's pin arrives at the owner as a push; two pushes in one poll leave the later one.
    Value pin = { { "id", "p1" }, { "name", "Pin" }, { "mapId", "customs" }, { "x", 1.0 }, { "z", 2.0 },
        { "floor", nullptr } };
    ASSERT_TRUE(guest
                    .request(server->address(), "action", guest_token,
                        Value { { "action", "upsertPin" }, { "pin", pin } })
                    .has_value());
    ASSERT_TRUE(guest
                    .request(server->address(), "action", guest_token,
                        Value { { "action", "chat" }, { "text", "hi" } })
                    .has_value());
    std::this_thread::sleep_for(200ms);
    auto pushed = owner.take_pushed_state();
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ((*pushed)["pins"][0]["id"], "p1");
    EXPECT_EQ((*pushed)["chat"][0]["text"], "hi");
}

TEST_F(GroupConnection, ServerGoneClosesThePollAndTheNextRequestReconnects)
{
    auto connection = pinned();
    ASSERT_TRUE(ping(connection).has_value());
    server->kill();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(connection.take_pushed_state().has_value());
    EXPECT_FALSE(connection.is_open());
    EXPECT_EQ(test_support::error_of(ping(connection)), "group.unavailable");
    ASSERT_TRUE(server->resume().has_value());
    ASSERT_TRUE(ping(connection).has_value());
}

namespace {

// A resolver that stalls on one port until released, as the system's does when its name server
// never answers, and resolves every other name as the system does.
struct StallingResolver {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int entered = 0;
    };
    std::string stalled_port;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    group_transport::Resolver resolver() const
    {
        return [gate = gate, stalled = stalled_port](const std::string& host, const std::string& port) {
            if (port != stalled)
                return group_transport::system_resolver(host, port);
            std::unique_lock hold(gate->mutex);
            ++gate->entered;
            gate->changed.notify_all();
            gate->changed.wait(hold, [&] { return gate->released; });
            return std::vector<group_transport::Address> {};
        };
    }

    bool wait_entered(int count) const
    {
        std::unique_lock hold(gate->mutex);
        return gate->changed.wait_for(hold, 10s, [&] { return gate->entered >= count; });
    }

    int entered() const
    {
        std::lock_guard hold(gate->mutex);
        return gate->entered;
    }

    void release() const
    {
        std::lock_guard hold(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    }
};

// Releases the resolver when the test ends however it ends.
struct ReleaseAtEnd {
    const StallingResolver& resolver;
    ~ReleaseAtEnd() { resolver.release(); }
};

// Whether `answer` comes within a wait far longer than it needs; the resolver is released when it
// does not, so that the threads waiting on it can be joined.
template <class T> bool answers(std::future<T>& answer, const StallingResolver& resolver)
{
    if (answer.wait_for(10s) == std::future_status::ready)
        return true;
    resolver.release();
    return false;
}

}

TEST_F(GroupConnection, StalledNameResolutionHoldsNoLock)
{
    StallingResolver stalling { "9" };
    const std::string stalled_server = "127.0.0.1:9";
    group_transport::Limits limits = quick();
    // Longer than the whole test waits for the other calls: they must answer while it is stuck.
    limits.connect = 60s;
    Connection connection(trust, server->fingerprint(), FirstUse::refused, limits, stalling.resolver());
    ASSERT_TRUE(ping(connection).has_value());

    auto stuck = std::async(std::launch::async,
        [&] { return connection.request(stalled_server, "ping", std::nullopt, Value::object()); });
    ReleaseAtEnd release { stalling };
    ASSERT_TRUE(stalling.wait_entered(1));

    auto others = std::async(std::launch::async, [&] {
        bool open = connection.is_open();
        bool pushed = connection.take_pushed_state().has_value();
        return open && !pushed && ping(connection).has_value();
    });
    ASSERT_TRUE(answers(others, stalling))
        << "the poll, is_open and a request on the open session wait for the resolver";
    EXPECT_TRUE(others.get());
    EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "still resolving";
    stalling.release();
    ASSERT_TRUE(answers(stuck, stalling));
    EXPECT_EQ(test_support::error_of(stuck.get()), "group.unavailable");
    EXPECT_TRUE(connection.is_open()) << "the session to the other server stays";
}

TEST_F(GroupConnection, ResolverThatNeverAnswersEndsEachRequestAtItsDeadlineOnOneThread)
{
    StallingResolver stalling { "9" };
    group_transport::Limits limits = quick();
    limits.connect = 300ms;
    Connection connection(trust, server->fingerprint(), FirstUse::refused, limits, stalling.resolver());
    ReleaseAtEnd release { stalling };
    struct Case {
        const char* why;
        std::string server;
        bool waits; // for the connect limit, else answered at once
    };
    const Case cases[] = {
        { "the first request waits for the resolver until its deadline", "127.0.0.1:9", true },
        { "the next waits for the same run again", "127.0.0.1:9", true },
        { "another name is not looked up while one run is stuck", "localhost:9", false },
    };
    for (const auto& c : cases) {
        auto asked = std::async(std::launch::async,
            [&] { return connection.request(c.server, "ping", std::nullopt, Value::object()); });
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(answers(asked, stalling)) << c.why << ": no deadline";
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(test_support::error_of(asked.get()), "group.unavailable") << c.why;
        if (c.waits) {
            EXPECT_GE(took, 250ms) << c.why;
        }
        EXPECT_EQ(stalling.entered(), 1) << c.why << ": one resolver thread at most";
    }
}
