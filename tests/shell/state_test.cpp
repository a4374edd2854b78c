#include "fixture.h"

// Managed states are looked up by type, as the commands do on every call.
struct ReadyState {
    int windows = 0;
};
struct PendingUpdate {
    std::string stage = "idle";
};

namespace {

using shell_test::RunningApp;

TEST(ManagedState, LookupBeforeRegistrationNamesTheType)
{
    RunningApp running;
    auto missing = running.app().state<ReadyState>();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "state() called before manage() for ReadyState");
    EXPECT_EQ(running.app().try_state<ReadyState>(), nullptr);
}

TEST(ManagedState, LookupAfterRegistrationGivesTheSameInstance)
{
    RunningApp running;
    auto ready = std::make_shared<ReadyState>();
    EXPECT_TRUE(running.app().manage(ready));
    auto found = running.app().state<ReadyState>();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->get(), ready.get());
    // Another type stays unregistered.
    EXPECT_EQ(
        running.app().state<PendingUpdate>().error(), "state() called before manage() for PendingUpdate");
}

TEST(ManagedState, SecondRegistrationKeepsTheFirst)
{
    RunningApp running;
    auto first = std::make_shared<ReadyState>(ReadyState { 1 });
    EXPECT_TRUE(running.app().manage(first));
    EXPECT_FALSE(running.app().manage(std::make_shared<ReadyState>(ReadyState { 2 })));
    EXPECT_EQ((*running.app().state<ReadyState>())->windows, 1);
}

TEST(ManagedState, BuilderRegistersBeforeSetupRuns)
{
    Result<std::shared_ptr<PendingUpdate>> seen_in_setup = base::error_message("setup did not run");
    RunningApp running([](shell::Builder& builder) { builder.manage(std::make_shared<PendingUpdate>()); },
        [&](const shell::AppHandle& app) { seen_in_setup = app.state<PendingUpdate>(); });
    ASSERT_TRUE(seen_in_setup.has_value());
    EXPECT_EQ((*seen_in_setup)->stage, "idle");
}

TEST(ManagedState, NamespacedTypesShowTheirFullName)
{
    struct Local { };
    RunningApp running;
    EXPECT_EQ(running.app().state<std::string>().error(),
        "state() called before manage() for " + shell::type_name(typeid(std::string)));
}

}
