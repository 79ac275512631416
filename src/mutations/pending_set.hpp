// One container's unfinished mutation jobs as a node sync pass sees them: loaded before the
// pass's first listing, asked about every listed node, filled with what the listings showed, and
// consumed at the end by confirm_pending_jobs, which retires the pushed jobs the listings
// confirmed (deletes and transfers at their second absence). A set serves one pass.
//
// Lock order: confirmed, conflict, seen. Each mark takes only its own lock for one insert;
// confirm_pending_jobs takes all three in that order. Everything else is read-only after the
// load and read without a lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::mutations {

struct PendingRemoval {
    std::string node_id;
    std::int32_t job_id = 0;
    std::optional<std::string> confirm_missing_since;
    bool operator==(const PendingRemoval&) const = default;
};

struct PendingEntry {
    // A delete or transfer of the node is queued or awaits confirmation: keep out of it.
    struct Removal {
        bool operator==(const Removal&) const = default;
    };
    struct RenameMove {
        std::optional<std::string> new_name, new_parent_id, old_name, old_parent_id;
        std::int32_t job_id = 0;
        bool pushed = false;
        bool operator==(const RenameMove&) const = default;
    };
    std::variant<Removal, RenameMove> value;

    bool is_removal() const { return std::holds_alternative<Removal>(value); }
    const RenameMove* rename_move() const { return std::get_if<RenameMove>(&value); }
    bool operator==(const PendingEntry&) const = default;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NodeIdSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

class PendingSet {
public:
    PendingSet() = default;
    PendingSet(PendingSet&& other) noexcept;
    PendingSet& operator=(PendingSet&&) = delete;

    // Filled by the load, read-only afterwards.
    std::vector<PendingRemoval> removals;                  // pushed deletes and transfers, by job id
    std::vector<std::int32_t> pushed_mkdir_job_ids;        // by job id
    std::vector<std::int32_t> pushed_rename_move_job_ids;  // by job id
    std::unordered_map<std::string, PendingEntry, TextHash, std::equal_to<>> entries;
    NodeIdSet pending_node_ids;                            // the stale sweep keeps these
    std::unordered_set<std::int32_t> pushed_job_ids;

    const PendingEntry* entry_for(std::string_view node_id) const;
    bool is_pending(std::string_view node_id) const { return pending_node_ids.find(node_id) != pending_node_ids.end(); }

    // Safe from the pass's concurrent tasks.
    void mark_seen(std::string_view node_id);
    void mark_confirmed(std::int32_t job_id);
    void mark_conflict(std::int32_t job_id);
    // Only pushed jobs may be retired by a listing; anything else is logged at debug and refused.
    bool can_retire(std::int32_t job_id, std::string_view action) const;

    // Copies of the marks, for the confirmation and for tests.
    NodeIdSet seen_removals() const;
    std::vector<std::int32_t> confirmed_job_ids() const;
    std::vector<std::int32_t> conflict_job_ids() const;

private:
    friend void confirm_pending_jobs(PendingSet& set, db::DbConnection& conn, std::string_view walk_started_at,
                                     bool walk_clean);

    mutable std::mutex confirmed_mutex_;
    std::vector<std::int32_t> confirmed_;  // guarded by confirmed_mutex_
    mutable std::mutex conflict_mutex_;
    std::vector<std::int32_t> conflict_;  // guarded by conflict_mutex_
    mutable std::mutex seen_mutex_;
    NodeIdSet seen_;  // guarded by seen_mutex_
};

// Two statements on the caller's connection: the container's pushed jobs, then those not yet
// pushed. A failing statement or an undecodable row fails the load: a pass without its set must
// end unclean before listing anything, or it would undo the queued changes it cannot see.
Result<PendingSet> load_pending_set(db::DbConnection& conn, std::string_view container_type,
                                    std::string_view container_id);

// The last step of a pass: deletes the jobs the pass confirmed or found in conflict and, for a
// pass that listed the whole container (`walk_clean`), auto-confirms pushed renames and moves,
// retires pushed folder creations and runs the two strikes of pushed deletes and transfers.
// `walk_started_at` is the rfc3339 time taken before the pass's first listing. Failures are
// logged; nothing reaches the caller.
void confirm_pending_jobs(PendingSet& set, db::DbConnection& conn, std::string_view walk_started_at, bool walk_clean);

}  // namespace quilta::mutations
