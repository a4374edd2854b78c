#include "commands/dispatcher.h"

#include "commands/command_table.h"

#include <array>
#include <exception>
#include <memory>
#include <vector>

namespace commands {

namespace {

    // The shortest and the longest command names ("get_map", "scanner_reviewer_connect").
    constexpr std::size_t kShortestName = 7;
    constexpr std::size_t kLongestName = 24;

    // The rows grouped by name length, so a name is compared only with names of its own length.
    struct ByLength {
        std::array<std::vector<const Command*>, kLongestName + 1> groups;

        ByLength()
        {
            for (const auto& row : command_table())
                groups[row.name.size()].push_back(&row);
        }
    };

    const ByLength& by_length()
    {
        static const ByLength index;
        return index;
    }

    std::string failure_text(const Command& command, const char* reason)
    {
        return "Command " + std::string(command.name) + " failed"
            + (reason ? std::string(": ") + reason : "");
    }

    // Runs a synchronous runner so that nothing escapes it: a thrown exception becomes the answer.
    Answer run_guarded(const Command& command, shell::Invoke& call)
    {
        try {
            return command.run(call, command);
        } catch (const std::exception& e) {
            return std::unexpected(failure_text(command, e.what()));
        } catch (...) {
            return std::unexpected(failure_text(command, nullptr));
        }
    }

    boost::asio::awaitable<void> run_task(const Command& command, std::shared_ptr<shell::Invoke> call)
    {
        Answer answer = std::unexpected(failure_text(command, nullptr));
        try {
            // Awaited operands are named and capture no owner: g++ 12 destroys temporaries of a
            // co_await expression twice.
            if (command.mode == Mode::pool) {
                auto& runtime = call->app_handle().async_runtime();
                shell::Invoke* owned = call.get();
                auto work = runtime.blocking([&command, owned] { return run_guarded(command, *owned); });
                answer = co_await std::move(work);
            } else if (command.run_async) {
                auto work = command.run_async(*call, command);
                answer = co_await std::move(work);
            } else {
                answer = run_guarded(command, *call);
            }
        } catch (const std::exception& e) {
            answer = std::unexpected(failure_text(command, e.what()));
        } catch (...) {
        }
        call->responder.answer(std::move(answer));
    }

}

const Command* find_command(std::string_view name)
{
    if (name.size() < kShortestName || name.size() > kLongestName)
        return nullptr;
    for (const Command* row : by_length().groups[name.size()]) {
        if (row->name == name)
            return row;
    }
    return nullptr;
}

bool invoke_handler(shell::Invoke& call)
{
    const Command* row = find_command(call.command);
    if (!row)
        return false;
    if (row->mode == Mode::sync) {
        call.responder.answer(run_guarded(*row, call));
        return true;
    }
    // The whole call moves into the task; nothing of it, not even its arguments, is looked at here.
    auto owned = std::make_shared<shell::Invoke>(std::move(call));
    auto& runtime = owned->app_handle().async_runtime();
    runtime.spawn([row, owned](shell::CancelToken) { return run_task(*row, owned); });
    return true;
}

}
