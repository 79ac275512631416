// The activity page: the account's newest events of the last 3 days, as many as the page asks for,
// grouped by organisation, workspace and share (back-filled from the service when none are
// stored), and the acknowledgement of one event at the service.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "ipc/records.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace quilta::ipc { class Dispatcher; }
namespace quilta::state { class AppState; }

namespace quilta::commands {

inline constexpr std::chrono::seconds kActivityFeedWindow{259'200};

// What the grouping names events by: every orgs, workspaces and shares row.
struct ActivityNameSources {
    struct Org {
        std::string org_id, domain, name;
    };
    struct Workspace {
        std::string workspace_id, name;
        std::optional<std::string> org_domain;
    };
    struct Share {
        std::string share_id, title;
        std::optional<std::string> parent_org;
    };
    std::vector<Org> orgs;
    std::vector<Workspace> workspaces;
    std::vector<Share> shares;
};

// A list that cannot be read is taken as empty.
ActivityNameSources load_activity_name_sources(db::DbConnection& conn);

// Places each event under its organisation's workspace or share, or in `other`; containers by
// name, entries newest first (undated last), organisations by name.
ipc::ActivityResponse group_activity_events(std::vector<ipc::EventEntry> events, const ActivityNameSources& names);

// Sorts `events` newest first (undated last) and keeps the first `limit`; true when some were cut.
bool keep_newest(std::vector<ipc::EventEntry>& events, std::uint32_t limit);

// The newest `limit` events of the window, grouped, and whether there were more.
rt::Task<Result<ipc::ActivityResponse>> get_grouped_activity_events(std::shared_ptr<state::AppState> app,
                                                                    std::uint32_t limit);
rt::Task<VoidResult> acknowledge_activity_event(std::shared_ptr<state::AppState> app, std::string event_id);

void register_activity_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
