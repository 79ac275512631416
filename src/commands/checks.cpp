/*
 * Turns an absent pooled connection into the shared error text, and otherwise moves it out to the
 * caller.
 */
#include "commands/checks.hpp"

#include "commands/settings_table.hpp"

namespace quilta::commands {

Result<db::DbConnection> require_connection(const state::AppState& app) {
    auto conn = app.get_db_connection();
    if (!conn) return fail(std::string(kNoDatabaseConnection));
    return std::move(*conn);
}

}  // namespace quilta::commands
