// get_file_history: one node's recorded history, newest first, with a title, whether the node is
// still in the local tree and the best address for opening it (or its nearest surviving ancestor)
// on the service's web site. The web-address builders live here too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/web_links.hpp"
#include "db/connection.hpp"
#include "db/helpers/file_history.hpp"
#include "db/helpers/shares.hpp"
#include "ipc/records.hpp"
#include "runtime/error.hpp"

namespace quilta::state { class AppState; }

namespace quilta::commands {

// "https://{org_domain}.{web_domain}", or "https://{web_domain}" for no domain, an empty one or
// one that is not a single DNS label (a service value must not choose the host).
std::string web_base_url(const WebAddresses& web, const std::optional<std::string>& org_domain);

// The organisation domain of a share: its parent workspace's, else its parent organisation's.
std::optional<std::string> share_org_domain(db::DbConnection& conn, const db::DbShare& share);

// Addresses of a workspace folder, a share folder (by local folder id), a workspace root and a
// share root. Folders are addressed by the service's id: a folder created here that the service
// does not know yet has no address, so its builder fails like a missing row.
Result<std::string> workspace_folder_url(db::DbConnection& conn, const WebAddresses& web, std::string_view folder_id);
Result<std::string> share_folder_url(db::DbConnection& conn, const WebAddresses& web, std::string_view folder_id);
Result<std::string> workspace_root_url(db::DbConnection& conn, const WebAddresses& web, std::string_view workspace_id);
Result<std::string> share_root_url(db::DbConnection& conn, const WebAddresses& web, std::string_view share_id);

Result<ipc::FileHistoryResponse> get_file_history(const state::AppState& app, const WebAddresses& web,
                                                  const ipc::HistorySubject& subject);

void register_file_history_commands(ipc::Dispatcher& dispatcher, WebAddresses web);

}  // namespace quilta::commands
