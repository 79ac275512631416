// The first checks of a command that needs the login session or the user's database, with their
// texts; the session is checked before the database.
#pragma once

#include <string_view>

#include "db/connection.hpp"
#include "runtime/error.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {

inline constexpr std::string_view kNotLoggedIn = "Not logged in";

inline Result<state::AuthSession> require_session(const state::AppState& app) {
    auto session = app.get_auth_session();
    if (!session) return fail(std::string(kNotLoggedIn));
    return std::move(*session);
}

// One pooled connection of the user's database, or "No database connection".
Result<db::DbConnection> require_connection(const state::AppState& app);

}  // namespace quilta::commands
