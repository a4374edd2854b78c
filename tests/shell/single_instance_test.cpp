#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "shell/single_instance.h"
#include "support/peak_memory.h"
#include "support/requirements.h"

namespace {

using shell_test::TempHome;

struct Second {
    std::vector<std::string> args;
    std::string cwd;
    bool on_main = false;
};

TEST(SingleInstance, ASecondStartSignalsTheFirstAndEndsAtOnce)
{
    TempHome home;
    std::promise<Second> signalled;
    shell_test::RunningApp first([&](shell::Builder& builder) {
        builder.single_instance({ "tollenbrook" },
            [&](const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
                signalled.set_value({ args, cwd, app.on_main_thread() });
            });
    });
    EXPECT_TRUE(std::filesystem::exists(home.root() / "run" / "local.tollenbrook.desktop.sock"));

    bool second_setup_ran = false;
    shell::Builder builder(shell_test::test_context(), std::make_shared<shell_headless::Backend>());
    builder.single_instance({ "tollenbrook", "--toast-activated" },
        [](const shell::AppHandle&, const std::vector<std::string>&, const std::string&) {
            ADD_FAILURE() << "the second start must not take calls";
        });
    builder.setup([&](const shell::AppHandle&) -> Result<void> {
        second_setup_ran = true;
        return {};
    });
    auto second = builder.build();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->signalled_other_instance());
    EXPECT_EQ(second->run(), 0);
    EXPECT_FALSE(second_setup_ran);

    auto seen = signalled.get_future().get();
    EXPECT_EQ(seen.args, (std::vector<std::string> { "tollenbrook", "--toast-activated" }));
    EXPECT_EQ(seen.cwd, std::filesystem::current_path().string());
    EXPECT_TRUE(seen.on_main);
}

// The second start as a process of its own: this test program run again with only the test
// below, which plays the program's second start.
TEST(SingleInstance, ASecondProcessSignalsTheFirstAndExitsZero)
{
    TempHome home;
    std::promise<std::vector<std::string>> signalled;
    shell_test::RunningApp first([&](shell::Builder& builder) {
        builder.single_instance({ "first" },
            [&](const shell::AppHandle&, const std::vector<std::string>& args, const std::string&) {
                signalled.set_value(args);
            });
    });
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SingleInstanceChild.RunsAsTheSecondStart";
    char* argv[] = { program.data(), filter.data(), nullptr };
    std::vector<std::string> environment_text;
    for (char** entry = environ; *entry; ++entry)
        environment_text.emplace_back(*entry);
    environment_text.emplace_back("TB_SHELL_SECOND_START=1");
    std::vector<char*> environment;
    for (auto& entry : environment_text)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environment.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(signalled.get_future().get(), (std::vector<std::string> { "second", "--toast-activated" }));
}

