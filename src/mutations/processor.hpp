// The mutation processor: one task per login that pushes the queued jobs to the service, oldest
// first and one at a time, and settles each by its outcome (pushed, deferred, requeued, retried
// with backoff, paused while the service is unreachable, or failed).
//
// Exactly once: a job's claim (its state set to Executing, compared against the row as loaded)
// commits before any request; everything a success writes commits in one immediate transaction,
// and wakes, events, notices and syncs follow it. A run killed in between leaves the job
// Executing; the next start makes it a counted retry, and every call is safe to send again.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authorization/session.hpp"
#include "mutations/state.hpp"
#include "quilta/api/connectivity.hpp"
#include "quilta/api/error.hpp"
#include "quilta/storage/operations.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::mutations {

using namespace std::chrono_literals;

struct ProcessorConfig {
    rt::Clock::Duration pool_wait = 2s;
    rt::Clock::Duration regular_wait = 5s;
    rt::Clock::Duration idle_wait = 30s;
    std::size_t batch_size = 20;
    std::chrono::seconds debounce{5};
    std::chrono::seconds backoff_base{5};
    std::chrono::seconds backoff_cap{300};
    // Called at "claimed" (the claim committed), "answered" (the service answered, nothing of the
    // outcome written yet) and "between" (a rename-and-move's move made, its rename not sent).
    std::function<void(std::string_view point, const MutationJob& job)> at;
};

// What the processor reaches of the areas above it.
struct ProcessorServices {
    // A sync of one container ("workspace" or "share"); its outcome is not read.
    std::function<rt::Task<void>(std::string container_type, std::string container_id)> run_targeted_sync;
    // The tree must be derived again (after a transfer).
    std::function<void()> notify_filesystem_changed;
    // A folder created here now exists at the service.
    std::function<void(std::string container_type, std::string temp_folder_id)> folder_created;
    // The single-flight token refresh after the service refused `failed_token`.
    std::function<rt::Task<authorization::RefreshOutcome>(std::string failed_token)> refresh_auth;
};

struct MutationProcessor {
    MutationApp app;
    std::shared_ptr<rt::WakeSignal> wake = std::make_shared<rt::WakeSignal>();
    // The upload processor's wake; without one, the one AppState holds at the time.
    std::shared_ptr<rt::WakeSignal> upload_wake;
    std::shared_ptr<api::ConnectivityState> connectivity;
    ProcessorServices services;
    ProcessorConfig config;
    // Set by a turn or a failure that found the service unreachable; the first turn that finds it
    // reachable again takes the paused jobs up and clears it.
    std::shared_ptr<std::atomic<bool>> offline_mark = std::make_shared<std::atomic<bool>>(false);
};

// The service's id of a folder a payload names: "root" (and the container's own id) as "root",
// none while the folder exists only here, "Parent folder row not found for {}" without its row.
Result<std::optional<std::string>> resolve_server_folder_id(const MutationApp& app, std::string_view container_type,
                                                            std::string_view container_id, std::string_view folder_id);

// Stores a rewritten payload; the rows changed (0 when the job is gone).
Result<std::int64_t> update_mutation_job_payload(db::DbConnection& conn, std::int32_t id, std::string_view payload_json,
                                                 WallTime now);

// "Unknown container type: {}" for anything but "workspace" and "share".
Result<storage::ContainerRef> parse_job_container(const MutationJob& job);

// Carries out one job. An error means the job's row keeps what was written so far.
rt::Task<VoidResult> process_mutation_job(MutationProcessor& processor, MutationJob job);

// Settles a failed step: billing, authentication, network, rate limit, permanent or counted.
rt::Task<void> handle_mutation_error(MutationProcessor& processor, const MutationJob& job, api::GeneralError failure);

// Ends the job Failed; settles a delete's history row and cascades a failed folder creation. The
// failure is recorded in the node's history and the transfer history, and the front end is told.
void fail_mutation_job(MutationProcessor& processor, const MutationJob& job, const std::string& reason);

// The name a job's node goes by: the one a rename or creation gives it, else its row's, else the
// one its delete recorded; "" when none is known.
std::string mutation_node_name(db::DbConnection& conn, const MutationJob& job);

VoidResult increment_mutation_retry_count(db::DbConnection& conn, std::int32_t id, WallTime now);

// Moves every row of category `from` to `to`, leaving the state; the rows changed.
Result<std::int64_t> move_mutation_jobs_category(db::DbConnection& conn, std::string_view from, std::string_view to,
                                                 WallTime now);

// A container ("workspace" or "share" and its id) whose jobs a turn passes over.
struct HeldContainer {
    std::string type, id;
    auto operator<=>(const HeldContainer&) const = default;
};

// Active and retrying jobs with an id above `after_id`, by id, none of the `held` containers.
Result<std::vector<MutationJob>> load_processable_mutation_jobs(db::DbConnection& conn, std::int32_t after_id,
                                                                std::size_t limit, std::span<const HeldContainer> held = {});

// Once per task: jobs a previous run left Executing become counted retries, and the category
// "paused" goes back to "active" (the states stay).
void recover_incomplete_mutation_jobs(MutationProcessor& processor);

// FullBatch: the turn ran a whole batch and some of it left the queue, so more may be due now.
enum class TurnEnd { Done, NoDatabase, FullBatch };
rt::Task<TurnEnd> run_mutation_turn(MutationProcessor& processor);

// The task: waits for a database, recovers, then a turn after every wake or regular wait (at once
// after a full batch), until `token` is cancelled.
rt::Task<void> mutation_processor_run(std::shared_ptr<MutationProcessor> processor, rt::CancellationToken token);

}  // namespace quilta::mutations
