#include "commands/command.h"

#include "client_control/policy.h"

namespace commands {

unsigned window_bit(std::string_view label)
{
    if (label == "main")
        return kMain;
    if (label == "overlay")
        return kOverlay;
    if (label == "tactical")
        return kTactical;
    if (label == "scanner")
        return kScanner;
    if (label == "scanner-tags")
        return kScannerTags;
    return 0;
}

std::optional<Answer> Windows::refuse(std::string_view label) const
{
    if (any || (labels & window_bit(label)) != 0)
        return std::nullopt;
    if (!refusal)
        return Answer(shell::RawJson { "null" });
    return Answer(std::unexpected(std::string(*refusal)));
}

std::string not_built(std::string_view capability)
{
    return "Not available in this build: " + std::string(capability);
}

std::optional<Answer> admit(const Command& command, std::string_view label)
{
    auto switched_off = [&]() -> std::optional<Answer> {
        if (command.feature && !client_control::enabled(command.feature->name))
            return Answer(std::unexpected(std::string(client_control::kUnavailable)));
        return std::nullopt;
    };
    if (command.feature && command.feature->before_window)
        if (auto off = switched_off())
            return off;
    if (auto refused = command.windows.refuse(label))
        return refused;
    return switched_off();
}

namespace detail {

    Result<const base::json::Value*> optional_member(const shell::Invoke& call, std::string_view key)
    {
        const auto* body = std::get_if<base::json::Value>(&call.payload);
        if (!body)
            return call.argument(key);
        if (body->is_object())
            if (auto found = body->find(key); found != body->end())
                return &*found;
        return nullptr;
    }

}

}
