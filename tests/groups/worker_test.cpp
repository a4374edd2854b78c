#include "groups/worker.h"
#include "support/file_size_limit.h"

#include "client_control/policy.h"
#include "engine/map_catalog.h"
#include "engine/start.h"
#include "group_server/server.h"
#include "groups/smoke_test.h"
#include "groups/start.h"
#include "platform/fake_desktop.h"
#include "platform/protected_file.h"
#include "support/expected.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/wait.h>
#include <thread>

using group_server::Json;
using groups::Value;
using test_support::read_file;
using test_support::ScopedEnvironment;
using test_support::TempFolder;
using test_support::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

engine::Shared make_engine(const model::Settings& settings)
{
    static const auto maps = engine::load_map_catalog().value();
    platform::FakeDesktop desktop;
    return engine::share(engine::make_engine(settings, maps, desktop));
}

void set_squad(bool on)
{
    static std::uint64_t revision = 2'000'000;
    client_control::Policy policy;
    policy.revision = ++revision;
    if (!on)
        policy.features["squad"] = false;
    client_control::apply(client_control::Host {}, std::nullopt, policy);
}

struct Start {
    std::optional<groups::Credentials> session;
    Value initial = nullptr;
    bool self_test = false;
    std::optional<std::string> server; // the configured address; the test server's by default
    std::optional<std::string> pin;
};

// One group worker on its own thread, against a test server, with the announced states recorded.
class GroupWorker : public ::testing::Test {
protected:
    TempFolder temp;
    ScopedEnvironment home { "HOME", (temp / "home").string() };
    ScopedEnvironment data { "XDG_DATA_HOME", (temp / "home/.local/share").string() };
    std::unique_ptr<group_server::Server> server;
    model::Settings settings = model::Settings::make_default();
    engine::Shared engine;
    std::shared_ptr<groups::Groups> groups;
    fs::path session_file = temp / "app/group-session.bin";
    std::thread thread;
    bool ended = false;

    mutable std::mutex mutex;
    std::vector<Value> announced;

    void SetUp() override { set_squad(true); }

    void TearDown() override { stop(); }

    group_server::Options server_options;

    void start_server()
    {
        if (!server)
            server = group_server::Server::start(server_options).value();
    }

    void start() { start(Start {}); }

    void start(Start how)
    {
        start_server();
        engine = make_engine(settings);
        auto [sender, receiver] = groups::request_channel();
        std::string address = how.server ? *how.server : server->address();
        Value initial = how.initial.is_null() ? groups::offline_state(address, "") : how.initial;
        groups = std::make_shared<groups::Groups>(initial, sender, [this](const Value& state) {
            std::lock_guard lock(mutex);
            announced.push_back(state);
        });
        groups::WorkerInputs inputs { std::move(receiver), session_file, address, how.session, groups, engine,
            how.self_test, how.pin ? *how.pin : server->fingerprint(), "0.10.128", temp / "app", {} };
        thread = std::thread([inputs = std::move(inputs), this]() mutable {
            groups::worker(std::move(inputs));
            ended = true;
        });
    }

    void stop()
    {
        if (!thread.joinable())
            return;
        (void)groups->request("presence-close", Value::object());
        thread.join();
    }

    Result<Value> request(const std::string& action, Value payload = Value::object())
    {
        return groups->request(action, std::move(payload));
    }

    // Waits until the group state satisfies `check`.
    bool wait_for_state(const std::function<bool(const Value&)>& check, std::chrono::milliseconds limit = 10s)
    {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (check(groups->state()))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::vector<Value> announcements() const
    {
        std::lock_guard lock(mutex);
        return announced;
    }

    std::optional<groups::Credentials> stored_session() const
    {
        auto bytes = platform::read_protected_file(session_file, groups::kSessionRole);
        if (!bytes)
            return std::nullopt;
        auto session = groups::read_session(*bytes);
        if (!session)
            return std::nullopt;
        return *session;
    }

    static bool status_is(const Value& state, const char* status)
    {
        return state.value("status", "") == status;
    }
};

}

