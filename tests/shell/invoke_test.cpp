#include "fixture.h"

namespace {

using base::json::Value;
using shell_test::RunningApp;

// A dispatcher with a few commands, shaped like the program's own.
bool dispatch(shell::Invoke& call)
{
    if (call.command == "get_label") {
        auto window = call.window();
        if (!window)
            call.responder.reject(window.error());
        else
            call.responder.resolve(window->label());
        return true;
    }
    if (call.command == "echo") {
        auto value = call.argument("value");
        if (!value)
            call.responder.reject(value.error());
        else
            call.responder.resolve(**value);
        return true;
    }
    if (call.command == "answer_twice") {
        call.responder.resolve(1);
        call.responder.resolve(2);
        call.responder.reject("late");
        return true;
    }
    if (call.command == "forget") {
        // Takes the call and drops its responder unanswered.
        auto dropped = std::move(call.responder);
        return true;
    }
    if (call.command == "later") {
        // Answered from the async runtime's blocking pool, after the handler returned.
        auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
        call.app_handle().async_runtime().spawn_blocking(
            [responder](shell::CancelToken) { responder->resolve("done"); });
        return true;
    }
    if (call.command == "snapshot") {
        // Records with a fixed key order answer as text.
        call.responder.resolve(shell::RawJson { R"({"zeta":1,"alpha":2})" });
        return true;
    }
    if (call.command == "on_main") {
        call.responder.resolve(call.app_handle().on_main_thread());
        return true;
    }
    return false;
}

struct Invoking : ::testing::Test {
    RunningApp running { [](shell::Builder& builder) { builder.invoke_handler(dispatch); } };
    std::shared_ptr<shell_headless::Page> open(const std::string& label)
    {
        shell::WindowConfig config;
        if (auto known = running.app().context().window_config(label))
            config = *known;
        config.label = label;
        EXPECT_TRUE(running.app().create_window(config).has_value());
        return running.backend().page(label);
    }
};

TEST_F(Invoking, CommandsReachTheHandlerOnTheMainThreadWithTheCallingWindow)
{
    auto tactical = open("tactical");
    EXPECT_EQ(tactical->invoke("get_label"), base::json::Value("tactical"));
    EXPECT_EQ(tactical->invoke("on_main"), base::json::Value(true));
    EXPECT_EQ(tactical->invoke("echo", base::json::Value { { "value", { 1, 2 } }, { "extra", 0 } }),
        base::json::Value({ 1, 2 }));
}

TEST_F(Invoking, ShellTextsForUnknownCommandsAndBadArguments)
{
    auto main = open("main");
    EXPECT_EQ(main->invoke("Get_snapshot").error(), "Command Get_snapshot not found");
    EXPECT_EQ(main->invoke("echo", base::json::Value { { "other", 1 } }).error(),
        "invalid args `value` for command `echo`: command echo missing required key value");
    EXPECT_EQ(main->invoke("echo", base::json::Value::array({ 1 })).error(),
        "invalid args `value` for command `echo`: command echo missing required key value");
    EXPECT_EQ(main->invoke_bytes("echo", { 1, 2, 3 }).error(),
        "invalid args `value` for command `echo`: command echo expected a value for key value but the IPC "
        "call used a bytes payload");
}

TEST_F(Invoking, AnAnswerResolvesExactlyOnce)
{
    auto main = open("main");
    int answers = 0;
    std::promise<Result<shell::RawJson>> first;
    main->invoke_async(
        "answer_twice", base::json::Value::object(), [&](const Result<shell::RawJson>& answer) {
            if (++answers == 1)
                first.set_value(answer);
        });
    EXPECT_EQ(first.get_future().get(), shell::RawJson { "1" });
    running.drain();
    EXPECT_EQ(answers, 1);
}

TEST_F(Invoking, ARawAnswerReachesThePageUnchanged)
{
    auto main = open("main");
    EXPECT_EQ(main->invoke_raw("snapshot", base::json::Value::object()),
        shell::RawJson { R"({"zeta":1,"alpha":2})" });
    EXPECT_EQ(main->invoke_raw("get_label", base::json::Value::object()), shell::RawJson { R"("main")" });
}

TEST_F(Invoking, ADroppedAnswerRejects)
{
    auto main = open("main");
    EXPECT_EQ(main->invoke("forget").error(), "Command forget dropped its answer");
}

TEST_F(Invoking, AnswersMayComeLaterFromAnotherThread)
{
    auto main = open("main");
    EXPECT_EQ(main->invoke("later"), base::json::Value("done"));
}

TEST_F(Invoking, AForeignOriginCannotCallTheProgramsCommands)
{
    auto main = open("main");
    main->set_origin("https://example.com");
    EXPECT_EQ(
        main->invoke("get_label").error(), "Command get_label not allowed from origin https://example.com");
    // Not even an unknown name reaches the dispatcher.
    EXPECT_EQ(main->invoke("nothing").error(), "Command nothing not allowed from origin https://example.com");
}

TEST_F(Invoking, TheCallingWindowGoneGivesTheShellText)
{
    auto overlay = open("overlay");
    std::promise<Result<shell::RawJson>> answer;
    // Destroy the window, then deliver a call in its name, as a late page message would be.
    running.app().get_window("overlay")->destroy().value();
    running.drain();
    overlay->invoke_async("get_label", base::json::Value::object(),
        [&](const Result<shell::RawJson>& a) { answer.set_value(a); });
    EXPECT_EQ(answer.get_future().get().error(), "current webview is not a WebviewWindow");
}

// Built-in operations go through the authority: six grants, five exact labels, app origin only.
struct BuiltIn {
    const char* label;
    const char* origin;
    const char* operation;
    bool allowed;
};

class BuiltInGrants : public Invoking, public ::testing::WithParamInterface<BuiltIn> { };

TEST_P(BuiltInGrants, FollowTheAuthority)
{
    auto [label, origin, operation, allowed] = GetParam();
    auto page = open(label);
    page->set_origin(origin);
    base::json::Value args { { "event", "compass-state" }, { "target", "main" }, { "payload", nullptr } };
    auto answer = page->invoke(operation, args);
    if (allowed) {
        EXPECT_TRUE(answer.has_value()) << answer.error();
    } else {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(),
            std::string(operation) + " not allowed on window `" + label + "` from origin " + origin);
    }
}

