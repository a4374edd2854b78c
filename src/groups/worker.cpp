#include "groups/worker.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "base/thread_name.h"
#include "client_config/client_config.h"
#include "client_control/policy.h"
#include "engine/group_state.h"
#include "platform/protected_file.h"

#include <algorithm>
#include <cmath>
#include <openssl/crypto.h>
#include <system_error>

namespace groups {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    constexpr auto kPresenceInterval = 30s;
    constexpr auto kSyncInterval = 500ms;
    constexpr auto kPendingInterval = 5s;
    constexpr auto kQueueWait = 50ms;
    constexpr std::uint32_t kMaxFailures = 5;

    void answer(Request& request, Result<json::Value> value)
    {
        try {
            request.reply.set_value(std::move(value));
        } catch (const std::future_error&) {
        }
    }

    json::Value number_or_null(double value)
    {
        return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
    }

    bool text_equals(const json::Value& value, const char* key, std::string_view text)
    {
        if (!value.is_object())
            return false;
        auto found = value.find(key);
        return found != value.end() && found->is_string() && found->get_ref<const std::string&>() == text;
    }

    json::Value member_or_null(const json::Value& value, const char* key)
    {
        if (!value.is_object())
            return nullptr;
        auto found = value.find(key);
        return found == value.end() ? json::Value(nullptr) : *found;
    }

    void remove_token(json::Value& state)
    {
        if (state.is_object())
            state.erase("token");
    }

    // Deletes the file; true when it is gone (also when it never existed).
    bool delete_file(const fs::path& path)
    {
        std::error_code error;
        fs::remove(path, error);
        return !error;
    }

    // Replaced whole and flushed: an id cut short would make the next start a new installation.
    bool write_plain_file(const fs::path& path, std::string_view text)
    {
        return base::write_file_atomically(path, text, base::kept::installation_id.temporary_extension())
            .has_value();
    }

    std::optional<std::string> read_trimmed(const fs::path& path)
    {
        auto bytes = base::read_file(path, base::kept::installation_id.cap);
        if (!bytes)
            return std::nullopt;
        return std::string(base::trim_unicode_space(*bytes));
    }

    class Worker {
    public:
        explicit Worker(WorkerInputs inputs)
            : m_in(std::move(inputs))
            , m_connection(trust_store_path(), m_in.self_test ? std::string() : m_in.pin,
                  m_in.self_test ? group_transport::FirstUse::trusted : group_transport::FirstUse::refused,
                  m_in.limits)
        {
        }

        // Runs until "presence-close" (handed back with its answer, to be sent once this worker
        // and its connection are gone) or until no sender is left.
        std::optional<std::pair<Request, Result<json::Value>>> run()
        {
            establish_installation();
            auto now = Clock::now();
            m_presence_due = now;
            m_next_tick = now;
            m_ping_due = now;
            for (;;) {
                if (m_presence_allowed && !m_in.server.empty() && Clock::now() >= m_presence_due) {
                    (void)send_presence(false);
                    m_presence_due = Clock::now() + kPresenceInterval;
                }

                now = Clock::now();
                auto wait = m_next_tick <= now
                    ? 0ms
                    : std::min<std::chrono::milliseconds>(
                        std::chrono::ceil<std::chrono::milliseconds>(m_next_tick - now), kQueueWait);
                auto received = m_in.requests.receive(wait);
                if (std::holds_alternative<Closed>(received))
                    return std::nullopt;
                if (auto* request = std::get_if<Request>(&received)) {
                    if (request->action == "presence-close")
                        return std::pair { std::move(*request), close_presence() };
                    handle(*request);
                }

                now = Clock::now();
                if (!client_control::enabled("squad")) {
                    m_next_tick = now + kQueueWait;
                    continue;
                }
                if (m_session) {
                    read_pushes();
                    if (Clock::now() >= m_next_tick)
                        sync_step();
                } else {
                    m_next_tick = now + kSyncInterval;
                    if (!m_in.server.empty() && now >= m_ping_due)
                        check_connection();
                }
            }
        }

