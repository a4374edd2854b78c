#include "runtime/runtime.h"

#include "client_control/policy.h"
#include "groups/groups.h"
#include "runtime/loop.h"

#include <thread>

#include <pthread.h>

namespace runtime {

namespace {

    // "compass-state" and the other Engine broadcasts go to every window through the shell.
    class AppSink final : public engine::EventSink {
    public:
        explicit AppSink(shell::AppHandle app)
            : m_app(std::move(app))
        {
        }
        Result<void> emit(std::string_view event, std::string payload) override
        {
            return m_app.emit(std::string(event), shell::RawJson { std::move(payload) });
        }

    private:
        shell::AppHandle m_app;
    };

}

void run(shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot, bool self_test)
{
    AppSink sink(app);
    Host host;
    host.sink = &sink;
    host.desktop = &platform::system_desktop();
    host.feature_enabled = [](std::string_view feature) { return client_control::enabled(feature); };
    host.self_test = self_test;
    Loop loop(std::move(host), std::move(engine), std::move(slot));
    while (true) {
        std::this_thread::sleep_for(loop.pace());
        loop.pass();
    }
}

void start(shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot, bool self_test)
{
    std::thread thread([app = std::move(app), engine = std::move(engine), slot = std::move(slot), self_test] {
        ::pthread_setname_np(::pthread_self(), "runtime");
        run(app, engine, slot, self_test);
    });
    thread.detach();
}

int team_rows(const shell::AppHandle& app)
{
    auto groups = app.try_state<groups::Groups>();
    return groups ? groups->team_rows() : 0;
}

}