constexpr const char* kApp = "tollenbrook://localhost";

INSTANTIATE_TEST_SUITE_P(Table, BuiltInGrants,
    ::testing::Values(BuiltIn { "main", kApp, "plugin:event|listen", true },
        BuiltIn { "overlay", kApp, "plugin:event|emit", true },
        BuiltIn { "scanner-tags", kApp, "plugin:event|emit_to", true },
        BuiltIn { "tactical", kApp, "plugin:window|is_visible", true },
        BuiltIn { "scanner", kApp, "plugin:window|start_dragging", true },
        // A pinned card matches none of the five labels.
        BuiltIn { "scanner-pin-1", kApp, "plugin:event|listen", false },
        BuiltIn { "scanner-pin-1", kApp, "plugin:window|is_visible", false },
        // A remote page gets no grant in any window.
        BuiltIn { "main", "https://example.com", "plugin:event|listen", false },
        // Facility and other operations are never granted to pages.
        BuiltIn { "main", kApp, "plugin:dialog|open", false },
        BuiltIn { "main", kApp, "plugin:notification|notify", false },
        BuiltIn { "main", kApp, "plugin:global-shortcut|register", false },
        BuiltIn { "main", kApp, "plugin:updater|check", false },
        BuiltIn { "main", kApp, "plugin:window|hide", false },
        BuiltIn { "main", kApp, "plugin:path|resolve_directory", false }));

TEST_F(Invoking, APinnedCardKeepsTheProgramsCommands)
{
    auto pinned = open("scanner-pin-3");
    EXPECT_EQ(pinned->invoke("get_label"), base::json::Value("scanner-pin-3"));
}

TEST_F(Invoking, IsVisibleAnswersForTheCallingWindow)
{
    auto main = open("main");
    auto scanner = open("scanner");
    EXPECT_EQ(main->invoke("plugin:window|is_visible"), base::json::Value(true));
    EXPECT_EQ(scanner->invoke("plugin:window|is_visible"), base::json::Value(false));
    EXPECT_EQ(scanner->invoke("plugin:window|start_dragging"), base::json::Value(nullptr));
    EXPECT_EQ(running.backend().window_state("scanner")->drags, 1);
}

}
