// The self-test end to end, as a release is checked on a machine: the real program with
// "--smoke-test" on a private X server, its pages from signed test packs calling frontend_ready
// themselves, the raid reader on the rendered self-test screenshot and the group session against
// the test group server. The report is judged by one check, which a failing part must fail.

#include "group_server/server.h"
#include "program_fixture.h"
#include "raid_reader/screens.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// What one self-test run left behind.
struct SmokeRun {
    std::optional<int> status; // nothing: still running when the wait ended
    std::optional<std::string> report;
    std::vector<std::string> diagnostics; // the lines of the log beside the report
};

// The check a release run must pass: a report with every part passed, else the parts that failed.
std::vector<std::string> failed_parts(const SmokeRun& run)
{
    std::vector<std::string> failed;
    if (!run.report) {
        failed.push_back("no report");
        for (const auto& line : run.diagnostics)
            failed.push_back(line);
        return failed;
    }
    auto report = Json::parse(*run.report, nullptr, false);
    if (!report.is_object())
        return { "the report is not a JSON object" };
    for (const char* part : { "mainReady", "overlayReady", "tacticalReady", "settingsRestored",
             "transparentRoot", "capturePauseRoundtrip", "raidReaderRoundtrip", "groupRoundtrip",
             "clickThrough", "noActivate", "toolWindow", "layered", "tacticalInteractive" }) {
        if (report.value(part, false) != true)
            failed.push_back(std::string(part) + " did not pass");
    }
    if (run.status != 0)
        failed.push_back("the program did not end with status 0");
    return failed;
}

class SmokeTest : public main_test::ProgramOnDisplay {
protected:
    void SetUp() override
    {
        ProgramOnDisplay::SetUp();
        if (HasFatalFailure())
            return;
        installation.desktop = true;
        auto group = group_server::Server::start();
        ASSERT_TRUE(group.has_value()) << group.error();
        server = std::move(*group);
        // The self-test screenshot: 10 exits and 1,154 s left on customs, for a PMC.
        shot = raid_test::render_shot(installation.temp / "smoke.png", 1920, 1080, "customs", 10);
    }

    // Runs the program until it ends or, with `stop_at_diagnostic`, a page has left a diagnostic
    // line; at most `limit`. The log is read again whenever a file beside it changes.
    SmokeRun run(
        std::vector<std::string> variables, bool stop_at_diagnostic, std::chrono::seconds limit = 240s)
    {
        std::filesystem::create_directories(temporary);
        installation.extra = { "HARROWMERE_SMOKE_REPORT=" + report.string(), "TMPDIR=" + temporary.string() };
        installation.extra.insert(installation.extra.end(), variables.begin(), variables.end());
        start_program({ "--smoke-test" });
        SmokeRun seen;
        main_test::wait_for_files(
            { log.parent_path() },
            [&] {
                seen.status = program->wait_for(0ms);
                seen.diagnostics.clear();
                // Whole lines only: the wait may wake while one is being written.
                auto text = test_support::read_file(log).value_or("");
                std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
                for (std::string line; std::getline(lines, line);)
                    seen.diagnostics.push_back(line);
                return seen.status || (stop_at_diagnostic && !seen.diagnostics.empty());
            },
            limit, program->pid());
        seen.report = test_support::read_file(report);
        return seen;
    }

    std::unique_ptr<group_server::Server> server;
    raid_test::Shot shot;
    std::filesystem::path report = installation.temp / "smoke-report.json";
    std::filesystem::path log = installation.temp / "smoke-report.json.log";
    std::filesystem::path temporary = installation.temp / "tmp";
};

