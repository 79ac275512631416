// The troubleshooting page's coverage command: how much of the account stands on disk as
// matching placeholders, and what the quarantine keeps out.
#pragma once

#include <string_view>

#include "cloud_filter/coverage.hpp"
#include "db/connection.hpp"
#include "db/helpers/placeholder_queries.hpp"
#include "ipc/records.hpp"
#include "runtime/error.hpp"

namespace quilta::ipc { class Dispatcher; }

namespace quilta::commands {

// The report as the front end receives it.
ipc::PlaceholderCoverage coverage_record(const cloud_filter::PlaceholderCoverage& report);

// The children of one workspace folder as the enumeration presents them: a child with a queued
// delete is left out, a child with a queued new name goes by that name.
Result<db::WorkspaceChildren> enumerate_children(db::DbConnection& conn, std::string_view workspace_id,
                                                 std::string_view parent_id);

// get_placeholder_coverage over the managed AppState: the report of the open user database and
// the default sync root. Fails only with "No database connection";
// the answer is never null here, there being one sync root whenever a database is open.
void register_coverage_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
