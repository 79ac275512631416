#include "app/session_link.hpp"

#include "app/paths.hpp"
#include "state/app_state.hpp"

namespace quilta::app {
namespace {

class ShellSessionEvents : public authorization::SessionEvents {
public:
    explicit ShellSessionEvents(ShellPort* shell) : shell_(shell) {}
    void emit(std::string_view event, const std::optional<std::string>& payload) override {
        if (shell_) shell_->emit(event, payload ? ipc::Json(*payload) : ipc::Json(nullptr));
    }

private:
    ShellPort* shell_;
};

}  // namespace

LoginServices make_session_login_services(const Application& app, ipc::ManagedState& managed,
                                          credentials::CredentialStore& store) {
    authorization::AuthStorage storage{store, resolve_app_data_path()};
    // A sign-in completed later starts the refresh timer with these same services.
    auto services = std::make_shared<LoginServices>(default_login_services(storage));
    authorization::SessionHooks hooks;
    hooks.start_token_refresh_timer = [app, services] { start_token_refresh_timer(app, *services); };
    auto session = std::make_shared<authorization::Session>(app.state, storage, std::make_shared<ShellSessionEvents>(app.shell),
                                                            authorization::open_url_with_xdg_open,
                                                            authorization::SessionConfig{}, hooks, app.executor);
    managed.manage(session);
    std::weak_ptr<authorization::Session> weak = session;
    services->transition_to_logged_in = [weak](const Application& a, const authorization::StoredAuth& auth) -> VoidResult {
        auto s = weak.lock();
        if (!s) return fail("The session is gone");
        auto when = auth.expires_at.time_point().value_or(std::chrono::system_clock::time_point::min());
        return rt::block_on(a.executor, authorization::transition_to_logged_in(
                                            s, {auth.auth_token, when, auth.user_id, auth.user_email, auth.refresh_token}));
    };
    services->refresh_auth_single_flight = [weak](const Application&, std::string token) -> rt::Task<RefreshOutcome> {
        auto s = weak.lock();
        if (!s) co_return RefreshOutcome::Transient;
        co_return co_await authorization::refresh_auth_single_flight(s, std::move(token));
    };
    app.services->finish_oauth_login = [weak](std::string url) -> rt::Task<VoidResult> {
        auto s = weak.lock();
        if (!s) co_return fail("The session is gone");
        co_return co_await authorization::finish_oauth_login(s, std::move(url));
    };
    return *services;
}

}  // namespace quilta::app