TEST_F(SmokeTest, EveryPartPassesAndTheReportSaysSo)
{
    // A page whose report was refused reports once more, and every report runs the round trips
    // again: on a loaded machine a first round trip can run out of time and a later one pass. The
    // run is judged by its report and its end, as a release run is.
    auto seen = run({ "HARROWMERE_OCR_SMOKE_PATH=" + shot.path.string(),
                        "HARROWMERE_GROUP_SMOKE_URL=" + server->address() },
        false);
    EXPECT_EQ(failed_parts(seen), std::vector<std::string> {}) << program->errors();
    EXPECT_EQ(seen.status, 0) << ::testing::PrintToString(seen.diagnostics);
    // Pretty, two spaces a level, keys in byte order, no line feed after the brace; the version is
    // the signed packs'.
    EXPECT_EQ(seen.report, R"({
  "capturePauseRoundtrip": true,
  "captureRunning": false,
  "clickThrough": true,
  "gameDetected": false,
  "gameFocused": false,
  "groupRoundtrip": true,
  "layered": true,
  "mainReady": true,
  "noActivate": true,
  "overlayReady": true,
  "raidReaderRoundtrip": true,
  "settingsRestored": true,
  "tacticalInteractive": true,
  "tacticalReady": true,
  "toolWindow": true,
  "transparentRoot": true,
  "updaterEnabled": true,
  "version": "0.10.129"
})");

    // The raid reader read the screenshot itself: 10 exits and 1,154 s.
    auto readings
        = test_support::read_file(installation.local() / "logs" / "diagnostics" / "raid-reader.jsonl");
    ASSERT_TRUE(readings) << "the self-test's reader logs its reading";
    auto reading = Json::parse(readings->substr(0, readings->find('\n')), nullptr, false);
    EXPECT_EQ(reading["file"], "smoke.png");
    EXPECT_EQ(reading["reading"]["remainingSeconds"], 1154);
    EXPECT_EQ(reading["reading"]["entries"].size(), 10u);
    // The group round trip went over the wire: two clients in one room, both gone again.
    std::vector<std::string> actions;
    for (const auto& request : server->received())
        actions.push_back(request.action);
    for (const char* action : { "create", "join", "sync", "action", "leave" })
        EXPECT_NE(std::ranges::find(actions, action), actions.end()) << action;
    EXPECT_EQ(server->received("leave").size(), 2u);
    // The self-test's session, trust stores and installation id went with the process.
    for (const auto& entry : std::filesystem::directory_iterator(temporary))
        ADD_FAILURE() << "left in the temporary folder: " << entry.path();
}

int closed_port(int& holder)
{
    // Bound but never listening: a connection to it is refused for as long as the test holds it.
    holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

TEST_F(SmokeTest, AFailingPartShowsInTheLogFailsTheCheckAndTheProgramRunsOn)
{
    int holder = -1;
    int port = closed_port(holder);
    ASSERT_NE(port, 0);
    struct Case {
        const char* why;
        std::vector<std::string> variables;
        std::string logged;
    };
    for (const auto& c : {
             Case { "a missing screenshot",
                 { "HARROWMERE_OCR_SMOKE_PATH=" + (installation.temp / "missing.png").string(),
                     "HARROWMERE_GROUP_SMOKE_URL=" + server->address() },
                 ": Screenshot worker roundtrip failed" },
             // Without the screenshot the raid reader's round trip is left out, so the group's comes
             // right after the capture pause.
             Case { "an unreachable group server",
                 { "HARROWMERE_GROUP_SMOKE_URL=127.0.0.1:" + std::to_string(port) }, ": group.unavailable" },
         }) {
        std::filesystem::remove(log);
        auto seen = run(c.variables, true);
        ASSERT_FALSE(seen.diagnostics.empty()) << c.why << program->errors();
        EXPECT_NE(seen.diagnostics.front().find(c.logged), std::string::npos)
            << c.why << ": " << seen.diagnostics.front();
        EXPECT_FALSE(seen.report) << c.why << ": no partial report";
        auto failed = failed_parts(seen);
        ASSERT_GE(failed.size(), 2u) << c.why;
        EXPECT_EQ(failed[0], "no report");
        EXPECT_EQ(failed[1], seen.diagnostics.front()) << c.why;
        // A failed self-test leaves the program running for the next report.
        EXPECT_EQ(program->wait_for(1s), std::nullopt) << c.why;
        program.reset();
    }
    ::close(holder);
}

}
