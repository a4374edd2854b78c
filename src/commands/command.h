#pragma once

// How one command of the front-end is declared: its name, the windows it serves, how it runs, the
// module that owns it, and its body with the parameters the body takes. The table of all commands
// (commands/command_table.cpp) is a list of these; the dispatcher (commands/dispatcher.h) runs them.
//
// A body is a plain function of its owner module. It takes the calling window first, then its
// parameters in the order the row declares them, and answers `Result<X>`:
//
//   Result<shell::RawJson> market::snapshot_command(const shell::Window& caller,
//       const std::shared_ptr<market::Market>& market, std::string mode);
//
//   sync("market_snapshot", ..., body(market::snapshot_command, state<market::Market>,
//   arg<std::string>("mode")))
//
// `arg<T>("key")` is the payload member "key" read into T by T's own reader (`T::from_value` when
// it has one, else the JSON layer's record reader); `std::optional<T>` also takes an absent key or
// null as "not given". `state<T>` is the managed state of type T. X may be `shell::RawJson`
// (passed on unchanged), a JSON value, a record of the JSON layer, or `void` (answered null).

#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace commands {

using Answer = Result<shell::RawJson>;

enum class Mode {
    // Runs inside the dispatcher, on the thread that delivered the call.
    sync,
    // A task on the asynchronous runtime's workers.
    async,
    // A task whose body runs on the blocking pool, one pool task per call.
    pool,
    // A task whose body awaits other asynchronous work of its subsystem.
    awaits,
};

// The window labels a command serves, as bits.
enum WindowBit : unsigned {
    kMain = 1u << 0,
    kOverlay = 1u << 1,
    kTactical = 1u << 2,
    kScanner = 1u << 3,
    kScannerTags = 1u << 4,
};

// The bit of a window label; pinned card windows ("scanner-pin-N") and unknown labels have none,
// so only a command that serves every window accepts them.
unsigned window_bit(std::string_view label);

struct Windows {
    bool any = false;
    unsigned labels = 0;
    // The answer to a window the command does not serve; nothing means such a window is answered
    // null instead of an error.
    std::optional<std::string_view> refusal;
    // Reviewer access must also be unlocked for this session; the owner's body checks it.
    bool reviewer = false;

    // Nothing when `label` is served, else the refusal (an answer of null for `refusal` nullopt).
    std::optional<Answer> refuse(std::string_view label) const;
};

inline constexpr Windows every_window() { return { true, 0, std::nullopt, false }; }
inline constexpr Windows only(unsigned labels, std::string_view refusal = "error.mainWindow")
{
    return { false, labels, refusal, false };
}
inline constexpr Windows for_reviewer(unsigned labels, std::string_view refusal)
{
    return { false, labels, refusal, true };
}
inline constexpr Windows others_answer_null(unsigned labels)
{
    return { false, labels, std::nullopt, false };
}

// A remote feature switch a command asks before it works.
struct Feature {
    std::string_view name;
    // Most switched commands check the window first; one asks the switch before the window.
    bool before_window = false;
};

struct Command;

// Decodes the call's parameters and runs the body; the window and feature checks of `command` run
// after decoding and before the body.
using SyncRunner = std::function<Answer(shell::Invoke& call, const Command& command)>;
using AsyncRunner
    = std::function<boost::asio::awaitable<Answer>(shell::Invoke& call, const Command& command)>;

struct Command {
    std::string_view name;
    Windows windows;
    Mode mode = Mode::sync;
    // The module (folder under src/) that owns the body.
    std::string_view owner;
    std::optional<Feature> feature;
    // Set for Mode::awaits; every other mode runs `run`.
    SyncRunner run;
    AsyncRunner run_async;
    // The capability whose module is not built yet: the command then answers its one error.
    std::optional<std::string_view> missing;
};

// The answer of a command whose owner is not built yet: "Not available in this build: <capability>".
std::string not_built(std::string_view capability);

// The checks that run after decoding: the feature switch (before or after the window, as the row
// says) and the window set. Nothing when the body may run.
std::optional<Answer> admit(const Command& command, std::string_view label);

// ---------------------------------------------------------------------------------------------
// Parameters

template <class T> struct Arg {
    std::string_view key;
    using Decoded = T;
};
template <class T> constexpr Arg<T> arg(std::string_view key) { return { key }; }

template <class T> struct State {
    using Decoded = std::shared_ptr<T>;
};
template <class T> inline constexpr State<T> state {};

namespace detail {

    template <class T> struct is_optional : std::false_type {
    };
    template <class T> struct is_optional<std::optional<T>> : std::true_type {
        using inner = T;
    };

    template <class T>
    concept has_own_reader = requires(const base::json::Value& value)
    {
        {
            T::from_value(value)
            } -> std::same_as<Result<T>>;
    };

    template <class T> Result<T> read_value(const base::json::Value& value)
    {
        if constexpr (std::is_same_v<T, base::json::Value>)
            return value;
        else if constexpr (has_own_reader<T>)
            return T::from_value(value);
        else
            return base::json::from_value<T>(value);
    }

    // A payload member that may be absent: only a bytes payload fails.
    Result<const base::json::Value*> optional_member(const shell::Invoke& call, std::string_view key);

    template <class T> Result<T> decode(const shell::Invoke& call, const Arg<T>& param)
    {
        if constexpr (is_optional<T>::value) {
            auto member = TRY(optional_member(call, param.key));
            if (!member || member->is_null())
                return T {};
            auto read = read_value<typename is_optional<T>::inner>(*member);
            if (!read)
                return std::unexpected(shell::invalid_args(call.command, param.key, read.error()));
            return T { std::move(*read) };
        } else {
            auto member = TRY(call.argument(param.key));
            auto read = read_value<T>(*member);
            if (!read)
                return std::unexpected(shell::invalid_args(call.command, param.key, read.error()));
            return read;
        }
    }

