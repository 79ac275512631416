// Before a sweep's second strike deletes nodes that listings no longer show, each candidate is
// put to the service's node details: a node the service still has outside the trash vetoes its
// own deletion. The vetoes are counted per node, so a listing and a node's own endpoint that keep
// disagreeing become visible instead of looking like a first strike every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "mutations/pending_set.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "sync/api.hpp"

namespace quilta::sync {

inline constexpr std::size_t kAbsenceCheckCap = 200;
inline constexpr std::int32_t kStuckVetoThreshold = 5;

using mutations::NodeIdSet;

struct SweepRow {
    std::string node_id;
    std::string name;
    std::string parent;
    std::string created;
    std::optional<std::string> missing_since;
    bool seen_in_listing = false;
    // The service's id of a node created here and uploaded: the lookup asks by it.
    std::optional<std::string> server_id = std::nullopt;
};

struct SweepCandidate {
    SweepRow row;
    bool temporary = false;
    bool seen = false;
};

// Walks the stale file rows, then the stale folder rows, yielding those that may be put to the
// check: not protected, under a folder this walk listed. A row a delete event pre-flagged is put
// to the check too: the service may still have the node the event named.
class SweepCandidates {
public:
    SweepCandidates(std::vector<SweepRow> files, std::vector<SweepRow> folders, const NodeIdSet& protected_ids,
                    const NodeIdSet& listed_parents);
    std::optional<SweepCandidate> next_sweep_candidate();

private:
    std::vector<SweepRow> files_;
    std::vector<SweepRow> folders_;
    std::size_t index_ = 0;
    bool in_folders_ = false;
    const NodeIdSet& protected_ids_;
    const NodeIdSet& listed_parents_;
};

struct AbsenceCandidate {
    std::string node_id;
    std::string name;
    std::string parent_id;
};

struct AbsenceOutcome {
    std::vector<std::pair<std::string, std::string>> vetoed;  // (node id, name)
    std::vector<std::string> cleared;                         // gone on the service's word
    // No definite answer, or not asked once the lookups stopped: kept with their strike.
    std::vector<std::string> undecided;
};

// One details lookup at a time, for at most the first 200 candidates; temporary ids are skipped.
// Only a 404, a 410 or details that say trashed clear a node for deletion. Any other answer, or
// the rate-limit gate closed before a lookup, stops the lookups: that node and every later one
// are undecided. The candidates beyond the 200 are undecided too. Never fails.
rt::Task<AbsenceOutcome> confirm_absences_with_server(state::AppState& app, ContainerRef container,
                                                      std::vector<AbsenceCandidate> candidates);

// Keeps sweep_vetoes in step with one check; every statement's failure is dropped.
void record_sweep_vetoes(db::DbConnection& conn, std::string_view container_id, const AbsenceOutcome& outcome,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct SweepVetoRow {
    std::int32_t id = 0;
    std::string container_id;
    std::string node_id;
    std::string node_name;
    std::int32_t veto_count = 0;
    std::string first_vetoed_at;
    std::string last_vetoed_at;
    bool operator==(const SweepVetoRow&) const = default;
};

// Rows with at least `threshold` vetoes, the most vetoed first.
Result<std::vector<SweepVetoRow>> load_stuck_sweep_vetoes(db::DbConnection& conn,
                                                          std::int32_t threshold = kStuckVetoThreshold);

}  // namespace quilta::sync