    private:
        fs::path beside_session(const std::string& name) const
        {
            return m_in.session_file.parent_path() / name;
        }

        fs::path trust_store_path() const
        {
            if (m_in.self_test)
                return beside_session("group-trust-smoke-" + make_uuid() + ".bin");
            return beside_session(std::string(base::kept::group_trust.name()));
        }

        void establish_installation()
        {
            fs::path file = beside_session(std::string(base::kept::installation_id.name()));
            std::optional<std::string> id;
            if (auto text = read_trimmed(file))
                id = normalise_uuid(*text);
            if (!id) {
                id = make_uuid();
                (void)write_plain_file(file, *id);
            }
            m_installation_id = *id;
            m_presence_session = make_uuid();
            auto stored = read_trimmed(file);
            bool kept = stored && *stored == m_installation_id;
            if (!kept)
                kept = write_plain_file(file, m_installation_id);
            m_presence_allowed = kept && !m_in.self_test;
        }

        Result<json::Value> send_presence(bool closed)
        {
            json::Value body = json::Value::object();
            if (closed)
                body["closed"] = true;
            body["installationId"] = m_installation_id;
            body["sessionId"] = m_presence_session;
            body["version"] = m_in.version;
            return m_connection.request(m_in.server, "presence", std::nullopt, body);
        }

        Result<json::Value> close_presence()
        {
            if (m_presence_allowed && !m_in.server.empty())
                return send_presence(true);
            return json::Value { { "ok", true } };
        }

        void handle(Request& request)
        {
            const std::string& action = request.action;
            if (action == "join" || action == "create")
                answer(request, join_or_create(action, request.payload));
            else if (action == "leave")
                answer(request, leave());
            else if (action == "action")
                answer(request, room_action(request.payload));
            else
                answer(request, base::error_message("group.invalidRequest"));
        }

        bool accepted(const json::Value& state) const
        {
            return engine::pins_and_position(state, m_in.engine).has_value();
        }

        void save_session(const Credentials& session) const
        {
            if (auto bytes = write_session(session))
                (void)platform::write_protected_file(m_in.session_file, kSessionRole, *bytes);
        }

        Result<json::Value> join_or_create(const std::string& action, const json::Value& payload)
        {
            if (m_session)
                return base::error_message("group.alreadyJoined");

            std::string address = m_in.server;
            bool from_payload = false;
            if (m_in.self_test && address.empty()) {
                auto url = payload.is_object() ? payload.find("serverUrl") : payload.end();
                address = payload.is_object() && url != payload.end() && url->is_string()
                    ? url->get<std::string>()
                    : std::string();
                from_payload = true;
            }
            // A server named by the payload must be this machine: the self-test is no way to send
            // the session elsewhere.
            auto normalised
                = from_payload ? loopback_address(address) : client_config::group_server_address(address);
            if (!normalised)
                return std::unexpected(normalised.error());

            if (!payload.is_null() && !payload.is_object())
                return base::error_message("group.invalidRequest");
            std::string name;
            if (payload.is_object()) {
                auto given = payload.find("name");
                if (given != payload.end() && given->is_string())
                    name = std::string(base::trim_unicode_space(given->get_ref<const std::string&>()));
            }

            std::string token = make_client_token();
            json::Value body = payload.is_object() ? payload : json::Value::object();
            body["clientToken"] = token;
            if (action == "create" && !m_in.self_test) {
                auto locked = m_in.engine ? m_in.engine->lock() : std::nullopt;
                if (!locked)
                    return base::error_message("group.unavailable");
                add_create_seeds(body, (*locked)->settings);
            }

            Credentials record { *normalised, token, name, PendingJoin { action, body } };
            auto bytes = TRY(write_session(record));
            TRY(platform::write_protected_file(m_in.session_file, base::kept::group_session.name(), bytes));

            auto reply = m_connection.request(record.url, action, std::nullopt, body);
            // An answer that fails the state check counts as a retryable failure: the session file
            // written above and the worker then agree that the join is still under way.
            if (reply && !accepted(*reply))
                reply = base::error_message("group.unavailable");
            if (!reply) {
                if (!is_retryable(reply.error())) {
                    (void)delete_file(m_in.session_file);
                    return std::unexpected(reply.error());
                }
                json::Value state = offline_state(record.url, record.name);
                state["status"] = "reconnecting";
                m_in.groups->publish_state(std::move(state), record);
                m_session = std::move(record);
                m_next_tick = Clock::now() + 2s;
                return m_in.groups->state();
            }

            json::Value state = std::move(*reply);
            if (!text_equals(state, "status", "pending"))
                record.pending.reset();
            save_session(record);
            remove_token(state);
            m_in.groups->publish_state(std::move(state), record);
            m_next_tick = record.pending ? Clock::now() + kPendingInterval : Clock::now();
            m_session = std::move(record);
            m_failures = 0;
            return m_in.groups->state();
        }

