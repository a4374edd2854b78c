// Start-up to the first answered command, and the memory of six windows (the UI process, and its
// children: web, network and sandbox processes). Each start is a fresh
// process (this program run again in a child mode) on a private X server, which loads the desktop
// module as the program does.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "assets/assets.h"
#include "shell/app.h"
#include "shell/desktop.h"
#include "shell_gtk/module_digest.h"
#include "shell_gtk/testing/virtual_display.h"

namespace {

constexpr const char* kChildMode = "TB_SHELL_GTK_BENCH_CHILD";
constexpr const char* kReportFd = "TB_SHELL_GTK_BENCH_FD";
// Set when the figures of memory are wanted: walking /proc takes long enough to blur a start time.
constexpr const char* kMemoryMode = "TB_SHELL_GTK_BENCH_MEMORY";

assets::Bytes bytes(std::string_view text) { return { text.begin(), text.end() }; }

std::shared_ptr<const shell::AssetSource> bench_files()
{
    return std::make_shared<const assets::MemorySource>(std::map<std::string, assets::Bytes, std::less<>> {
        { "/index.html",
            bytes("<!doctype html><html><head><script src=\"app.js\"></script></head>"
                  "<body><p id=\"out\">...</p></body></html>") },
        { "/app.js",
            bytes("window.addEventListener('DOMContentLoaded', async () => {"
                  " document.getElementById('out').textContent ="
                  " await window.__TOLLENBROOK__.invoke('ping'); });") } });
}

// Resident and proportional set sizes in KiB of one process, from /proc.
std::pair<long, long> memory_of(int pid)
{
    long rss = 0, pss = 0;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    std::string unit;
    while (rollup >> key) {
        if (key == "Rss:" && rollup >> value >> unit)
            rss = value;
        else if (key == "Pss:" && rollup >> value >> unit)
            pss = value;
        else
            rollup.ignore(1 << 12, '\n');
    }
    return { rss, pss };
}

// The children of `pid` and their names.
std::vector<std::pair<int, std::string>> children_of(int pid)
{
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        int child = std::atoi(entry.path().filename().c_str());
        if (child <= 0)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        if (parent == pid)
            found.emplace_back(child, line.substr(open + 1, close - open - 1));
    }
    return found;
}

// Child mode: open `windows` windows, answer their pings, report, exit.
int run_child(int windows)
{
    int report = std::atoi(std::getenv(kReportFd));
    auto context = shell::app_context(bench_files(), { "https://updates.invalid/latest.json", "key" });
    if (!context)
        return 2;
    auto configs = context->windows;
    auto module = shell::load_desktop_module(TB_DESKTOP_MODULE, shell_gtk::kModuleDigest);
    if (!module) {
        std::fprintf(stderr, "%s\n", module.error().c_str());
        return 3;
    }
    shell::DesktopOptions options;
    options.hardware_acceleration = false;
    auto backend = (*module)->create(options);
    if (!backend->open())
        return 3;
    int answered = 0;
    shell::Builder builder(std::move(*context), backend);
    builder.setup([&](const shell::AppHandle& app) -> Result<void> {
        for (int i = 0; i < windows; ++i) {
            auto config = configs[static_cast<std::size_t>(i) % configs.size()];
            if (i >= static_cast<int>(configs.size()))
                config.label = "scanner-pin-" + std::to_string(i);
            config.visible = true;
            if (auto made = app.create_window(config); !made)
                return std::unexpected(made.error());
        }
        return {};
    });
    builder.invoke_handler([&](shell::Invoke& call) {
        if (call.command != "ping")
            return false;
        call.responder.resolve("pong");
        if (++answered < windows)
            return true;
        auto app = call.app_handle();
        if (!std::getenv(kMemoryMode)) {
            dprintf(report, "answered\n");
            (void)app.exit(0);
            return true;
        }
        // Let the last answer reach its page before the figures are taken.
        (void)app.run_on_main_thread([app, report] {
            auto [rss, pss] = memory_of(getpid());
            long web_rss = 0, web_pss = 0;
            int web_processes = 0;
            // The web processes run below the sandbox's launcher: walk every descendant.
            std::vector<std::pair<int, std::string>> found = children_of(getpid());
            for (std::size_t i = 0; i < found.size(); ++i)
                for (auto& child : children_of(found[i].first))
                    found.push_back(child);
            for (auto& [pid, name] : found) {
                auto [child_rss, child_pss] = memory_of(pid);
                web_rss += child_rss;
                web_pss += child_pss;
                if (name.rfind("WebKitWebProces", 0) == 0)
                    ++web_processes;
            }
            dprintf(report, "answered %ld %ld %ld %ld %d\n", rss, pss, web_rss, web_pss, web_processes);
            (void)app.exit(0);
        });
        return true;
    });
    auto app = builder.build();
    if (!app)
        return 4;
    auto code = app->run();
    return code ? *code : 5;
}

const int kChild = [] {
    if (const char* mode = std::getenv(kChildMode))
        std::_Exit(run_child(std::atoi(mode)));
    return 0;
}();

struct Start {
    double seconds = 0;
    std::vector<long> figures;
};

// Runs this program in child mode and waits for its report line.
Start start_child(int windows, bool memory)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv(kChildMode, std::to_string(windows).c_str(), 1);
        setenv(kReportFd, std::to_string(fds[1]).c_str(), 1);
        if (memory)
            setenv(kMemoryMode, "1", 1);
        execl("/proc/self/exe", "bench_shell_gtk", nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    Start start;
    start.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream words(line);
    std::string word;
    words >> word;
    long figure = 0;
    while (words >> figure)
        start.figures.push_back(figure);
    if (word != "answered")
        start.seconds = -1;
    return start;
}

shell_gtk::testing::VirtualDisplay* display()
{
    static auto instance = shell_gtk::testing::VirtualDisplay::start(false);
    return instance ? instance->get() : nullptr;
}

void BM_StartToFirstAnsweredCommand(benchmark::State& state)
{
    if (!display()) {
        state.SkipWithError("no X server");
        return;
    }
    for (auto _ : state) {
        auto start = start_child(1, false);
        if (start.seconds < 0) {
            state.SkipWithError("the child did not answer");
            return;
        }
        state.SetIterationTime(start.seconds);
    }
}
BENCHMARK(BM_StartToFirstAnsweredCommand)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SixWindowsMemory(benchmark::State& state)
{
    if (!display()) {
        state.SkipWithError("no X server");
        return;
    }
    for (auto _ : state) {
        auto start = start_child(6, true);
        if (start.seconds < 0 || start.figures.size() != 5) {
            state.SkipWithError("the child did not answer");
            return;
        }
        state.SetIterationTime(start.seconds);
        state.counters["ui_rss_MiB"] = start.figures[0] / 1024.0;
        state.counters["ui_pss_MiB"] = start.figures[1] / 1024.0;
        state.counters["child_rss_MiB"] = start.figures[2] / 1024.0;
        state.counters["child_pss_MiB"] = start.figures[3] / 1024.0;
        state.counters["total_pss_MiB"] = (start.figures[1] + start.figures[3]) / 1024.0;
        state.counters["web_processes"] = static_cast<double>(start.figures[4]);
    }
}
BENCHMARK(BM_SixWindowsMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}
