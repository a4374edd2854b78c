#include "main/headless_console.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_name.h"
#include "commands/app_commands.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace main {

namespace {

    std::mutex& commands_lock()
    {
        static std::mutex lock;
        return lock;
    }
    std::vector<std::string>& commands_seen()
    {
        static std::vector<std::string> seen;
        return seen;
    }

    // One line out of its pieces, each written as it stands: a command's answer may be many
    // megabytes, and is not copied into a line first.
    void answer_pieces(std::initializer_list<std::string_view> pieces)
    {
        for (auto piece : pieces)
            std::fwrite(piece.data(), 1, piece.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void answer(std::string_view line) { answer_pieces({ line }); }

    // Through a pipe's default 64 KiB a market table's answer goes in hundreds of turns between this
    // process and its reader; a pipe of 1 MiB (the most an unprivileged process may ask) takes a
    // dozen. Output that is no pipe stays as it is.
    void widen_output_pipe()
    {
#ifdef F_SETPIPE_SZ
        (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
    }

    // Whether the runtime loop has restarted its folder watch for the Engine's current revision.
    std::string followed_line(const shell::AppHandle& app)
    {
        auto progress = app.try_state<runtime::WatchProgress>();
        auto engine = app.try_state<commands::EngineState>();
        if (!progress || !engine)
            return "false";
        auto locked = engine->read();
        return locked && progress->followed == (*locked)->revision ? "true" : "false";
    }

    std::string commands_line()
    {
        std::lock_guard guard(commands_lock());
        return base::json::Value(commands_seen()).dump();
    }

    std::string state_line(shell_headless::Backend& backend)
    {
        base::json::Value tray = base::json::Value::array();
        for (const auto& icon : backend.tray_driver().icons())
            tray.push_back(icon.id);
        base::json::Value windows = base::json::Value::array();
        for (const char* label : { "main", "overlay", "tactical", "scanner", "scanner-tags" }) {
            if (auto window = backend.window_state(label))
                windows.push_back({ { "label", label }, { "visible", window->visible } });
        }
        return base::json::Value { { "tray", tray }, { "windows", windows } }.dump();
    }

    std::string window_line(shell_headless::Backend& backend, std::string_view label)
    {
        auto window = backend.window_state(label);
        if (!window)
            return "null";
        return base::json::Value {
            { "x", window->position.x }, { "y", window->position.y }, { "width", window->size.width },
            { "height", window->size.height }, { "visible", window->visible },
            { "minimized", window->minimized }, { "ignoresCursor", window->ignore_cursor_events }
        }.dump();
    }

    std::string state_line(const shell::AppHandle& app)
    {
        base::json::Value windows = base::json::Value::array();
        for (const auto& window : app.windows()) {
            auto visible = window.is_visible();
            windows.push_back({ { "label", window.label() }, { "visible", visible && *visible } });
        }
        return base::json::Value { { "tray", base::json::Value::array() }, { "windows", windows } }.dump();
    }

    // The events the program sends to its windows; a headless page listens to all of them, as the
    // front-end would.
    constexpr const char* kUiEvents[] = { "compass-state", "loot-state", "loot-error", "scanner-state",
        "scanner-prices", "scanner-tags", "scanner-feedback-quota", "scanner-review-changed",
        "scanner-review-transfer", "group-state", "alarms-changed", "trader-restock-alert",
        "market-price-alert", "market-prices", "client-control", "updater-progress" };

    // "invoke <label> <command> <arguments>": the label, the command and the arguments' JSON.
    struct InvokeLine {
        std::string label;
        std::string command;
        shell::InvokePayload payload;
    };

    Result<InvokeLine> read_invoke_line(std::string_view rest)
    {
        auto space = rest.find(' ');
        if (space == std::string_view::npos || space == 0)
            return base::error_message("invoke needs a label, a command and the arguments");
        InvokeLine line;
        line.label = std::string(rest.substr(0, space));
        rest.remove_prefix(space + 1);
        space = rest.find(' ');
        line.command = std::string(rest.substr(0, space));
        std::string_view arguments = space == std::string_view::npos ? "{}" : rest.substr(space + 1);
        auto parsed = base::json::parse(arguments);
        if (!parsed)
            return base::error_message("the arguments are not JSON: " + parsed.error());
        line.payload = std::move(*parsed);
        return line;
    }

    std::string error_line(std::string_view error)
    {
        std::string line = "{\"error\":";
        base::json::write_string(line, error);
        return line + "}";
    }

    void answer_invoke(const Result<shell::RawJson>& reply)
    {
        if (reply)
            answer_pieces({ "{\"ok\":", reply->text, "}" });
        else
            answer(error_line(reply.error()));
    }

    // The payloads are spliced in as sent, so their keys keep the order their writers gave them.
    std::string events_line(const std::vector<shell::Event>& events)
    {
        std::string line = "[";
        for (const auto& event : events) {
            if (line.size() > 1)
                line += ",";
            line += "{\"event\":";
            base::json::write_string(line, event.name);
            line += ",\"payload\":" + event.payload_json + "}";
        }
        return line + "]";
    }

    // Runs `work` on the main thread, which calls `reply` once with the answer line.
    // What `work`, run on the main thread, hands back: its own, so that a large answer is not copied
    // to come here.
    template <class Answer>
    Result<Answer> from_main(
        const shell::AppHandle& app, std::function<void(std::function<void(Answer)>)> work)
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto queued = app.run_on_main_thread([work = std::move(work), promise] {
            work([promise](Answer value) { promise->set_value(std::move(value)); });
        });
        if (!queued)
            return std::unexpected(queued.error());
        return future.get();
    }

    void on_main(const shell::AppHandle& app, std::function<void(std::function<void(std::string)>)> work)
    {
        auto line = from_main<std::string>(app, std::move(work));
        answer(line ? *line : "error: " + line.error());
    }

}

bool console_requested()
{
    const char* value = std::getenv("TOLLENBROOK_HEADLESS_CONSOLE");
    return value != nullptr && std::string_view(value) == "1";
}

bool record_command(shell::Invoke& call)
{
    std::lock_guard guard(commands_lock());
    commands_seen().push_back(call.window_label + ":" + call.command);
    return false;
}

void listen_to_every_event(shell_headless::Backend& backend)
{
    backend.set_page_loader([](shell_headless::Page& page) {
        for (const char* event : kUiEvents)
            page.listen_async(event, [](const base::json::Value&) {});
    });
}

void start_headless_console(std::shared_ptr<shell_headless::Backend> backend, const shell::AppHandle& app)
{
    widen_output_pipe();
    // Reads until the input ends; the process may end while it waits for a line.
    std::thread([backend = std::move(backend), app] {
        base::name_this_thread("console");
        std::map<std::string, std::size_t> events_seen;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.starts_with("invoke ")) {
                auto call = read_invoke_line(std::string_view(line).substr(7));
                if (!call) {
                    answer(error_line(call.error()));
                    continue;
                }
                auto page = backend->page(call->label);
                answer_invoke(page ? page->invoke_raw(call->command, std::move(call->payload))
                                   : std::unexpected("window " + call->label + " not found"));
            } else if (line.starts_with("events ")) {
                std::string label = line.substr(7);
                auto page = backend->page(label);
                std::vector<shell::Event> fresh;
                if (page) {
                    auto all = page->received();
                    std::size_t& seen = events_seen[label];
                    fresh.assign(
                        all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
                    seen = all.size();
                }
                answer(events_line(fresh));
            } else if (line == "state") {
                answer(state_line(*backend));
            } else if (line == "followed") {
                answer(followed_line(app));
            } else if (line.starts_with("window ")) {
                answer(window_line(*backend, std::string_view(line).substr(7)));
            } else if (line == "commands") {
                answer(commands_line());
            } else if (line.starts_with("tray ")) {
                backend->tray_driver().choose("tollenbrook", line.substr(5));
            } else if (line == "tray-click") {
                backend->tray_driver().use("tollenbrook",
                    { shell::TrayIconEvent::Kind::click, shell::MouseButton::left,
                        shell::ButtonState::released });
            } else if (line == "tray-gone" || line == "tray-back") {
                // As a desktop whose tray host goes away, or comes back.
                backend->tray_driver().set_reachable(line == "tray-back");
            } else if (line.starts_with("close ")) {
                backend->user_close(line.substr(6));
            } else if (line.starts_with("focus ")) {
                backend->user_focus(line.substr(6));
            } else if (line.starts_with("blur ")) {
                backend->user_blur(line.substr(5));
            } else if (line.starts_with("attention ")) {
                auto window = backend->window_state(line.substr(10));
                answer(window && window->attention ? "true" : "false");
            } else if (line.starts_with("clock ")) {
                // "clock <seconds>": the wall clock runs that far ahead from now on.
                try {
                    base::set_clock_offset_for_tests(std::stoll(line.substr(6)) * 1000);
                    answer("ok");
                } catch (...) {
                    answer("error: clock needs a whole number of seconds");
                }
            }
        }
    }).detach();
}

void start_desktop_console(
    std::shared_ptr<shell::DesktopBackend> backend, const shell::AppHandle& app, TrayHandlers tray)
{
    widen_output_pipe();
    (void)app.run_on_main_thread([backend] { backend->record_deliveries(); });
    std::thread([backend = std::move(backend), app, tray = std::move(tray)] {
        base::name_this_thread("console");
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.starts_with("invoke ")) {
                auto call = read_invoke_line(std::string_view(line).substr(7));
                if (!call) {
                    answer(error_line(call.error()));
                    continue;
                }
                auto reply = from_main<Result<shell::RawJson>>(
                    app, [backend, call = std::make_shared<InvokeLine>(std::move(*call))](auto reply) {
                        backend->invoke_as_page(
                            call->label, call->command, std::move(call->payload), std::move(reply));
                    });
                if (reply)
                    answer_invoke(*reply);
                else
                    answer("error: " + reply.error());
            } else if (line.starts_with("events ")) {
                std::string label = line.substr(7);
                on_main(app,
                    [backend, label](auto reply) { reply(events_line(backend->take_delivered(label))); });
            } else if (line == "state") {
                answer(state_line(app));
            } else if (line == "followed") {
                answer(followed_line(app));
            } else if (line == "commands") {
                answer(commands_line());
            } else if (line.starts_with("tray ")) {
                shell::MenuEvent event { line.substr(5) };
                (void)app.run_on_main_thread([app, event, menu = tray.menu] { menu(app, event); });
            } else if (line == "tray-click") {
                (void)app.run_on_main_thread([app, icon = tray.icon] {
                    icon(app,
                        { shell::TrayIconEvent::Kind::click, shell::MouseButton::left,
                            shell::ButtonState::released });
                });
            } else if (line.starts_with("title ")) {
                std::string label = line.substr(6);
                on_main(app, [backend, label](auto reply) {
                    auto title = backend->page_title(label);
                    reply(title ? *title : "error: " + title.error());
                });
            } else if (line.starts_with("snapshot ")) {
                std::string rest = line.substr(9);
                auto space = rest.find(' ');
                if (space == std::string::npos) {
                    answer("error: snapshot needs a label and a path");
                    continue;
                }
                std::string label = rest.substr(0, space);
                std::string path = rest.substr(space + 1);
                on_main(app, [backend, label, path](auto reply) {
                    backend->snapshot_png(label, [reply, path](Result<std::string> png) {
                        if (!png)
                            return reply("error: " + png.error());
                        std::ofstream out(path, std::ios::binary | std::ios::trunc);
                        out.write(png->data(), static_cast<std::streamsize>(png->size()));
                        out.close();
                        reply(out ? "ok" : "error: cannot write " + path);
                    });
                });
            }
        }
    }).detach();
}

}
