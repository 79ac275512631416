// What the processor's files share: its logger, clock and test points, the counted retry, and
// what a job's variant hands back of its calls to the service. Internal to src/mutations.
#pragma once

#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "mutations/processor.hpp"
#include "state/app_state.hpp"

namespace quilta::mutations::processing {

// Files log by a `logger` of their own, which a unity batch keeps apart; each names this one so.
inline constexpr log::Logger processor_logger("quilta_desktop_lib::mutations::processor");

inline WallTime now_of(const MutationProcessor& p) { return p.app.state->clock().wall_now(); }

inline api::GeneralError general(const Error& e) { return api::GeneralError(e.message); }

inline void emit(const MutationProcessor& p, std::string_view event) {
    if (p.app.emit) p.app.emit(event);
}

inline void at(const MutationProcessor& p, std::string_view point, const MutationJob& job) {
    if (p.config.at) p.config.at(point, job);
}

inline const char* folder_table(const MutationJob& job) {
    return job.container_type == "share" ? "share_folders" : "workspace_folders";
}

// The count and the state that holds it change together.
VoidResult write_counted_retry(db::DbConnection& conn, const MutationJob& job, const MutationState& next, WallTime now);

struct Success {
    std::optional<storage::CreatedFolder> created;  // Mkdir
    // The folder was removed here while it was being created, and the answer is provably the
    // folder this request made (not one that existed before, nothing in it).
    bool made_by_request = false;
    bool transferred = false;
    bool deferred = false;  // not pushed: to be sent again
};

// A failure to be handed on, or a success (nullopt).
using Step = std::optional<api::GeneralError>;

// What a variant's calls came to, its claim made.
struct Outcome {
    Success success;
    Step failed;
    // The variant settled the job itself (deferred or failed outright): what the job's run returns.
    std::optional<VoidResult> settled;
};

// One per variant. `named_as` is the node id the job was loaded with (a folder's temporary id
// before it was settled); `sent_before` says the job was dispatched before without a recorded
// outcome.
rt::Task<Outcome> execute_mkdir(MutationProcessor& p, const MutationJob& job, const MutationPayload::Mkdir& mkdir);
rt::Task<Outcome> execute_rename(MutationProcessor& p, const MutationJob& job, const MutationPayload::Rename& rename);
rt::Task<Outcome> execute_move(MutationProcessor& p, const MutationJob& job, const MutationPayload::Move& move);
rt::Task<Outcome> execute_rename_and_move(MutationProcessor& p, const MutationJob& job,
                                          const MutationPayload::RenameAndMove& both);
rt::Task<Outcome> execute_delete(MutationProcessor& p, const MutationJob& job, std::string_view named_as);
rt::Task<Outcome> execute_transfer(MutationProcessor& p, const MutationJob& job, const MutationPayload::Transfer& transfer,
                                   bool sent_before);

}  // namespace quilta::mutations::processing
