// Two programs in one room of the test group server, each driven through its own console: what one
// of them does reaches the other, a chat message from the other player becomes a desktop
// notification on a private session bus, and no page is ever shown a membership token.

#include "group_server/server.h"
#include "notifications/fake_notification_server.h"
#include "program_fixture.h"
#include "support/loopback_peer.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace {

using main_test::Child;
using main_test::Installation;
using nlohmann::json;

// One player: a program of its own with a screenshot folder, joined to the bus and the test server.
struct Player {
    Installation installation;
    std::filesystem::path shots = installation.temp / "shots";
    std::unique_ptr<Child> child;

    Player(const std::string& server, const std::string& bus)
    {
        installation.write_packs();
        std::filesystem::create_directories(shots);
        installation.extra = { "TOLLENBROOK_TEST_GROUP_SERVER=" + server, "DBUS_SESSION_BUS_ADDRESS=" + bus };
        child = std::make_unique<Child>(installation, std::vector<std::string> {});
    }

    json request(const std::string& action, const json& payload)
    {
        return child->invoke(
            "main", "group_request", json { { "action", action }, { "payload", payload } }.dump());
    }

    // The next group state the program announces for which `check` holds, or null.
    json state_where(const std::function<bool(const json&)>& check)
    {
        return child->wait_for_event("main", "group-state", check);
    }
};

// Where the member called `name` is, as the state shows it; empty when it shows no position.
json position_of(const json& state, const std::string& name)
{
    for (const auto& member : state.value("members", json::array())) {
        if (member.is_object() && member.value("name", "") == name && member.contains("position")
            && member["position"].is_object())
            return member["position"];
    }
    return json::object();
}

bool has_chat(const json& state, const std::string& text)
{
    for (const auto& message : state.value("chat", json::array())) {
        if (message.value("text", "") == text)
            return true;
    }
    return false;
}

// A host at the group address that takes each connection and drops it at once (a front end with
// no back end, a captive portal): the program, started as a shell starts it, keeps running through
// its start-up checks and the ones after, and its console answers.
TEST(GroupPrograms, AGroupAddressThatAcceptsAndClosesLeavesTheProgramRunning)
{
    test_support::LoopbackPeer peer([](int, const std::atomic<bool>&) {});
    ASSERT_NE(peer.port(), 0);
    Installation installation;
    installation.write_packs();
    installation.extra = { "TOLLENBROOK_TEST_GROUP_SERVER=" + peer.address() };
    Child child(installation, {});
    // The first checks run at start, the next 3 s later: wait for three connections at most a
    // minute, or for the program to end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (peer.accepted() < 3 && std::chrono::steady_clock::now() < deadline) {
        auto ended = child.wait_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(ended.has_value())
            << "the program ended with status " << *ended << ": " << child.errors();
    }
    ASSERT_GE(peer.accepted(), 3) << child.errors();
    auto state = child.invoke("main", "get_group_state", "{}");
    EXPECT_TRUE(state.contains("ok")) << state.dump() << child.errors();
    EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(0)).has_value()) << child.errors();
}