TEST_F(GroupWorker, WithoutARoomItAnnouncesPresenceAndChecksTheConnection)
{
    start();
    ASSERT_TRUE(server->wait_for([](const auto& r) { return r.size() >= 2; }));
    ASSERT_TRUE(wait_for_state([](const Value& s) { return s.value("connected", Value()) == true; }));
    auto presence = server->received("presence");
    ASSERT_EQ(presence.size(), 1u);
    std::string id = read_file(temp / "app/installation-id.txt").value();
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(presence[0].body["installationId"], id);
    EXPECT_EQ(presence[0].body["version"], "0.10.128");
    EXPECT_EQ(presence[0].body["sessionId"].get<std::string>().size(), 36u);
    EXPECT_NE(presence[0].body["sessionId"], id);
    EXPECT_TRUE(presence[0].token.is_null());
    EXPECT_EQ(server->received("ping")[0].body, Json::object());

    auto diagnostics = Json::parse(read_file(temp / "app/diagnostics/group-connection.json").value());
    EXPECT_EQ(diagnostics["connected"], true);
    EXPECT_TRUE(diagnostics["error"].is_null());
    EXPECT_EQ(diagnostics["server"], server->address());
    EXPECT_TRUE(diagnostics["at"].is_number_unsigned());

    // The next check comes about 5 s after a good one; nothing new is announced for the same result.
    auto count = announcements().size();
    ASSERT_TRUE(server->wait_for(
        [](const auto& r) {
            int pings = 0;
            for (const auto& each : r)
                pings += each.action == "ping";
            return pings >= 2;
        },
        8s));
    auto pings = server->received("ping");
    EXPECT_GE(pings[1].at - pings[0].at, 4900ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(announcements().size(), count);

    auto closed = request("presence-close");
    ASSERT_TRUE(closed.has_value()) << closed.error();
    thread.join();
    EXPECT_TRUE(ended);
    auto last = server->received("presence").back();
    EXPECT_EQ(last.body["closed"], true);
    EXPECT_EQ(last.body["sessionId"], presence[0].body["sessionId"]);
    EXPECT_EQ(test_support::error_of(request("leave")), "group.busy") << "the worker has ended";
}

TEST_F(GroupWorker, InstallationIdFile)
{
    fs::path file = temp / "app/installation-id.txt";
    write_file(file, " 0F8FAD5BD9CB469FA16570867728950E\n");
    start();
    ASSERT_TRUE(server->wait_for([](const auto& r) { return !r.empty(); }));
    stop();
    EXPECT_EQ(read_file(file), "0f8fad5b-d9cb-469f-a165-70867728950e")
        << "rewritten in the hyphenated lower-case form";
    EXPECT_EQ(server->received("presence")[0].body["installationId"], "0f8fad5b-d9cb-469f-a165-70867728950e");
}

// A folder where the installation id goes is moved aside with what it holds; the id is stored
// and presence is sent. (An id that cannot be stored at all means no presence: the worker checks
// what it reads back.)
TEST_F(GroupWorker, AFolderWhereTheInstallationIdGoesIsMovedAsideAndPresenceIsSent)
{
    fs::create_directories(temp / "app/installation-id.txt/occupied");
    start();
    ASSERT_TRUE(server->wait_for([](const auto& r) { return !r.empty(); }));
    (void)request("presence-close");
    thread.join();
    EXPECT_TRUE(fs::is_regular_file(temp / "app/installation-id.txt"));
    EXPECT_FALSE(server->received("presence").empty());
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(temp / "app"))
        kept = kept || fs::exists(entry.path() / "occupied");
    EXPECT_TRUE(kept);
}

TEST_F(GroupWorker, IdentityChangedShowsAsAConnectionError)
{
    start({ .pin = std::string(64, 'a') });
    ASSERT_TRUE(
        wait_for_state([](const Value& s) { return s.value("error", Value()) == "group.identityChanged"; }));
    EXPECT_EQ(groups->state()["connected"], false);
    EXPECT_EQ(server->received().size(), 0u) << "nothing is sent to a server that is not the pinned one";
    auto diagnostics = Json::parse(read_file(temp / "app/diagnostics/group-connection.json").value());
    EXPECT_EQ(diagnostics["error"], "group.identityChanged");
}

