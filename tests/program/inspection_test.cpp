// The raid inspection of the program as it ships: "--inspect-raid" reads a screenshot and writes
// the report, or fails with its reason.

#include "raid_reader/exit_rows.h"
#include "raid_reader/screens.h"
#include "support/spawn.h"
#include "support/temp_folder.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace {

struct Run {
    int status = -1;
    std::string error_output;
};

Run run_program(std::vector<std::string> arguments, const test_support::TempFolder& temp)
{
    arguments.insert(arguments.begin(), TB_PROGRAM);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto error_file = temp / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Run run;
    test_support::ShellSignals signals;
    if (posix_spawn(&pid, TB_PROGRAM, &actions, signals.get(), argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.error_output = test_support::read_file(error_file).value_or("");
    return run;
}

TEST(Inspection, MissingPathsAndAnUnknownSideFailWithUsageAndWriteNothing)
{
    test_support::TempFolder temp;
    auto report = (temp / "report.json").string();
    for (std::vector<std::string> arguments : { std::vector<std::string> { "--inspect-raid" },
             std::vector<std::string> { "--inspect-raid", (temp / "shot.png").string() },
             // Any side but the reader's two would read as one of them.
             std::vector<std::string> {
                 "--inspect-raid", (temp / "shot.png").string(), report, "1", "customs", "bogus" },
             std::vector<std::string> {
                 "--inspect-raid", (temp / "shot.png").string(), report, "1", "customs", "PMC" } }) {
        auto run = run_program(arguments, temp);
        EXPECT_EQ(run.status, 2) << arguments.back();
        EXPECT_NE(run.error_output.find("usage: tollenbrook --inspect-raid"), std::string::npos)
            << run.error_output;
        EXPECT_FALSE(std::filesystem::exists(report)) << arguments.back();
    }
}

TEST(Inspection, EveryFailureWritesTheErrorAsTheReportAndEndsNonZero)
{
    test_support::TempFolder temp;
    auto shot = raid_test::render_shot(temp / "shot.png", 1920, 1080, "customs", 0, {}, 1154);
    test_support::write_file(temp / "text.png", "not an image");
    struct Case {
        const char* why;
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string report = (temp / "report.json").string();
    const Case cases[] = {
        { "a missing image", { (temp / "none.png").string(), report }, "No such file or directory" },
        { "an unreadable image", { (temp / "text.png").string(), report },
            "The image format is not recognised" },
        { "an unknown map", { shot.path.string(), report, "1", "Customs" }, "Unknown map" },
        { "an unknown map with an unreadable image", { (temp / "text.png").string(), report, "3", "nowhere" },
            "Unknown map" },
    };
    for (const auto& row : cases) {
        std::filesystem::remove(report);
        std::vector<std::string> arguments { "--inspect-raid" };
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        auto run = run_program(arguments, temp);
        EXPECT_NE(run.status, 0) << row.why;
        EXPECT_NE(run.error_output.find(row.message), std::string::npos)
            << row.why << ": " << run.error_output;
        auto text = test_support::read_file(report);
        ASSERT_TRUE(text) << row.why;
        EXPECT_EQ(*text, "{\n  \"error\": \"" + row.message + "\"\n}") << row.why;
    }
}

TEST(Inspection, AReportThatCannotBeWrittenEndsNonZeroWithAMessage)
{
    test_support::TempFolder temp;
    auto shot = raid_test::render_shot(temp / "shot.png", 1920, 1080, "customs", 0, {}, 1154);
    for (const auto& image : { shot.path, temp / "none.png" }) {
        auto report = temp / "no" / "report.json";
        auto run = run_program({ "--inspect-raid", image.string(), report.string() }, temp);
        EXPECT_NE(run.status, 0) << image;
        EXPECT_NE(run.error_output.find("could not be written"), std::string::npos) << run.error_output;
        EXPECT_FALSE(std::filesystem::exists(report)) << image;
    }
}

nlohmann::json inspect(const test_support::TempFolder& temp, const std::filesystem::path& image,
    std::vector<std::string> more = {})
{
    std::vector<std::string> arguments { "--inspect-raid", image.string(), (temp / "report.json").string() };
    arguments.insert(arguments.end(), more.begin(), more.end());
    auto run = run_program(arguments, temp);
    EXPECT_EQ(run.status, 0) << run.error_output;
    auto text = test_support::read_file(temp / "report.json");
    EXPECT_TRUE(text);
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

TEST(Inspection, RenderedScreenshotsReadCompletelyAtEveryResolution)
{
    test_support::TempFolder temp;
    // The OCR runtime is prepared in the test's own folder.
    test_support::ScopedEnvironment data("XDG_DATA_HOME", (temp / "local").string());
    const std::pair<std::uint32_t, std::uint32_t> sizes[]
        = { { 1920, 1080 }, { 2560, 1440 }, { 3840, 2160 }, { 1280, 1024 }, { 1024, 768 } };
    for (const auto& [width, height] : sizes) {
        auto shot = raid_test::render_shot(temp / "shot.png", width, height, "customs", 10, { 2, 7 });
        auto report = inspect(temp, shot.path, { "2" });
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        EXPECT_EQ(report["remainingSeconds"], 1154);
        EXPECT_EQ(report["panel"], true);
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& exit : shot.exits)
            entries.push_back({ { "id", exit.id }, { "status", exit.status } });
        EXPECT_EQ(report["entries"], entries) << report["observedExits"].dump();
        ASSERT_EQ(report["observedExits"].size(), 10U);
        for (std::size_t i = 0; i < 10; ++i)
            EXPECT_EQ(raid_reader::normalize(report["observedExits"][i]["name"].get<std::string>()),
                raid_reader::normalize(shot.exits[i].name));
        ASSERT_EQ(report["samples"].size(), 2U);
        EXPECT_EQ(report["samples"][0]["cached"], false);
        EXPECT_EQ(report["samples"][1]["cached"], true);
        EXPECT_EQ(report["samples"][1]["analysis"]["ocrRows"], 0);
        EXPECT_EQ(report["samples"][0]["analysis"]["ocrRows"], 10);
        EXPECT_EQ(report["cached"], true) << "the report is the last read";
    }
}

TEST(Inspection, TheReportIsIndentedWithSortedKeysAndNoFinalLineFeed)
{
    test_support::TempFolder temp;
    auto shot = raid_test::render_shot(temp / "shot.png", 1920, 1080, "customs", 0, {}, 600);
    test_support::ScopedEnvironment data("XDG_DATA_HOME", (temp / "local").string());
    test_support::ScopedEnvironment profile("HARROWMERE_GPU_PROFILE", "");
    auto report = inspect(temp, shot.path, { "+3", "customs", "scav" });
    EXPECT_EQ(report["samples"].size(), 3U);
    EXPECT_EQ(report["remainingSeconds"], 600);
    EXPECT_TRUE(report.contains("gpuProfile") && report["gpuProfile"].is_null()) << "no row needed a session";
    auto text = test_support::read_file(temp / "report.json").value_or("");
    EXPECT_TRUE(text.starts_with("{\n  \"analysis\": {\n    \"backend\": \"idle\","));
    EXPECT_FALSE(text.ends_with("\n"));
}

}