TEST(GroupPrograms, TwoProgramsShareTheirRoomAndAChatMessageRaisesANotification)
{
    test_support::TempFolder bus_folder;
    test_support::PrivateBus bus(bus_folder.path());
    test_support::FakeNotificationServer notifications(bus.address(), { "body" });
    // The build's own certificate, whose digest the program's configuration pins.
    group_server::Options options;
    auto certificate = group_server::certificate_from_pem(
        test_support::read_file(TB_TEST_GROUP_SERVER_CERTIFICATE).value(),
        test_support::read_file(TB_TEST_GROUP_SERVER_KEY).value());
    ASSERT_TRUE(certificate) << certificate.error();
    options.certificate = *certificate;
    auto server = group_server::Server::start(options);
    ASSERT_TRUE(server) << server.error();
    const std::string address = (*server)->address();

    Player ann(address, bus.address());
    Player bo(address, bus.address());
    auto created = ann.request("create", { { "name", "Ann" } });
    ASSERT_TRUE(created.contains("ok")) << created.dump() << ann.child->errors();
    ASSERT_EQ(created["ok"]["status"], "online") << created.dump();
    auto joined = bo.request("join", { { "name", "Bo" }, { "code", created["ok"]["code"] } });
    ASSERT_TRUE(joined.contains("ok")) << joined.dump() << bo.child->errors();
    ASSERT_EQ(joined["ok"]["status"], "online") << joined.dump();

    // Positions: each program tracks its own screenshots and the other one sees where it is. Bo's
    // notifications are silent, which tells them from any Ann's program might raise.
    ASSERT_TRUE(bo.child
                    ->save_settings({ { "notifications",
                        { { "joinRequests", true }, { "chatMessages", true }, { "sound", false } } } })
                    .is_object());
    for (Player* player : { &ann, &bo }) {
        ASSERT_TRUE(player->child->save_settings({ { "folder", player->shots.string() } }).is_object());
        ASSERT_TRUE(player->child->start_tracking()) << player->child->errors();
    }
    test_support::write_file(ann.shots / main_test::screenshot_name(120), "png");
    test_support::write_file(bo.shots / main_test::screenshot_name(300), "png");
    auto ann_seen
        = bo.state_where([](const json& s) { return position_of(s, "Ann").value("x", 0.0) == 120.5; });
    ASSERT_TRUE(ann_seen.is_object()) << bo.child->errors();
    EXPECT_EQ(position_of(ann_seen, "Ann")["z"], -84.75);
    auto bo_seen
        = ann.state_where([](const json& s) { return position_of(s, "Bo").value("x", 0.0) == 300.5; });
    ASSERT_TRUE(bo_seen.is_object()) << ann.child->errors();

    // A pin from one and a target from the other.
    const json pin = { { "id", "bo-stash" }, { "mapId", "customs" }, { "name", "Stash" }, { "x", 10 },
        { "z", 20 }, { "floor", nullptr } };
    auto pinned = bo.request("action", { { "action", "upsertPin" }, { "pin", pin } });
    ASSERT_TRUE(pinned.contains("ok")) << pinned.dump();
    auto pin_seen = ann.state_where(
        [&](const json& s) { return s.value("pins", json::array()) == json::array({ pin }); });
    EXPECT_TRUE(pin_seen.is_object()) << ann.child->errors();
    const json target = { { "kind", "pin" }, { "id", "bo-stash" }, { "mapId", "customs" } };
    ASSERT_TRUE(ann.request("action", { { "action", "target" }, { "target", target } }).contains("ok"));
    auto target_seen = bo.state_where([&](const json& s) { return s.value("target", json()) == target; });
    EXPECT_TRUE(target_seen.is_object()) << bo.child->errors();

    // A chat message from Ann reaches Bo and becomes Bo's notification. The notifier takes what a
    // room holds when it first looks as already seen, so a message that came before that look is
    // written again.
    std::vector<test_support::ReceivedNotification> received;
    for (int round = 1; round <= 3 && received.empty(); ++round) {
        const std::string text = "meet at the <b>stash</b> #" + std::to_string(round);
        ASSERT_TRUE(ann.request("action", { { "action", "chat" }, { "text", text } }).contains("ok"));
        auto chat_seen = bo.state_where([&](const json& s) { return has_chat(s, text); });
        ASSERT_TRUE(chat_seen.is_object()) << bo.child->errors();
        for (int wait = 0; wait < 250 && received.empty(); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            received = notifications.received();
        }
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].hints["suppress-sound"], "true") << "Bo's program raised it, not Ann's";
    EXPECT_EQ(received[0].summary, "Tollenbrook · Ann");
    EXPECT_TRUE(received[0].body.starts_with("meet at the <b>stash</b> #")) << received[0].body;

    // Neither program ever showed a page its membership token: not in an answer, not in an event.
    for (Player* player : { &ann, &bo })
        (void)player->child->take_events("main");
    std::set<std::string> tokens;
    for (const auto& request : (*server)->received()) {
        if (request.token.is_string())
            tokens.insert(request.token.get<std::string>());
    }
    ASSERT_EQ(tokens.size(), 2u);
    for (const auto& token : tokens) {
        EXPECT_EQ(ann.child->transcript().find(token), std::string::npos);
        EXPECT_EQ(bo.child->transcript().find(token), std::string::npos);
    }
    EXPECT_NE(bo.child->transcript().find("\"group-state\""), std::string::npos) << "the events were read";

    for (Player* player : { &ann, &bo }) {
        player->child->send("tray quit");
        EXPECT_EQ(player->child->wait(), 0) << player->child->errors();
    }
}

}