TEST_F(GroupWorker, EmptyPinConnectsNowhereOutsideTheSelfTest)
{
    start({ .pin = std::string() });
    ASSERT_TRUE(
        wait_for_state([](const Value& s) { return s.value("error", Value()) == "group.unavailable"; }));
    EXPECT_EQ(server->connections(), 0);
}

TEST_F(GroupWorker, EmptyAddressSendsNothing)
{
    start({ .server = std::string() });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(request("presence-close"), (Value { { "ok", true } }));
    thread.join();
    EXPECT_EQ(server->connections(), 0);
    EXPECT_EQ(groups->state()["connected"], false);
}

TEST_F(GroupWorker, CreateSeedsTheRoomAndSyncsAtOnce)
{
    settings.mapId = "woods";
    settings.pins = { model::UserPin { "own", "woods", "Own", 10, 20 },
        model::UserPin { "quest-pin:q", "woods", "Q", 1, 1 } };
    settings.navigationMode = "pin";
    settings.selectedPin = "own";
    start();
    auto created = request("create", Value { { "name", "  Ann  " }, { "extra", 1 } });
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ((*created)["status"], "online");
    EXPECT_EQ((*created)["connected"], true);
    EXPECT_EQ((*created)["displayName"], "Ann") << "trimmed";
    EXPECT_EQ((*created)["serverUrl"], server->address());
    EXPECT_FALSE(created->contains("token"));
    EXPECT_EQ((*created)["pins"].size(), 1u);
    EXPECT_EQ((*created)["target"], (Json { { "kind", "pin" }, { "id", "own" }, { "mapId", "woods" } }));

    auto sent = server->received("create").at(0);
    EXPECT_EQ(sent.body["name"], "  Ann  ") << "the server gets the name as given";
    EXPECT_EQ(sent.body["extra"], 1);
    EXPECT_TRUE(sent.token.is_null());
    std::string client_token = sent.body["clientToken"];
    EXPECT_TRUE(std::regex_match(client_token, std::regex("[0-9a-f]{64}")));
    ASSERT_EQ(sent.body["seedPins"].size(), 1u);
    EXPECT_EQ(sent.body["seedPins"][0]["id"], "own");

    auto stored = stored_session();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->token, client_token);
    EXPECT_EQ(stored->name, "Ann");
    EXPECT_FALSE(stored->pending.has_value()) << "the answer was not pending";

    ASSERT_TRUE(server->wait_for(
        [](const auto& r) {
            return std::any_of(r.begin(), r.end(), [](const auto& each) { return each.action == "sync"; });
        },
        10s));
    auto sync = server->received("sync").at(0);
    EXPECT_EQ(sync.token, client_token);
    EXPECT_EQ(sync.body["mapId"], "woods");
    EXPECT_EQ(sync.body["chatProtocol"], 1);
    EXPECT_EQ(sync.body["clientVersion"], "0.10.128");
    EXPECT_TRUE(sync.body["position"].is_null()) << "tracking is not running";
    EXPECT_EQ(sync.body["positionPaused"], false);
    EXPECT_LT(sync.at - sent.at, 300ms);

    for (const auto& state : announcements())
        EXPECT_FALSE(state.contains("token")) << state.dump();

    EXPECT_EQ(test_support::error_of(request("join", Value { { "code", "X" } })), "group.alreadyJoined");
    EXPECT_EQ(test_support::error_of(request("create")), "group.alreadyJoined");
    EXPECT_EQ(test_support::error_of(request("disconnect")), "group.invalidRequest");

    // Syncs follow every 500 ms.
    ASSERT_TRUE(server->wait_for(
        [](const auto& r) {
            return std::count_if(r.begin(), r.end(), [](const auto& each) { return each.action == "sync"; })
                >= 3;
        },
        10s));
    auto syncs = server->received("sync");
    EXPECT_GE(syncs[2].at - syncs[1].at, 450ms);
    EXPECT_LT(syncs[2].at - syncs[1].at, 900ms);

    auto left = request("leave");
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, groups::offline_state(server->address(), ""));
    EXPECT_FALSE(fs::exists(session_file));
    EXPECT_EQ(server->received("leave").at(0).token, client_token);
    EXPECT_EQ(test_support::error_of(request("action", Value { { "action", "chat" }, { "text", "x" } })),
        "group.notJoined");
}