        Result<json::Value> leave()
        {
            if (m_session) {
                (void)m_connection.request(m_session->url, "leave", m_session->token, json::Value::object());
            }
            std::error_code error;
            fs::remove(m_in.session_file, error);
            if (error && error != std::errc::no_such_file_or_directory)
                return base::error_message("group.saveSession");
            m_session.reset();
            json::Value state = offline_state(m_in.server, "");
            m_in.groups->store_state(state);
            return state;
        }

        Result<json::Value> room_action(const json::Value& payload)
        {
            if (!m_session)
                return base::error_message("group.notJoined");
            auto reply = m_connection.request(m_session->url, "action", m_session->token, payload);
            if (!reply && reply.error() == "group.unavailable")
                reply = m_connection.request(m_session->url, "action", m_session->token, payload);
            if (!reply)
                return reply;
            if (!accepted(*reply))
                return base::error_message("group.unavailable");
            remove_token(*reply);
            m_in.groups->publish_state(std::move(*reply), *m_session);
            return m_in.groups->state();
        }

        void read_pushes()
        {
            auto pushed = m_connection.take_pushed_state();
            if (!pushed || !text_equals(*pushed, "status", "online") || !accepted(*pushed))
                return;
            remove_token(*pushed);
            m_in.groups->publish_state(std::move(*pushed), *m_session);
        }

        void sync_step()
        {
            Credentials session = *m_session;
            Result<json::Value> reply;
            if (!session.pending) {
                json::Value body;
                {
                    auto locked = m_in.engine->lock_taking_over();
                    body = sync_body(*locked, m_in.version);
                }
                reply = m_connection.request(session.url, "sync", session.token, body);
            } else {
                reply = m_connection.request(
                    session.url, session.pending->action, std::nullopt, session.pending->payload);
            }
            if (reply && !accepted(*reply))
                reply = base::error_message("group.unavailable");

            if (reply) {
                if (!text_equals(*reply, "status", "pending") && session.pending) {
                    m_session->pending.reset();
                    save_session(*m_session);
                }
                remove_token(*reply);
                m_in.groups->publish_state(std::move(*reply), *m_session);
                m_failures = 0;
                m_next_tick = Clock::now()
                    + (m_session->pending ? std::chrono::milliseconds(kPendingInterval) : kSyncInterval);
                return;
            }

            const std::string& error = reply.error();
            m_failures = std::min(m_failures + 1, kMaxFailures);
            bool pending = session.pending.has_value();
            std::string status = "reconnecting";
            if (error == "group.sessionExpired")
                status = pending ? "offline" : "expired";
            else if (pending && !is_retryable(error))
                status = "offline";
            json::Value state = m_in.groups->state();
            if (!state.is_object())
                state = json::Value::object();
            state["status"] = status;
            if (status != "reconnecting" && pending)
                state["roomId"] = nullptr;
            state["error"] = error;
            m_in.groups->publish_state(std::move(state), session);
            if (status != "reconnecting") {
                m_session.reset();
                (void)delete_file(m_in.session_file);
            }
            m_next_tick = Clock::now() + std::chrono::seconds(1u << m_failures);
        }

