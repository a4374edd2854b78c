#include "base/result.h"
#include "shell/app_core.h"

#include <exception>

namespace shell {

// The invoke path of the core -----------------------------------------------------------------------

void AppCore::invoke(InvokeRequest request)
{
    auto state = std::make_shared<Responder::State>();
    state->command = request.command;
    state->deliver = [weak = weak_from_this(), reply = std::move(request.reply)](Result<RawJson> answer) {
        auto core = weak.lock();
        if (!core || !reply)
            return;
        if (core->on_main_thread()) {
            reply(std::move(answer));
            return;
        }
        core->m_backend->post([reply, answer = std::move(answer)]() mutable { reply(std::move(answer)); });
    };
    Responder responder(state);
    bool app_origin = request.origin == kAppOrigin;

    if (request.command.starts_with("plugin:")) {
        if (!m_context.authority.allows(request.command, request.window_label, app_origin)) {
            responder.reject(request.command + " not allowed on window `" + request.window_label
                + "` from origin " + request.origin);
            return;
        }
        responder.answer(builtin(request));
        return;
    }
    // Only the program's own pages may reach its commands.
    if (!app_origin) {
        responder.reject("Command " + request.command + " not allowed from origin " + request.origin);
        return;
    }
    Invoke call;
    call.command = std::move(request.command);
    call.payload = std::move(request.payload);
    call.window_label = std::move(request.window_label);
    call.origin = std::move(request.origin);
    call.responder = std::move(responder);
    call.m_core = shared_from_this();
    bool handled = false;
    try {
        handled = m_invoke_handler && m_invoke_handler(call);
    } catch (const std::exception& e) {
        call.responder.reject("Command " + call.command + " failed: " + e.what());
        return;
    } catch (...) {
        call.responder.reject("Command " + call.command + " failed");
        return;
    }
    if (!handled)
        call.responder.reject("Command " + call.command + " not found");
}

Result<base::json::Value> AppCore::builtin(const InvokeRequest& request)
{
    const std::string& op = request.command;
    auto slot = find_slot(request.window_label);
    if (!slot)
        return base::error_message("current webview is not a WebviewWindow");
    const base::json::Value* args = std::get_if<base::json::Value>(&request.payload);
    auto text_arg = [&](const char* key) -> Result<std::string> {
        if (!args || !args->is_object() || !args->contains(key) || !(*args)[key].is_string())
            return base::error_message(invalid_args(op, key, "expected a string"));
        return (*args)[key].get<std::string>();
    };
    auto payload_arg = [&]() -> base::json::Value {
        if (args && args->is_object() && args->contains("payload"))
            return (*args)["payload"];
        return nullptr;
    };
    if (op == "plugin:event|listen" || op == "plugin:event|unlisten") {
        auto event = TRY(text_arg("event"));
        if (!valid_event_name(event))
            return base::error_message("invalid event name `" + event + "`");
        if (op == "plugin:event|listen") {
            std::uint64_t id = m_next_page_listener++;
            slot->page_listeners[event].insert(id);
            return base::json::Value(id);
        }
        if (!args->contains("eventId") || !(*args)["eventId"].is_number_unsigned())
            return base::error_message(invalid_args(op, "eventId", "expected an unsigned integer"));
        auto listening = slot->page_listeners.find(event);
        if (listening != slot->page_listeners.end()) {
            listening->second.erase((*args)["eventId"].get<std::uint64_t>());
            if (listening->second.empty())
                slot->page_listeners.erase(listening);
        }
        return base::json::Value(nullptr);
    }
    if (op == "plugin:event|emit") {
        auto event = TRY(text_arg("event"));
        TRY(emit(std::nullopt, event, RawJson { dump(payload_arg()) }, request.window_label));
        return base::json::Value(nullptr);
    }
    if (op == "plugin:event|emit_to") {
        auto event = TRY(text_arg("event"));
        auto target = TRY(text_arg("target"));
        TRY(emit(target, event, RawJson { dump(payload_arg()) }, request.window_label));
        return base::json::Value(nullptr);
    }
    if (op == "plugin:window|is_visible") {
        auto visible = TRY(slot->native->is_visible());
        return base::json::Value(visible);
    }
    if (op == "plugin:window|start_dragging") {
        TRY(slot->native->start_dragging());
        return base::json::Value(nullptr);
    }
    return base::error_message(op + " is not available");
}

// Responder -------------------------------------------------------------------------------------

Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        if (m_state && !m_state->answered)
            reject("Command " + m_state->command + " dropped its answer");
        m_state = std::move(other.m_state);
    }
    return *this;
}

Responder::~Responder()
{
    if (m_state && !m_state->answered)
        reject("Command " + m_state->command + " dropped its answer");
}

bool Responder::answer(Result<RawJson> answer)
{
    if (!m_state || m_state->answered.exchange(true))
        return false;
    m_state->deliver(std::move(answer));
    return true;
}

bool Responder::answer(Result<base::json::Value> answer)
{
    if (!answer)
        return this->answer(Result<RawJson>(std::unexpected(std::move(answer.error()))));
    return this->answer(Result<RawJson>(RawJson { dump(*answer) }));
}

bool Responder::resolve(const base::json::Value& value)
{
    return answer(Result<RawJson>(RawJson { dump(value) }));
}

bool Responder::resolve(RawJson value) { return answer(Result<RawJson>(std::move(value))); }

bool Responder::reject(std::string error_text)
{
    return answer(Result<RawJson>(std::unexpected(std::move(error_text))));
}

bool Responder::answered() const { return m_state && m_state->answered; }

// Invoke ------------------------------------------------------------------------------------------

Result<Window> Invoke::window() const
{
    if (m_core)
        if (auto slot = m_core->find_slot(window_label))
            return m_core->make_window(*slot);
    return base::error_message("current webview is not a WebviewWindow");
}

AppHandle Invoke::app_handle() const { return AppHandle(m_core); }

Result<const base::json::Value*> Invoke::argument(std::string_view key) const
{
    if (!std::holds_alternative<base::json::Value>(payload))
        return base::error_message(invalid_args(command, key,
            "command " + command + " expected a value for key " + std::string(key)
                + " but the IPC call used a bytes payload"));
    const base::json::Value& body = std::get<base::json::Value>(payload);
    if (body.is_object())
        if (auto found = body.find(key); found != body.end())
            return &*found;
    return base::error_message(
        invalid_args(command, key, "command " + command + " missing required key " + std::string(key)));
}

}