TEST_F(GroupWorker, SyncCarriesThePositionWhileTracking)
{
    start();
    {
        auto locked = engine->lock();
        (*locked)->running = true;
        (*locked)->capture_paused = true;
        (*locked)->position = model::Position { 1.5, 2.0, -3.0, std::nullopt, 1234, "x.png" };
        (*locked)->settings.gameMode = "pve";
        (*locked)->settings.quests.shared = { "pve:q1", "regular:q2", "pve:q3", "pveq4" };
    }
    ASSERT_TRUE(request("create", Value { { "name", "Ann" } }).has_value());
    ASSERT_TRUE(server->wait_for(
        [](const auto& r) {
            return std::any_of(r.begin(), r.end(), [](const auto& each) { return each.action == "sync"; });
        },
        10s));
    auto body = server->received("sync").at(0).body;
    EXPECT_EQ(body["position"],
        (Json { { "heading", nullptr }, { "observedAt", 1234 }, { "x", 1.5 }, { "y", 2.0 }, { "z", -3.0 } }));
    EXPECT_EQ(body["positionPaused"], true);
    EXPECT_EQ(body["mode"], "pve");
    EXPECT_EQ(body["quests"]["shared"], (Json { "q1", "q3" }));
}

TEST_F(GroupWorker, JoinFailures)
{
    start();
    // Not retryable: the answer is the error and the session file is gone.
    auto missing = request("join", Value { { "name", "Bo" }, { "code", "NOPE" } });
    EXPECT_EQ(test_support::error_of(missing), "group.roomNotFound");
    EXPECT_FALSE(fs::exists(session_file));
    EXPECT_EQ(test_support::error_of(request("action", Value::object())), "group.notJoined");

    // Not a loopback server in the normal mode: only the configured one is used.
    EXPECT_EQ(test_support::error_of(request("join", Value::array())), "group.invalidRequest");

    // Retryable: "reconnecting", then the same join with the same client token 2 s later.
    auto owner = group_transport::Connection(temp / "owner-trust.bin", server->fingerprint());
    auto room
        = owner.request(server->address(), "create", std::nullopt, Value { { "name", "Owner" } }).value();
    server->fail_next("join", "rateLimited");
    auto retried = request("join", Value { { "name", "Bo" }, { "code", room["code"] } });
    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ((*retried)["status"], "reconnecting");
    EXPECT_EQ((*retried)["displayName"], "Bo");
    ASSERT_TRUE(stored_session() && stored_session()->pending) << "the pending join survives a restart";
    ASSERT_TRUE(wait_for_state([](const Value& s) { return status_is(s, "online"); }, 5s));
    auto joins = server->received("join");
    ASSERT_EQ(joins.size(), 3u);
    EXPECT_EQ(joins[1].body["clientToken"], joins[2].body["clientToken"]);
    EXPECT_GE(joins[2].at - joins[1].at, 1900ms);
    EXPECT_FALSE(stored_session()->pending.has_value()) << "the file is rewritten without pending";
    EXPECT_EQ(groups->state()["members"].size(), 2u);
}

