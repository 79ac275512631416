/*
 * Binds the application's command groups to one dispatcher, which the groups' own register
 * functions fill in turn. No managed state is handed over here: a handler names the state types it
 * needs, such as state::AppState, and they come from the managed-state store. A new group takes
 * effect once its header is included and its register function is called below.
 */
#include "commands/register.hpp"

#include "commands/activity.hpp"
#include "commands/bugsnag.hpp"
#include "commands/changes.hpp"
#include "commands/content_policy.hpp"
#include "commands/coverage.hpp"
#include "commands/downloads.hpp"
#include "commands/file_history.hpp"
#include "commands/files.hpp"
#include "commands/logging.hpp"
#include "commands/mount.hpp"
#include "commands/org_sync_activity.hpp"
#include "commands/orgs.hpp"
#include "commands/session.hpp"
#include "commands/sync.hpp"
#include "commands/updater.hpp"
#include "commands/uploads.hpp"
#include "commands/utility.hpp"
#include "commands/web_links.hpp"

namespace quilta::commands {

void register_all_commands(ipc::Dispatcher& dispatcher) {
    register_web_link_commands(dispatcher, WebAddresses{});
    register_utility_commands(dispatcher);
    register_content_policy_commands(dispatcher);
    register_download_commands(dispatcher);
    register_logging_commands(dispatcher);
    register_mount_preference_commands(dispatcher);
    register_session_commands(dispatcher);
    register_coverage_commands(dispatcher);
    register_updater_commands(dispatcher);
    // Like the web link group, this one takes its own default-constructed WebAddresses, so both
    // start from the same defaults.
    register_file_history_commands(dispatcher, WebAddresses{});
    register_org_sync_activity_commands(dispatcher);
    register_activity_commands(dispatcher);
    register_report_commands(dispatcher);
    register_sync_commands(dispatcher);
    register_upload_commands(dispatcher);
    register_change_commands(dispatcher);
    register_file_commands(dispatcher);
    register_org_commands(dispatcher);
}

}  // namespace quilta::commands