        void check_connection()
        {
            auto reply = m_connection.request(m_in.server, "ping", std::nullopt, json::Value::object());
            bool good = reply.has_value();
            json::Value error = good ? json::Value(nullptr) : json::Value(reply.error());
            json::Value state = m_in.groups->state();
            if (!state.is_object())
                state = json::Value::object();
            auto connected = state.find("connected");
            bool same = connected != state.end() && connected->is_boolean() && connected->get<bool>() == good
                && member_or_null(state, "error") == error;
            if (!same) {
                state["connected"] = good;
                state["error"] = error;
                write_diagnostics(good, error);
                m_in.groups->store_state(std::move(state));
            }
            m_ping_due = Clock::now() + (good ? 5s : 3s);
        }

        void write_diagnostics(bool good, const json::Value& error) const
        {
            if (!m_in.app_data_folder)
                return;
            json::Value record = json::Value::object();
            record["at"] = now_ms();
            record["connected"] = good;
            record["error"] = error;
            record["server"] = m_in.server;
            (void)write_plain_file(
                *m_in.app_data_folder / "diagnostics" / "group-connection.json", json::to_text(record));
        }

        WorkerInputs m_in;
        group_transport::Connection m_connection;
        std::optional<Credentials> m_session = m_in.session;
        std::string m_installation_id;
        std::string m_presence_session;
        bool m_presence_allowed = false;
        Clock::time_point m_presence_due;
        Clock::time_point m_next_tick;
        Clock::time_point m_ping_due;
        std::uint32_t m_failures = 0;
    };

}

json::Value sync_body(const engine::Engine& engine, std::string_view version)
{
    const auto& settings = engine.settings;
    json::Value body = json::Value::object();
    body["captureMode"] = settings.captureMode;
    body["chatProtocol"] = 1u;
    body["clientVersion"] = std::string(version);
    body["floor"] = settings.floor ? json::Value(*settings.floor) : json::Value(nullptr);
    body["mapId"] = settings.mapId;
    body["mode"] = settings.gameMode;
    json::Value position = nullptr;
    if (engine.running && !engine.test_mode && engine.position) {
        const auto& fix = *engine.position;
        position = json::Value::object();
        position["heading"] = fix.heading ? number_or_null(*fix.heading) : json::Value(nullptr);
        position["observedAt"] = fix.observedAt;
        position["x"] = number_or_null(fix.x);
        position["y"] = number_or_null(fix.y);
        position["z"] = number_or_null(fix.z);
    }
    body["position"] = position;
    body["positionPaused"] = engine.running && (engine.capture_paused || engine.resume_pending);
    json::Value shared = json::Value::array();
    std::string prefix = settings.gameMode + ":";
    for (const auto& entry : settings.quests.shared) {
        if (entry.starts_with(prefix))
            shared.push_back(entry.substr(prefix.size()));
    }
    json::Value quests = json::Value::object();
    quests["active"] = settings.quests.active;
    quests["completed"] = settings.quests.completed;
    quests["shared"] = shared;
    body["quests"] = quests;
    return body;
}

void add_create_seeds(json::Value& payload, const model::Settings& settings)
{
    json::Value pins = json::Value::array();
    for (const auto& pin : own_pins(settings.pins)) {
        std::string text;
        json::Writer writer(text);
        model::UserPin::serialize(writer, pin);
        auto value = json::parse(text);
        if (value)
            pins.push_back(std::move(*value));
    }
    payload["seedPins"] = std::move(pins);
    payload["seedTarget"] = seed_target(settings);
}

void worker(WorkerInputs inputs)
{
    base::name_this_thread("group-worker");
    std::optional<std::pair<Request, Result<json::Value>>> last;
    {
        Worker running(std::move(inputs));
        last = running.run();
    }
    // The program may end as soon as "presence-close" is answered, so nothing of this thread's
    // TLS state may be left by then.
    OPENSSL_thread_stop();
    if (last)
        answer(last->first, std::move(last->second));
}

}
