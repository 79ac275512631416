// Filling the local activity feed from the service's event search when the activity view finds
// no recent event: every page is fetched before a database connection is taken, and the store
// runs on the blocking pool, so neither a connection nor a runtime worker waits on the network.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "quilta/api/endpoints/events.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace quilta::history {

// A connection of the signed-in user's database, or the reason there is none.
using ConnectionSource = std::function<Result<db::DbConnection>()>;

// Fetches up to 10 pages of 250 events created at or after `created_min`, stores those with an
// event id (INSERT OR IGNORE) and prunes rows older than 7 days. Returns every fetched entry, in
// fetched order, those without an event id included. A failed page stores nothing; a failed
// insert fails the backfill; a failed prune is logged and the backfill still succeeds. `clock`
// (the fetch time) must outlive the task.
rt::Task<Result<std::vector<api::EventEntry>>> backfill_activity_events(std::string access_token, std::string user_id,
                                                                        std::string created_min, ConnectionSource connect,
                                                                        const rt::Clock& clock);

}  // namespace quilta::history
