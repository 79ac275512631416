/*
 * Answers the login-state question from the session in AppState and passes the three sign-in
 * actions on to the authorization coroutines. The query needs AppState, while the actions work on
 * the shared authorization::Session; nothing is cached between them here.
 */
#include "commands/session.hpp"

#include "authorization/session.hpp"
#include "ipc/dispatcher.hpp"
#include "json/time.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {

void register_session_commands(ipc::Dispatcher& dispatcher) {
    using authorization::Session;
    dispatcher.handle<ipc::cmd::GetLoginState, state::AppState>(
        [](const ipc::CallContext&, std::shared_ptr<state::AppState> state) -> ipc::GetLoginStateCommandResult {
            // Read once, so the logged-in test and the three fields below speak of the same
            // result.
            auto current = state->get_auth_session();
            if (!current) return {ipc::GetLoginStateCommandResult::LoggedOut{}};
            // Tokens never leave the program through this answer.
            return {ipc::GetLoginStateCommandResult::LoggedIn{current->user_id, current->user_email, format_rfc3339_z(current->expires_at)}};
        });
    dispatcher.handle<ipc::cmd::StartLogin, Session>([](ipc::CallContext, std::shared_ptr<Session> session) -> ipc::Task<VoidResult> {
        co_return co_await authorization::start_login(session);
    });
    // The URL is taken by value because a coroutine keeps its own copy of such parameters; it
    // stays valid until it is moved on.
    dispatcher.handle<ipc::cmd::CompleteLogin, Session>(
        [](ipc::CallContext, std::shared_ptr<Session> session, std::string callback_url) -> ipc::Task<VoidResult> {
            co_return co_await authorization::complete_login(session, std::move(callback_url));
        });
    dispatcher.handle<ipc::cmd::Logout, Session>([](ipc::CallContext, std::shared_ptr<Session> session) -> ipc::Task<VoidResult> {
        co_return co_await authorization::perform_logout(session);
    });
}

}  // namespace quilta::commands
