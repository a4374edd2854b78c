#include <atomic>
#include <mutex>

#include "fixture.h"

namespace {

using base::json::Value;
using shell_test::RunningApp;

struct Windows : ::testing::Test {
    RunningApp running;
    std::shared_ptr<shell_headless::Page> open(const std::string& label)
    {
        auto config = running.app().context().window_config(label);
        EXPECT_NE(config, nullptr);
        EXPECT_TRUE(running.app().create_window(*config).has_value());
        return running.backend().page(label);
    }
    std::vector<std::string> names(const shell_headless::Page& page)
    {
        std::vector<std::string> result;
        for (const auto& event : page.received())
            result.push_back(event.name + "=" + event.payload_json);
        return result;
    }
};

TEST_F(Windows, EmitReachesEveryListeningWindowAndInProcessListener)
{
    auto main = open("main");
    auto overlay = open("overlay");
    auto tactical = open("tactical");
    ASSERT_TRUE(main->listen("compass-state", [](const base::json::Value&) {}).has_value());
    ASSERT_TRUE(overlay->listen("compass-state", [](const base::json::Value&) {}).has_value());
    // "tactical" listens to something else only.
    ASSERT_TRUE(tactical->listen("group-state", [](const base::json::Value&) {}).has_value());

    std::mutex mutex;
    std::vector<base::json::Value> heard;
    running.app().listen("compass-state", [&](const shell::Event& event) {
        std::lock_guard lock(mutex);
        heard.push_back(event.payload());
    });
    auto other = running.app().listen("market-prices", [&](const shell::Event&) { ADD_FAILURE(); });

    ASSERT_TRUE(running.app().emit("compass-state", base::json::Value { { "running", true } }).has_value());
    running.drain();

    EXPECT_EQ(names(*main), (std::vector<std::string> { "compass-state={\"running\":true}" }));
    EXPECT_EQ(names(*overlay), (std::vector<std::string> { "compass-state={\"running\":true}" }));
    EXPECT_TRUE(tactical->received().empty());
    EXPECT_EQ(heard, (std::vector<base::json::Value> { base::json::Value { { "running", true } } }));
    running.app().unlisten(other);
}

TEST_F(Windows, EmitToReachesOnlyTheAddressedWindow)
{
    auto main = open("main");
    auto scanner = open("scanner");
    auto tags = open("scanner-tags");
    for (auto& page : { main, scanner, tags })
        ASSERT_TRUE(page->listen("scanner-tags", [](const base::json::Value&) {}).has_value());
    int in_process = 0;
    running.app().listen("scanner-tags", [&](const shell::Event&) { ++in_process; });

    ASSERT_TRUE(running.app()
                    .emit_to("scanner-tags", "scanner-tags", base::json::Value::array({ 1, 2 }))
                    .has_value());
    running.drain();

    EXPECT_TRUE(main->received().empty());
    // "scanner" is a different label from "scanner-tags".
    EXPECT_TRUE(scanner->received().empty());
    EXPECT_EQ(names(*tags), (std::vector<std::string> { "scanner-tags=[1,2]" }));
    EXPECT_EQ(in_process, 0);
}

TEST_F(Windows, HandlersSeeThePayloadAndUnlistenStopsDelivery)
{
    auto main = open("main");
    std::vector<base::json::Value> seen;
    auto id = main->listen("loot-state", [&](const base::json::Value& payload) { seen.push_back(payload); });
    ASSERT_TRUE(id.has_value());
    running.app().emit("loot-state", base::json::Value { { "n", 1 } }).value();
    running.drain();
    ASSERT_TRUE(main->unlisten("loot-state", *id).has_value());
    running.app().emit("loot-state", base::json::Value { { "n", 2 } }).value();
    running.drain();
    EXPECT_EQ(seen, (std::vector<base::json::Value> { base::json::Value { { "n", 1 } } }));
    EXPECT_EQ(main->received().size(), 1u);
}

// A page sits outside the trust boundary: what it emits reaches the pages, never the back end's
// own listeners, whichever way it is sent.
TEST_F(Windows, APageEmitsToOtherPagesButNeverToBackEndListeners)
{
    auto main = open("main");
    auto overlay = open("overlay");
    ASSERT_TRUE(overlay->listen("ping", [](const base::json::Value&) {}).has_value());
    std::atomic<int> heard = 0;
    running.app().listen("ping", [&](const shell::Event&) { ++heard; });
    ASSERT_TRUE(main->emit("ping", base::json::Value("hello")).has_value());
    ASSERT_TRUE(
        main->invoke("plugin:event|emit_to",
                base::json::Value { { "event", "ping" }, { "target", "overlay" }, { "payload", "direct" } })
            .has_value());
    running.drain();
    EXPECT_EQ(names(*overlay), (std::vector<std::string> { "ping=\"hello\"", "ping=\"direct\"" }));

    // The back end's own event of the same name still reaches its listener, marked as its own.
    std::promise<shell::Event> backend;
    running.app().listen("ping", [&](const shell::Event& event) { backend.set_value(event); });
    ASSERT_TRUE(running.app().emit("ping", base::json::Value("from the back end")).has_value());
    auto event = backend.get_future().get();
    EXPECT_EQ(event.source, shell::EventSource::backend);
    EXPECT_EQ(event.payload(), base::json::Value("from the back end"));
    EXPECT_EQ(heard, 1);
}

TEST_F(Windows, WindowEmitAddressesItsOwnLabel)
{
    auto main = open("main");
    auto overlay = open("overlay");
    ASSERT_TRUE(main->listen("x", [](const base::json::Value&) {}).has_value());
    ASSERT_TRUE(overlay->listen("x", [](const base::json::Value&) {}).has_value());
    running.app().get_window("overlay")->emit("x", 5).value();
    running.drain();
    EXPECT_TRUE(main->received().empty());
    EXPECT_EQ(overlay->received().size(), 1u);
}

TEST_F(Windows, RawPayloadsKeepTheirKeyOrderForPagesAndListeners)
{
    auto main = open("main");
    ASSERT_TRUE(main->listen("compass-state", [](const base::json::Value&) {}).has_value());
    std::promise<std::string> heard;
    running.app().listen(
        "compass-state", [&](const shell::Event& event) { heard.set_value(event.payload_json); });
    const std::string text = R"({"capturePaused":false,"raid":null,"settings":{}})";
    ASSERT_TRUE(running.app().emit("compass-state", shell::RawJson { text }).has_value());
    EXPECT_EQ(heard.get_future().get(), text);
    running.drain();
    EXPECT_EQ(names(*main), (std::vector<std::string> { "compass-state=" + text }));
}

TEST_F(Windows, EventNamesOutsideThePlainAlphabetAreRefused)
{
    for (const char* name : { "", "has space", "quote\"", "semi;colon" })
        EXPECT_FALSE(running.app().emit(name, nullptr).has_value()) << name;
    EXPECT_TRUE(running.app().emit("scanner-review-changed", nullptr).has_value());
    EXPECT_TRUE(running.app().emit("a/b:c_d", nullptr).has_value());
}

TEST_F(Windows, ADestroyedWindowReceivesNothingAndItsNewPageStartsWithoutListeners)
{
    auto overlay = open("overlay");
    ASSERT_TRUE(overlay->listen("compass-state", [](const base::json::Value&) {}).has_value());
    running.app().get_window("overlay")->destroy().value();
    running.drain();
    auto again = open("overlay");
    running.app().emit("compass-state", 1).value();
    running.drain();
    EXPECT_TRUE(again->received().empty());
    EXPECT_TRUE(overlay->received().empty());
}

}