    template <class T> Result<std::shared_ptr<T>> decode(const shell::Invoke& call, const State<T>&)
    {
        return call.app_handle().state<T>();
    }

    template <class X> Answer to_answer(Result<X> result)
    {
        if (!result)
            return std::unexpected(std::move(result.error()));
        if constexpr (std::is_void_v<X>)
            return shell::RawJson { "null" };
        else if constexpr (std::is_same_v<X, shell::RawJson>)
            return std::move(*result);
        else
            return shell::RawJson { base::json::to_text(*result) };
    }

    template <class R> struct answer_of;
    template <class X> struct answer_of<Result<X>> {
        using type = X;
    };

    // Decodes the window and then each parameter in order; the first failure is the answer.
    template <class... P>
    Result<std::tuple<shell::Window, typename P::Decoded...>> decode_all(
        const shell::Invoke& call, const P&... params)
    {
        auto window = TRY(call.window());
        std::tuple<std::optional<typename P::Decoded>...> slots;
        std::optional<std::string> failure;
        auto take = [&](auto& slot, const auto& param) {
            if (failure)
                return;
            auto decoded = decode(call, param);
            if (!decoded)
                failure = std::move(decoded.error());
            else
                slot.emplace(std::move(*decoded));
        };
        std::apply([&](auto&... slot) { (take(slot, params), ...); }, slots);
        if (failure)
            return std::unexpected(std::move(*failure));
        return std::apply(
            [&](auto&... slot) {
                return std::tuple<shell::Window, typename P::Decoded...>(
                    std::move(window), std::move(*slot)...);
            },
            slots);
    }

}

// A body and the parameters it takes after the calling window.
template <class F, class... P> struct Body {
    F function;
    std::tuple<P...> params;
};
template <class F, class... P> Body<F, P...> body(F function, P... params)
{
    return { function, { params... } };
}

// The parameters of a command whose body is not built yet; they are still decoded, so a call
// with a bad argument gets the same answer it will get from the real body.
template <class... P> struct Unbuilt {
    std::string_view capability;
    std::tuple<P...> params;
};
template <class... P> Unbuilt<P...> unbuilt(std::string_view capability, P... params)
{
    return { capability, { params... } };
}

namespace detail {

    template <class... P>
    using Prepared = std::expected<std::tuple<shell::Window, typename P::Decoded...>, Answer>;

    // The decoded parameters, or the call's answer when decoding or the row's checks end it.
    template <class... P>
    Prepared<P...> prepare(const shell::Invoke& call, const Command& command, const std::tuple<P...>& params)
    {
        auto decoded = std::apply([&](const auto&... param) { return decode_all(call, param...); }, params);
        if (!decoded)
            return std::unexpected(Answer(std::unexpected(std::move(decoded.error()))));
        if (auto refused = admit(command, call.window_label))
            return std::unexpected(std::move(*refused));
        return std::move(*decoded);
    }

    template <class F, class... P> SyncRunner sync_runner(Body<F, P...> declared)
    {
        return [declared](shell::Invoke& call, const Command& command) -> Answer {
            auto prepared = prepare(call, command, declared.params);
            if (!prepared)
                return std::move(prepared.error());
            return std::apply(
                [&](auto&... value) { return to_answer(declared.function(value...)); }, *prepared);
        };
    }

    template <class F, class... P> AsyncRunner async_runner(Body<F, P...> declared)
    {
        return [declared](shell::Invoke& call, const Command& command) -> boost::asio::awaitable<Answer> {
            auto prepared = prepare(call, command, declared.params);
            if (!prepared)
                co_return std::move(prepared.error());
            // Named: g++ 12 destroys temporaries of a co_await expression twice.
            auto work = std::apply([&](auto&... value) { return declared.function(value...); }, *prepared);
            auto result = co_await std::move(work);
            co_return to_answer(std::move(result));
        };
    }

    template <class... P> SyncRunner unbuilt_runner(Unbuilt<P...> declared)
    {
        return [declared](shell::Invoke& call, const Command& command) -> Answer {
            auto prepared = prepare(call, command, declared.params);
            if (!prepared)
                return std::move(prepared.error());
            return std::unexpected(not_built(declared.capability));
        };
    }

}

// A row whose body is built. `mode` is sync, async or pool; for pool the dispatcher runs the whole
// body on the blocking pool.
template <class F, class... P>
Command command(std::string_view name, Windows windows, Mode mode, std::string_view owner,
    Body<F, P...> declared, std::optional<Feature> feature = std::nullopt)
{
    Command row { name, windows, mode, owner, feature, {}, {}, std::nullopt };
    row.run = detail::sync_runner(std::move(declared));
    return row;
}

// A row whose body is a coroutine awaiting other asynchronous work: it answers
// `boost::asio::awaitable<Result<X>>`.
template <class F, class... P>
Command awaiting(std::string_view name, Windows windows, std::string_view owner, Body<F, P...> declared,
    std::optional<Feature> feature = std::nullopt)
{
    Command row { name, windows, Mode::awaits, owner, feature, {}, {}, std::nullopt };
    row.run_async = detail::async_runner(std::move(declared));
    return row;
}

// A row whose owner is not built yet: it decodes its parameters, checks its windows and feature,
// then answers not_built(capability).
template <class... P>
Command missing(std::string_view name, Windows windows, Mode mode, std::string_view owner,
    Unbuilt<P...> declared, std::optional<Feature> feature = std::nullopt)
{
    Command row { name, windows, mode, owner, feature, {}, {}, declared.capability };
    row.run = detail::unbuilt_runner(std::move(declared));
    return row;
}

}
