/*
 * Converts the default content policy between its enum and its stored text, and serves the get and
 * set commands over one settings row. Both commands take a connection first and fail with the
 * shared text when there is none.
 */
#include "commands/content_policy.hpp"

#include "commands/settings_table.hpp"
#include "db/helpers/settings.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {

// The text is the name in the enum's variant table; a value outside that table gives "on_demand".
std::string_view content_policy_text(ipc::DefaultContentPolicy policy) {
    for (const auto& v : ipc::EnumTraits<ipc::DefaultContentPolicy>::variants())
        if (v.value == policy) return v.name;
    return "on_demand";
}

// An empty optional compares unequal to both texts, so a missing row falls through to OnDemand.
// The match is exact: "Keep_Files" also gives OnDemand.
ipc::DefaultContentPolicy content_policy_from_stored(const std::optional<std::string>& stored) {
    if (stored == "keep_files") return ipc::DefaultContentPolicy::KeepFiles;
    if (stored == "sync_everything") return ipc::DefaultContentPolicy::SyncEverything;
    return ipc::DefaultContentPolicy::OnDemand;
}

void register_content_policy_commands(ipc::Dispatcher& dispatcher) {
    dispatcher.handle<ipc::cmd::GetDefaultContentPolicy, state::AppState>(
        [](const ipc::CallContext&, std::shared_ptr<state::AppState> app) -> Result<ipc::DefaultContentPolicy> {
            auto conn = app->get_db_connection();
            if (!conn) return fail(std::string(kNoDatabaseConnection));
            return content_policy_from_stored(db::load_setting_value(*conn, KEY_DEFAULT_CONTENT_POLICY));
        });
    // `policy` is decoded before the body runs: a text outside the three forms never gets here.
    dispatcher.handle<ipc::cmd::SetDefaultContentPolicy, state::AppState>(
        [](const ipc::CallContext&, std::shared_ptr<state::AppState> app, ipc::DefaultContentPolicy policy) -> VoidResult {
            auto conn = app->get_db_connection();
            if (!conn) return fail(std::string(kNoDatabaseConnection));
            return db::store_setting_value(*conn, KEY_DEFAULT_CONTENT_POLICY, content_policy_text(policy));
        });
}

}  // namespace quilta::commands
