#pragma once

// "compass-state" and the other Engine broadcasts of background threads go to every window
// through the shell.

#include "engine/event_sink.h"
#include "shell/app.h"

#include <string>
#include <string_view>

namespace runtime {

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
