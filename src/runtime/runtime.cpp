#include "runtime/runtime.h"

#include "client_control/policy.h"
#include "runtime/app_sink.h"
#include "runtime/loop.h"

#include <thread>

#include <pthread.h>

namespace runtime {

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

}
