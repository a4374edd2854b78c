#include "groups/start.h"

#include "base/app_data.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/leftovers.h"
#include "base/overrides.h"
#include "base/thread_name.h"
#include "client_config/client_config.h"
#include "engine/group_state.h"
#include "groups/notifier.h"
#include "groups/worker.h"
#include "notifications/app_notifications.h"
#include "platform/protected_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace groups {

std::string server_address(bool self_test)
{
    if (self_test) {
        const char* value = std::getenv(std::string(kGroupSmokeVariable).c_str());
        if (!value)
            return {};
        auto address = groups::loopback_address(value);
        return address ? *address : std::string();
    }
    std::string configured = client_config::load().groupServerUrl;
#ifdef TOLLENBROOK_TEST_HOOKS
    // A test server listens on a port of its own; the pinned certificate stays the configured one.
    if (auto value = base::test_override(base::TestOverride::group_server))
        configured = std::move(*value);
#endif
    auto address = client_config::group_server_address(configured);
    return address ? *address : std::string();
}

std::filesystem::path self_test_file(std::string_view name)
{
    // A base::kept::group_self_test.
    static std::mutex guard;
    static std::filesystem::path folder;
    static std::vector<base::Leftover> noted;
    std::lock_guard lock(guard);
    if (folder.empty()) {
        std::string pattern = (base::temporary_folder() / "tollenbrook-group-check-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            folder = pattern;
        } else {
            // The self-test then fails on its first write, which says why. No fixed name in the
            // shared folder stands in: another user could have made it and planted files there.
            std::fprintf(stderr, "groups: the self-test's folder could not be made in %s: %s\n",
                base::temporary_folder().c_str(), base::system_error_text(errno).c_str());
            folder = "/dev/null/tollenbrook-group-check";
        }
    }
    std::filesystem::path file = folder / name;
    noted.emplace_back(file.string(), folder.string());
    // What an interrupted write leaves beside it goes too.
    noted.emplace_back(std::filesystem::path(file).replace_extension(".next").string(), folder.string());
    return file;
}

std::optional<groups::Credentials> stored_session(
    const std::filesystem::path& file, const std::string& server, const client_config::ClientConfig& config)
{
    auto bytes = platform::read_protected_file(file, groups::kSessionRole);
    if (!bytes)
        return std::nullopt;
    auto session = groups::read_session(*bytes);
    const auto& move = config.groupServerMigration;
    if (session && !move.formerUrl.empty() && session->url == move.formerUrl && server == move.productionUrl
        && config.groupServerFingerprint == move.productionFingerprint) {
        session->url = server;
        // Kept in memory even when it cannot be written back; the next start migrates again.
        if (auto text = groups::write_session(*session))
            (void)platform::write_protected_file(file, groups::kSessionRole, *text);
    }
    if (!session || !client_config::group_server_address(session->url) || session->url != server)
        return std::nullopt;
    return *session;
}

groups::Value initial_state(const std::string& server, const std::optional<groups::Credentials>& session,
    std::optional<groups::Value> resumed, const engine::Shared& engine)
{
    if (!session)
        return groups::offline_state(server, "");
    groups::Value state = resumed && resumed->is_object() && engine::pins_and_position(*resumed, engine)
        ? std::move(*resumed)
        : groups::offline_state(session->url, session->name);
    state["status"] = "reconnecting";
    state["connected"] = false;
    return state;
}

std::shared_ptr<groups::Groups> start(const shell::AppHandle& app, const engine::Shared& engine,
    bool self_test, std::optional<groups::Value> resumed)
{
    std::string server = server_address(self_test);
    std::filesystem::path folder;
    if (auto resolved = app.app_data_dir())
        folder = *resolved;
    // The self-test never touches the user's own session.
    std::filesystem::path session_file
        = self_test ? self_test_file(base::kept::group_session.name()) : base::kept::group_session.in(folder);
    auto session = stored_session(session_file, server, client_config::load());

    groups::Value initial = initial_state(server, session, std::move(resumed), engine);

    auto [sender, receiver] = groups::request_channel();
    auto shared = std::make_shared<groups::Groups>(std::move(initial), std::move(sender),
        [app](const groups::Value& state) { (void)app.emit(std::string(groups::kStateEvent), state); });

    groups::WorkerInputs inputs { std::move(receiver), session_file, server, session, shared, engine,
        self_test, client_config::load().groupServerFingerprint, app.version(),
        folder.empty() ? std::nullopt : std::optional(folder), {} };
    std::thread(groups::worker, std::move(inputs)).detach();
    app.manage(shared);
    return shared;
}

void start_notifier(
    const shell::AppHandle& app, std::shared_ptr<groups::Groups> groups, engine::Shared engine)
{
    std::thread([app, groups = std::move(groups), engine = std::move(engine)] {
        base::name_this_thread("group-notify");
        groups::notify_loop(groups, engine, [&app](const groups::GroupToast& toast) {
            notifications::send_toast(app, toast.title, toast.body, toast.sound);
        });
    }).detach();
}

void close_presence(const shell::AppHandle& app)
{
    if (auto groups = app.try_state<groups::Groups>())
        (void)groups->request("presence-close", groups::Value::object());
}

}