TEST(SingleInstance, AStaleSocketFromACrashIsReplaced)
{
    TempHome home;
    auto folder = home.root() / "run";
    {
        // A socket file nobody listens on, as a crashed instance leaves it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        auto path = (folder / "local.tollenbrook.desktop.sock").string();
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto guard = shell::SingleInstance::acquire(folder, "local.tollenbrook.desktop", {}, "/", {});
    ASSERT_TRUE(guard.has_value()) << guard.error();
    EXPECT_TRUE((*guard)->primary());
}

TEST(SingleInstance, AMalformedOrDeeplyNestedMessageIsDroppedAndTheGuardKeepsServing)
{
    TempHome home;
    auto folder = home.root() / "run";
    std::atomic<int> calls { 0 };
    auto guard = shell::SingleInstance::acquire(folder, "local.tollenbrook.desktop", {}, "/",
        [&](std::vector<std::string>, std::string) { ++calls; });
    ASSERT_TRUE(guard.has_value());

    // Each would be taken by a lenient reader: the nesting is closed and under the line limit, the
    // text is JSON but for one byte that is no UTF-8.
    const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
    const std::vector<std::string> messages = {
        "{\"args\":[\"x\"," + deep + "],\"cwd\":\"/\"}\n",
        "{\"args\":[\"x\xff\"],\"cwd\":\"/\"}\n",
        std::string(60'000, '[') + "\n",
        "{\"args\":[\"x\"]\n",
    };
    for (const std::string& message : messages) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (*guard)->socket_path().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        [[maybe_unused]] auto sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char reply[8];
        EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << "a malformed message must not be acknowledged";
        ::close(fd);
    }
    EXPECT_EQ(calls.load(), 0);

    auto second = shell::SingleInstance::acquire(folder, "local.tollenbrook.desktop", { "again" }, "/", {});
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE((*second)->primary());
    EXPECT_EQ(calls.load(), 1);
}

TEST(SingleInstance, AMessageOfManyTinyValuesIsDroppedWithinABoundOfMemory)
{
    TempHome home;
    auto folder = home.root() / "run";
    std::atomic<int> calls { 0 };
    auto guard = shell::SingleInstance::acquire(folder, "local.tollenbrook.desktop", {}, "/",
        [&](std::vector<std::string>, std::string) { ++calls; });
    ASSERT_TRUE(guard.has_value());

    // Under the 64 KiB line limit: a well-formed message beside empty objects or distinct keys.
    auto padded = [](std::string_view open, bool keyed, std::string_view close) {
        std::string message = R"({"args":["x"],"cwd":"/","pad":)" + std::string(open);
        for (std::size_t index = 0; message.size() + 16 < 60'000; ++index) {
            if (index > 0)
                message += ',';
            message += keyed ? '"' + std::to_string(index) + "\":0" : std::string("{}");
        }
        return message + std::string(close) + "}\n";
    };
    const std::pair<const char*, std::string> cases[] = {
        { "empty objects", padded("[", false, "]") },
        { "distinct keys", padded("{", true, "}") },
    };
    for (const auto& [why, message] : cases) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (*guard)->socket_path().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        support::PeakMemory window;
        [[maybe_unused]] auto sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char reply[8];
        EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << why << ": more values than a message has";
        // The line once, as it grows; a tree of it would take some twenty times its size.
        EXPECT_LE(window.peak(), 768 * 1024u) << why;
        std::printf("%s: peak %zu KiB\n", why, window.peak() / 1024);
        ::close(fd);
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(SingleInstance, AnotherUsersConnectionIsRefusedUnread)
{
    TB_REQUIRE(::geteuid() == 0, "connecting as another user needs root");
    TempHome home;
    auto folder = home.root() / "run";
    // Open the way to the socket, so that only the guard's own check stands in between.
    std::filesystem::permissions(home.root(), std::filesystem::perms::all);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::atomic<int> calls { 0 };
    auto guard = shell::SingleInstance::acquire(folder, "local.tollenbrook.desktop", {}, "/",
        [&](std::vector<std::string>, std::string) { ++calls; });
    ASSERT_TRUE(guard.has_value());
    std::filesystem::permissions((*guard)->socket_path(), std::filesystem::perms::all);

    pid_t child = ::fork();
    if (child == 0) {
        // As "nobody": connect and offer a well-formed message; the guard must close unread.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (*guard)->socket_path().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        const char message[] = "{\"args\":[\"x\"],\"cwd\":\"/\"}\n";
        [[maybe_unused]] auto sent = ::send(fd, message, sizeof message - 1, MSG_NOSIGNAL);
        char reply[8];
        auto got = ::recv(fd, reply, sizeof reply, 0);
        ::_exit(got > 0 ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the guard answered another user (or the child could not connect)";
    EXPECT_EQ(calls.load(), 0);

    // The owner's own second start still gets through afterwards.
    auto second = shell::SingleInstance::acquire(folder, "local.tollenbrook.desktop", { "again" }, "/", {});
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE((*second)->primary());
    EXPECT_EQ(calls.load(), 1);
}

TEST(SingleInstanceChild, RunsAsTheSecondStart)
{
    if (!std::getenv("TB_SHELL_SECOND_START"))
        GTEST_SKIP() << "only run by ASecondProcessSignalsTheFirstAndExitsZero";
    shell::Builder builder(shell_test::test_context(), std::make_shared<shell_headless::Backend>());
    builder.single_instance({ "second", "--toast-activated" },
        [](const shell::AppHandle&, const std::vector<std::string>&, const std::string&) {});
    builder.setup([](const shell::AppHandle&) -> Result<void> { return base::error_message("setup ran"); });
    auto app = builder.build();
    ASSERT_TRUE(app.has_value());
    ASSERT_TRUE(app->signalled_other_instance());
    auto code = app->run();
    ASSERT_TRUE(code.has_value()) << code.error();
    // A second start ends the process with the run's code, as the program's entry does.
    std::exit(*code);
}

}
