#include "base/result.h"
#include "mobile/mobile.h"

#include "assets/assets.h"
#include "client_control/policy.h"
#include "groups/groups.h"
#include "mobile/routes.h"
#include "mobile/server.h"

namespace mobile {

using Slot = base::Guarded<std::optional<RunningServer>>;

struct RunningServer {
    MobileView view;
    std::shared_ptr<Lifetime> lifetime;
    std::shared_ptr<Server> server;
};

namespace {

    // Ends one running period: requests and live channels see the cleared flag, and the listening
    // socket closes.
    void shut(const RunningServer& running)
    {
        running.lifetime->close();
        running.server->close();
    }

    RouteState route_state(const shell::AppHandle& app, const engine::Shared& engine,
        const Navigation& navigation, std::string host, const Options& options)
    {
        RouteState state;
        state.session_token = make_session_token();
        state.expected_host = std::move(host);
        state.engine = engine;
        state.lifetime = std::make_shared<Lifetime>();
        state.permits = std::make_shared<Permits>(kLivePermits);
        state.navigation = navigation;
        state.files = [source = app.context().assets](std::string_view path) {
            return source ? source->read(assets::key_for(path)) : std::nullopt;
        };
        state.group_state = [app]() -> base::json::Value {
            auto groups = app.try_state<groups::Groups>();
            return groups ? groups->state() : base::json::Value();
        };
        state.send_timeout = options.send_timeout;
        state.answer_timeout = options.answer_timeout;
        return state;
    }

}

std::string MobileView::serialize() const { return base::json::to_text(*this); }

MobileService::MobileService(Options options)
    : m_options(options)
    , m_navigation(std::make_shared<base::Guarded<base::json::Value>>(nullptr))
    , m_slot(std::make_shared<Slot>())
{
}

MobileService::~MobileService()
{
    if (auto slot = m_slot->lock(); slot && **slot)
        shut(***slot);
}

boost::asio::awaitable<Result<MobileView>> MobileService::set_enabled(
    shell::AppHandle app, engine::Shared engine, bool enabled)
{
    co_return switch_to(app, engine, enabled);
}

Result<MobileView> MobileService::switch_to(
    const shell::AppHandle& app, const engine::Shared& engine, bool enabled)
{
    // One start or stop at a time: a stop never misses the server a start is about to record.
    std::lock_guard serial(m_lifecycle);
    return enabled ? start(app, engine) : stop();
}

Result<MobileView> MobileService::status() const
{
    auto slot = m_slot->lock();
    if (!slot)
        return std::unexpected(std::string(kFailed));
    return **slot ? (**slot)->view : MobileView {};
}

Result<MobileView> MobileService::start(const shell::AppHandle& app, const engine::Shared& engine)
{
    if (!client_control::enabled("mobileSharing"))
        return std::unexpected(std::string(client_control::kUnavailable));
    {
        auto slot = m_slot->lock();
        if (!slot)
            return std::unexpected(std::string(kFailed));
        if (**slot)
            return (**slot)->view;
    }

    std::array<std::uint8_t, 4> address { 127, 0, 0, 1 };
    if (!m_options.loopback) {
        auto default_route = platform::default_route_ipv4();
        auto chosen = TRY(choose_address(default_route, platform::interface_addresses()));
        address = chosen;
    }
    auto server = TRY(Server::listen(app.async_runtime().executor(), address, m_options.port));

    std::string host = dotted(address) + ":" + std::to_string(server->port());
    RouteState state = route_state(app, engine, m_navigation, host, m_options);
    RunningServer running { MobileView { true, "http://" + host }, state.lifetime, server };
    {
        auto slot = m_slot->lock();
        if (!slot) {
            shut(running);
            return std::unexpected(std::string(kFailed));
        }
        **slot = running;
    }
    // Recorded before the loop starts, so a loop that ends on its own always finds its record.
    std::weak_ptr<Slot> weak_slot = m_slot;
    const Server* identity = running.server.get();
    running.server->run(std::move(state), [weak_slot, identity] {
        auto slot_owner = weak_slot.lock();
        if (!slot_owner)
            return;
        auto slot = slot_owner->lock_taking_over();
        if (*slot && (*slot)->server.get() == identity) {
            (*slot)->lifetime->close();
            slot->reset();
        }
    });
    return running.view;
}

Result<MobileView> MobileService::stop()
{
    std::optional<RunningServer> running;
    {
        auto slot = m_slot->lock();
        if (!slot)
            return std::unexpected(std::string(kFailed));
        running = std::exchange(**slot, std::nullopt);
    }
    if (running)
        shut(*running);
    return MobileView {};
}

boost::asio::awaitable<Result<MobileView>> set_mobile_view(
    const shell::Window& caller, engine::Shared engine, std::shared_ptr<MobileService> service, bool enabled)
{
    // The feature switch is asked by the start itself, so a stop always goes through.
    auto app = caller.app_handle();
    co_return service->switch_to(app, engine, enabled);
}

Result<MobileView> mobile_status(const shell::Window&, const std::shared_ptr<MobileService>& service)
{
    return service->status();
}

Result<void> set_mobile_navigation(
    const shell::Window&, const std::shared_ptr<MobileService>& service, base::json::Value navigation)
{
    auto held = service->navigation()->lock();
    if (!held)
        return std::unexpected(std::string(kFailed));
    **held = std::move(navigation);
    return {};
}

void stop_sharing(const shell::AppHandle& app)
{
    auto service = app.try_state<MobileService>();
    auto engine = app.try_state<base::Guarded<engine::Engine>>();
    if (!service || !engine)
        return;
    (void)service->switch_to(app, engine, false);
}

}