TEST_F(GroupWorker, PendingJoinIsResentUntilTheOwnerAccepts)
{
    server_options.approve_joins = true;
    start();
    auto owner = group_transport::Connection(temp / "owner-trust.bin", server->fingerprint());
    auto room
        = owner.request(server->address(), "create", std::nullopt, Value { { "name", "Owner" } }).value();
    auto joined = request("join", Value { { "name", "Bo" }, { "code", room["code"] } });
    ASSERT_TRUE(joined.has_value()) << joined.error();
    EXPECT_EQ((*joined)["status"], "pending");
    EXPECT_EQ((*joined)["connected"], false);
    ASSERT_TRUE(stored_session()->pending.has_value());

    auto owner_view = server->room(room["code"]);
    ASSERT_EQ(owner_view["pendingRequests"].size(), 1u);
    std::string token = room["token"];
    ASSERT_TRUE(
        owner
            .request(server->address(), "action", token,
                Value { { "action", "accept" }, { "requestId", owner_view["pendingRequests"][0]["id"] } })
            .has_value());
    // The owner's acceptance reaches the member as a push at once; the join itself goes again
    // 5 s after the first one and its answer ends the pending state.
    ASSERT_TRUE(wait_for_state([](const Value& s) { return status_is(s, "online"); }, 10s));
    ASSERT_TRUE(server->wait_for(
        [](const auto& r) {
            return std::count_if(r.begin(), r.end(), [](const auto& each) { return each.action == "join"; })
                >= 2;
        },
        7s));
    auto joins = server->received("join");
    EXPECT_GE(joins[1].at - joins[0].at, 4900ms) << "a pending join is sent again every 5 s";
    EXPECT_EQ(joins[1].body, joins[0].body) << "the same payload and client token";
    // The answer is stored once the worker has read it, which a loaded machine can hold back.
    for (int attempt = 0; attempt < 1000 && stored_session()->pending.has_value(); ++attempt)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(stored_session()->pending.has_value());
}

TEST_F(GroupWorker, PushedStatesOfOtherMembersArePublished)
{
    start();
    auto created = request("create", Value { { "name", "Ann" } });
    ASSERT_TRUE(created.has_value());
    auto guest = group_transport::Connection(temp / "guest-trust.bin", server->fingerprint());
    auto joined = guest
                      .request(server->address(), "join", std::nullopt,
                          Value { { "name", "Bo" }, { "code", (*created)["code"] } })
                      .value();
    ASSERT_TRUE(guest
                    .request(server->address(), "action", joined["token"].get<std::string>(),
                        Value { { "action", "chat" }, { "text", "hello" } })
                    .has_value());
    ASSERT_TRUE(
        wait_for_state([](const Value& s) { return s.contains("chat") && s["chat"].size() == 1; }, 10s));
    EXPECT_EQ(groups->state()["chat"][0]["name"], "Bo");
    EXPECT_FALSE(groups->state().contains("token"));
}

TEST_F(GroupWorker, ExpiredSessionEndsTheRoom)
{
    groups::Credentials session { "", std::string(64, 'e'), "Ann", std::nullopt };
    start_server();
    session.url = server->address();
    ASSERT_TRUE(platform::write_protected_file(
        session_file, groups::kSessionRole, groups::write_session(session).value())
                    .has_value());
    Value initial = groups::offline_state(session.url, "Ann");
    initial["status"] = "reconnecting";
    initial["roomId"] = "room-old";
    start({ .session = session, .initial = initial });
    ASSERT_TRUE(wait_for_state([](const Value& s) { return status_is(s, "expired"); }));
    auto state = groups->state();
    EXPECT_EQ(state["error"], "group.sessionExpired");
    EXPECT_EQ(state["roomId"], "room-old") << "kept";
    EXPECT_FALSE(fs::exists(session_file));
    // Connection checks resume.
    ASSERT_TRUE(server->wait_for([](const auto& r) {
        return std::any_of(r.begin(), r.end(), [](const auto& each) { return each.action == "ping"; });
    }));
}

TEST_F(GroupWorker, ServerRestartIsRejoinedWithBackOff)
{
    start();
    ASSERT_TRUE(request("create", Value { { "name", "Ann" } }).has_value());
    ASSERT_TRUE(server->wait_for(
        [](const auto& r) {
            return std::any_of(r.begin(), r.end(), [](const auto& each) { return each.action == "sync"; });
        },
        10s));
    server->kill();
    auto killed_at = Clock::now();
    ASSERT_TRUE(wait_for_state([](const Value& s) { return status_is(s, "reconnecting"); }, 10s));
    EXPECT_EQ(groups->state()["error"], "group.unavailable");
    EXPECT_EQ(groups->state()["connected"], false);
    // Failed syncs wait 2, then 4 s: the server is back after the second failure.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(server->resume().has_value());
    auto resumed_at = Clock::now();
    ASSERT_TRUE(wait_for_state([](const Value& s) { return status_is(s, "online"); }, 6s));
    auto back = Clock::now();
    EXPECT_GE(back - killed_at, 5900ms) << "the third attempt comes 2 + 4 s after the first failure";
    EXPECT_LT(back - resumed_at, 4500ms);
}

