#include "runtime/runtime.h"

#include "base/kept_files.h"
#include "base/thread_name.h"
#include "client_control/policy.h"
#include "runtime/arrivals.h"
#include "runtime/loop.h"

#include <thread>

namespace runtime {

void run(shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot,
    Surroundings surroundings, bool self_test)
{
    Host host;
    host.sink = surroundings.sink.get();
    host.desktop = &platform::system_desktop();
    host.feature_enabled = [](std::string_view feature) { return client_control::enabled(feature); };
    host.maps_enabled = [] { return client_control::maps_enabled(); };
    host.scanner_active = std::move(surroundings.scanner_active);
    host.scanner_tick = std::move(surroundings.scanner_tick);
    host.release_idle = std::move(surroundings.release_idle);
    host.team_rows = std::move(surroundings.team_rows);
    host.loot = std::move(surroundings.loot);
    // The self-test's screenshots are its own, never the user's folder's.
    if (!self_test)
        if (auto local = app.app_local_data_dir())
            host.arrivals_file = base::kept::screenshot_arrivals.in(*local);
    host.app = std::move(app);
    host.self_test = self_test;
    Loop loop(std::move(host), std::move(engine), std::move(slot));
    while (true) {
        std::this_thread::sleep_for(loop.pace());
        loop.pass();
    }
}

void start(shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot,
    Surroundings surroundings, bool self_test)
{
    std::thread thread([app = std::move(app), engine = std::move(engine), slot = std::move(slot),
                           surroundings = std::move(surroundings), self_test]() mutable {
        base::name_this_thread("runtime");
        run(std::move(app), std::move(engine), std::move(slot), std::move(surroundings), self_test);
    });
    thread.detach();
}

}
