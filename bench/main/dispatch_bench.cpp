// A command's whole round trip: a page's call through the shell's invoke path, the dispatcher's
// name match and argument decoding, the body and the answer back to the page.

#include "commands/dispatcher.h"
#include "engine/engine.h"
#include "engine/map_catalog.h"
#include "model/settings.h"
#include "shell/app.h"
#include "shell_headless/headless.h"

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <thread>

namespace {

// The headless shell on a thread of its own with the dispatcher, an Engine over the built-in
// catalogue with the default settings, and the main window.
class Program {
public:
    Program()
    {
        auto context
            = shell::app_context(shell::compiled_assets(), { "https://updates.invalid/latest.json", "key" });
        shell::Builder builder(std::move(*context), m_backend);
        builder.invoke_handler(commands::invoke_handler);
        std::promise<void> ready;
        builder.setup([&](const shell::AppHandle& app) -> Result<void> {
            engine::Engine state;
            auto maps = engine::load_map_catalog();
            state.maps = maps ? *maps : std::vector<model::MapPack> {};
            state.settings = model::Settings::make_default();
            app.manage(engine::share(std::move(state)));
            (void)app.create_window(*app.context().window_config("main"));
            ready.set_value();
            return {};
        });
        m_app = std::make_unique<shell::App>(std::move(*builder.build()));
        m_loop = std::thread([this] { (void)m_app->run(); });
        ready.get_future().wait();
    }
    ~Program()
    {
        (void)m_app->handle().exit(0);
        m_loop.join();
    }
    shell_headless::Page& page() { return *m_backend->page("main"); }

private:
    std::shared_ptr<shell_headless::Backend> m_backend = std::make_shared<shell_headless::Backend>();
    std::unique_ptr<shell::App> m_app;
    std::thread m_loop;
};

void get_snapshot_round_trip(benchmark::State& state)
{
    Program program;
    auto& page = program.page();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = page.invoke_raw("get_snapshot", base::json::Value::object());
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            break;
        }
        bytes = answer->text.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(get_snapshot_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A command with an argument, to show what decoding adds.
void get_map_round_trip(benchmark::State& state)
{
    Program program;
    auto& page = program.page();
    base::json::Value args = { { "id", "customs" } };
    for (auto _ : state) {
        auto answer = page.invoke_raw("get_map", args);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(get_map_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}