TEST_F(GroupWorker, SquadSwitchedOffStopsSyncButAnswersRequests)
{
    start();
    ASSERT_TRUE(request("create", Value { { "name", "Ann" } }).has_value());
    set_squad(false);
    std::this_thread::sleep_for(200ms);
    auto before = server->received("sync").size();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(server->received("sync").size(), before) << "no sync while the feature is off";
    EXPECT_EQ(test_support::error_of(request("disconnect")), "group.invalidRequest");
    set_squad(true);
    ASSERT_TRUE(server->wait_for(
        [before](const auto& r) {
            return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [](const auto& each) {
                return each.action == "sync";
            })) > before;
        },
        10s));
}

TEST_F(GroupWorker, SelfTestRoundTrip)
{
    start({ .self_test = true, .server = std::string() });
    auto result = groups::smoke_test(*groups, engine, server->address());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(status_is(groups->state(), "offline"));
    EXPECT_TRUE(server->received("presence").empty()) << "no presence in the self-test";
    // Both clients' trust stores and the installation id are the self-test's own, in its private
    // folder, never the user's.
    auto folder = groups::self_test_file("peer-trust.bin").parent_path();
    EXPECT_TRUE(folder.filename().string().starts_with("tollenbrook-group-check-")) << folder;
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* name : { "peer-trust.bin", "group-trust.bin", "installation-id.txt" })
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    for (const auto& entry : fs::directory_iterator(temp / "app"))
        ADD_FAILURE() << "the self-test wrote " << entry.path() << " beside the user's session";
}

// Where the self-test's own folder cannot be made, its files are named where nothing can be read or
// written, never under a fixed name in the shared folder that another user could have made first.
TEST(GroupSelfTestFolder, AFolderThatCannotBeMadeLeavesNoFileInTheSharedFolder)
{
    TempFolder temp;
    auto shared = temp / "shared";
    fs::create_directories(shared / "tollenbrook-group-check-unavailable");
    write_file(shared / "tollenbrook-group-check-unavailable" / "peer-trust.bin", "planted");
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(shared,
        fs::perms::all & ~(fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write));
    // A fresh process, so that its folder is made now; as root it takes another user's rights,
    // since root may write in a folder that forbids it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        ::setenv("TMPDIR", shared.c_str(), 1);
        auto file = groups::self_test_file("peer-trust.bin");
        bool in_shared = file.string().starts_with(shared.string());
        std::ifstream planted(file);
        ::_exit(in_shared ? 1 : planted.is_open() ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file is named in the shared folder; 2: it can be read; "
                                         "3: no other user's rights";
    fs::permissions(shared, fs::perms::owner_all);
}

TEST_F(GroupWorker, SelfTestServerMustBeLoopback)
{
    start({ .self_test = true, .server = std::string() });
    EXPECT_EQ(test_support::error_of(
                  request("create", Value { { "name", "A" }, { "serverUrl", "group.example:443" } })),
        "group.invalidServer");
    EXPECT_EQ(test_support::error_of(request("create", Value { { "name", "A" }, { "serverUrl", 5 } })),
        "group.invalidServer");
    EXPECT_EQ(server->connections(), 0);
}

TEST_F(GroupWorker, AnswerRefusedByTheStateCheckKeepsThePendingJoin)
{
    start();
    // The server lists the member under this name, which is longer than a member name may be.
    auto created = request("create", Value { { "name", std::string(30, 'n') } });
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ((*created)["status"], "reconnecting");
    auto stored = stored_session();
    ASSERT_TRUE(stored.has_value()) << "the session file and the worker agree: the create is still under way";
    ASSERT_TRUE(stored->pending.has_value());
    EXPECT_EQ(stored->pending->action, "create");
    EXPECT_EQ(test_support::error_of(request("join", Value { { "code", "X" } })), "group.alreadyJoined")
        << "the worker holds it too";
}
