/*
 * Loads one container's mutation jobs into a PendingSet for a walk of the server listing, and
 * afterwards retires pushed jobs by what the walk found. load_pending_set reads the pushed rows
 * first and the unpushed ones second, and that order decides which entry a node ends up with.
 * During the walk callers look up entries and leave marks, with a mutex for each kind of mark. The
 * loaded members are read without a lock, so they must not change once the set is shared.
 * confirm_pending_jobs then turns marks and absences into deletes and missing flags.
 */
#include "mutations/pending_set.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include <sqlite3.h>

#include "base/log.hpp"
#include "db/helpers/mutation_job_row.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "db/sql.hpp"
#include "mutations/state.hpp"

namespace quilta::mutations {

namespace {

const log::Logger logger("quilta_desktop_lib::mutations::pending_set");

// A side that the payload does not change stays empty. None for Mkdir, Delete and Transfer, which
// the callers handle separately.
std::optional<PendingEntry::RenameMove> rename_move_of(const MutationPayload& p, std::int32_t job_id, bool pushed) {
    if (const auto* r = p.get<MutationPayload::Rename>())
        return PendingEntry::RenameMove{r->new_name, {}, r->old_name, {}, job_id, pushed};
    if (const auto* m = p.get<MutationPayload::Move>())
        return PendingEntry::RenameMove{{}, m->new_parent_id, {}, m->old_parent_id, job_id, pushed};
    if (const auto* b = p.get<MutationPayload::RenameAndMove>())
        return PendingEntry::RenameMove{b->new_name, b->new_parent_id, b->old_name, b->old_parent_id, job_id, pushed};
    return std::nullopt;
}

// A transfer counts as a removal because the node leaves this container; from here on it is
// tracked and retired just like a delete.
bool is_removal(const MutationPayload& p) {
    return p.get<MutationPayload::Delete>() || p.get<MutationPayload::Transfer>();
}

// One row of the load, borrowed from the statement until the next step.
struct LoadedRow {
    std::int32_t id = 0;
    std::string_view node_id, payload_json, state_json;
    // Start time of the walk that first missed the node, as confirm_pending_jobs writes it; empty
    // when no such flag stands.
    std::optional<std::string_view> confirm_missing_since;
};

// Steps one statement of the load over the container's rows of the given categories, oldest
// first, through the engine's own interface: a NULL where a job needs a value fails the whole
// load, as read_mutation_job_row would, but only what the set keeps is taken, without copies.
template <class F>
VoidResult each_row(db::DbConnection& conn, std::string_view categories, std::string_view container_type,
                    std::string_view container_id, F&& take) {
    // `categories` becomes part of the SQL text, so it must be a fixed condition from this code
    // and not data. The parentheses matter: AND binds tighter than OR, so without them the
    // container test would apply only to the last category and jobs of other containers would come
    // in.
    const std::string sql = std::string("SELECT ") + db::kMutationJobColumns + " FROM mutation_jobs WHERE (" +
                            std::string(categories) + ") AND container_type = ? AND container_id = ? ORDER BY id ASC";
    sqlite3* db = conn.handle();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
    // Owns the statement from here on, so each return below finalizes it, including those on an
    // error.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s(raw, &sqlite3_finalize);
    // SQLITE_STATIC makes no copy, so both texts must stay valid until the statement is finalized;
    // as arguments of this call they do. The lengths are passed because a string_view need not end
    // in a NUL.
    sqlite3_bind_text(raw, 1, container_type.data(), static_cast<int>(container_type.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw, 2, container_id.data(), static_cast<int>(container_id.size()), SQLITE_STATIC);
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db));
        const db::MutationJobRowView view(raw);
        if (!view.complete()) return fail(std::string(db::kUnexpectedNull));
        const LoadedRow row{view.id(), view.node_id(), view.payload_json(), view.state_json(), view.confirm_missing_since()};
        take(row);
    }
}

// The exact text match spares a parse for the usual row. Other spellings go through the parser,
// and a state it cannot read counts as not pushed.
bool reads_pushed(std::string_view state_json) {
    if (state_json == "\"Pushed\"") return true;  // the form every writer stores
    auto state = parse_mutation_state(state_json);
    return state && state->is<MutationState::Pushed>();
}

// One statement "{head} WHERE id IN (...)" per chunk of ids, `head_values` bound first; `settled`
// hears each chunk with its outcome. A chunk is one statement, so a failing one changes none of
// its rows.
template <class F>
void exec_id_chunks(db::DbConnection& conn, std::string_view head, std::span<const std::optional<std::string>> head_values,
                    std::span<const std::int32_t> ids, F&& settled) {
    // With a chunk size of 500, 1200 ids would run as 500, 500 and 200. An empty list runs no
    // statement and never calls `settled`.
    for (std::size_t start = 0; start < ids.size(); start += db::kIdChunkSize) {
        const auto chunk = ids.subspan(start, std::min(db::kIdChunkSize, ids.size() - start));
        auto done = db::db_try([&] {
            SQLite::Statement s(conn.db(), std::string(head) + " WHERE " + db::in_condition("id", chunk.size()));
            // One counter runs through both loops: with one head value the ids start at
            // placeholder 2, with none at 1.
            int i = 1;
            for (const auto& v : head_values) db::bind_opt(s, i++, v);
            for (auto id : chunk) s.bind(i++, id);
            return s.exec();
        });
        // Called on failure as well, and the loop goes on, so one failing chunk does not keep the
        // later ones from being tried.
        settled(chunk, done);
    }
}

// Failures are only logged. A flag that was not written leaves the job as it was, so a later pass
// can try again.
void update_ids(db::DbConnection& conn, std::string_view head, const std::optional<std::string>& value,
                std::span<const std::int32_t> ids, std::string_view failure) {
    exec_id_chunks(conn, head, std::span(&value, 1), ids, [&](std::span<const std::int32_t>, const auto& done) {
        if (!done) logger.error(failure, {{"error", done.error().message}});
    });
}

bool contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Mutexes cannot be moved, so the new set starts with its own and only the data is carried over.
PendingSet::PendingSet(PendingSet&& other) noexcept
    : removals(std::move(other.removals)),
      pushed_mkdir_job_ids(std::move(other.pushed_mkdir_job_ids)),
      pushed_rename_move_job_ids(std::move(other.pushed_rename_move_job_ids)),
      entries(std::move(other.entries)),
      pending_node_ids(std::move(other.pending_node_ids)),
      pushed_job_ids(std::move(other.pushed_job_ids)) {
    // Moved only before the pass shares the set; the marks are taken under their locks anyway.
    std::scoped_lock lock(other.confirmed_mutex_, other.conflict_mutex_, other.seen_mutex_);
    confirmed_ = std::move(other.confirmed_);
    conflict_ = std::move(other.conflict_);
    seen_ = std::move(other.seen_);
}

// Points into `entries`, so it stays valid only as long as that entry is neither erased nor moved
// away.
const PendingEntry* PendingSet::entry_for(std::string_view node_id) const {
    auto it = entries.find(node_id);
    return it == entries.end() ? nullptr : &it->second;
}

void PendingSet::mark_seen(std::string_view node_id) {
    std::lock_guard lock(seen_mutex_);
    seen_.emplace(node_id);
}

// The check needs no lock because pushed_job_ids is filled during the load and only read
// afterwards. The same job may be marked twice; the list keeps both.
void PendingSet::mark_confirmed(std::int32_t job_id) {
    if (!can_retire(job_id, "confirm")) return;
    std::lock_guard lock(confirmed_mutex_);
    confirmed_.push_back(job_id);
}

void PendingSet::mark_conflict(std::int32_t job_id) {
    if (!can_retire(job_id, "conflict")) return;
    std::lock_guard lock(conflict_mutex_);
    conflict_.push_back(job_id);
}

// An entry can carry the id of a rename that is still waiting to be sent. Retiring that job would
// delete the user's change before it ran, so only ids loaded as pushed pass.
bool PendingSet::can_retire(std::int32_t job_id, std::string_view action) const {
    if (pushed_job_ids.contains(job_id)) return true;
    logger.debug("Ignoring retirement of a mutation job that is not pushed", {{"job_id", job_id}, {"action", action}});
    return false;
}

// Returns a copy taken under the lock; marks made later do not show up in it.
NodeIdSet PendingSet::seen_removals() const {
    std::lock_guard lock(seen_mutex_);
    return seen_;
}

std::vector<std::int32_t> PendingSet::confirmed_job_ids() const {
    std::lock_guard lock(confirmed_mutex_);
    return confirmed_;
}

std::vector<std::int32_t> PendingSet::conflict_job_ids() const {
    std::lock_guard lock(conflict_mutex_);
    return conflict_;
}

Result<PendingSet> load_pending_set(db::DbConnection& conn, std::string_view container_type,
                                    std::string_view container_id) {
    PendingSet set;
    auto pushed = each_row(conn, "status_category = 'pushed'", container_type, container_id, [&](const LoadedRow& job) {
        // The category column alone is not enough: a row whose state says otherwise is left out of
        // the set entirely, even out of pending_node_ids.
        if (!reads_pushed(job.state_json)) return;
        // Recorded before the payload is parsed, so a job with an unreadable payload can still be
        // retired by id although it yields no entry.
        set.pushed_job_ids.insert(job.id);
        auto payload = parse_mutation_payload(job.payload_json);
        if (!payload) return;
        if (payload->get<MutationPayload::Mkdir>()) {
            // A pushed Mkdir does not make its node pending, and it lifts the mark of an older
            // pushed job. Rows come oldest first: rename job 4 followed by Mkdir job 7 leaves the
            // node unmarked, while the reverse order leaves it marked.
            if (auto it = set.pending_node_ids.find(job.node_id); it != set.pending_node_ids.end())
                set.pending_node_ids.erase(it);
            set.pushed_mkdir_job_ids.push_back(job.id);
            return;
        }
        set.pending_node_ids.emplace(job.node_id);
        if (auto rename = rename_move_of(*payload, job.id, true)) {
            // Each pushed rename is listed for retirement, but the node has one entry, that of the
            // newest: with jobs 5 and 8 both ids are listed and the entry belongs to 8.
            set.pushed_rename_move_job_ids.push_back(job.id);
            // A pushed delete or transfer of the node stands: the walk must keep out of it.
            auto [it, added] = set.entries.try_emplace(std::string(job.node_id), PendingEntry{*rename});
            if (!added && !it->second.is_removal()) it->second = PendingEntry{std::move(*rename)};
        } else {
            set.entries.insert_or_assign(std::string(job.node_id), PendingEntry{PendingEntry::Removal{}});
            // One record per job, not per node, because each delete or transfer carries its own
            // missing flag. The strings are copied since the row's views end with the next step.
            set.removals.push_back({std::string(job.node_id), job.id,
                                    job.confirm_missing_since ? std::optional<std::string>(*job.confirm_missing_since)
                                                              : std::nullopt});
        }
    });
    if (!pushed) return fail("Failed to load pending mutation jobs: " + pushed.error().message);
    auto unpushed = each_row(
        conn, "status_category = 'active' OR status_category = 'retrying' OR status_category = 'paused'",
        container_type, container_id, [&](const LoadedRow& job) {
            // Marked before parsing, so a queued job with an unreadable payload still makes its
            // node pending.
            set.pending_node_ids.emplace(job.node_id);
            auto payload = parse_mutation_payload(job.payload_json);
            if (!payload) return;
            if (is_removal(*payload)) {
                // A queued delete or transfer beats a rename entry, pushed or not: the user removed
                // the folder, and walking into it would bring its children back.
                set.entries.insert_or_assign(std::string(job.node_id), PendingEntry{PendingEntry::Removal{}});
            } else if (auto rename = rename_move_of(*payload, job.id, false)) {
                // try_emplace leaves an existing entry alone. With pushed rename 5 and queued
                // rename 8 the entry stays that of job 5, which the walk can confirm; among queued
                // renames the oldest wins, and a removal stands.
                set.entries.try_emplace(std::string(job.node_id), PendingEntry{std::move(*rename)});
            }
        });
    if (!unpushed) return fail("Failed to load pending mutation jobs: " + unpushed.error().message);
    return set;
}

void confirm_pending_jobs(PendingSet& set, db::DbConnection& conn, std::string_view walk_started_at, bool walk_clean) {
    // Both locks are held to the end, database writes included, so a late mark waits and cannot
    // slip in between the copy and the deletes. They are taken in the order confirmed, conflict,
    // seen; other code that needs several must keep to it.
    std::unique_lock confirmed_lock(set.confirmed_mutex_);
    std::unique_lock conflict_lock(set.conflict_mutex_);
    std::vector<std::int32_t> retire = set.confirmed_;
    retire.insert(retire.end(), set.conflict_.begin(), set.conflict_.end());

    // Absence proves something only after a complete walk. After a failed one just the explicitly
    // marked jobs are retired, and the missing flags stay as they are.
    if (walk_clean) {
        for (auto id : set.pushed_rename_move_job_ids) {
            // Already copied into `retire` above; without this test the id would be listed twice.
            if (contains(set.confirmed_, id) || contains(set.conflict_, id)) continue;
            logger.info("Auto-confirming rename/move job: node not seen in server listing", {{"job_id", id}});
            retire.push_back(id);
        }
        // A removal needs two clean walks without the node. A walk starting at 10:00 misses it and
        // flags the job with 10:00; the next, starting at 10:05, misses it again, finds 10:00
        // earlier than 10:05 and retires the job. If the second walk sees the node, the flag is
        // cleared and the count starts over.
        std::vector<std::int32_t> strike, clear;
        {
            std::lock_guard seen_lock(set.seen_mutex_);
            for (const auto& r : set.removals) {
                const bool seen = set.seen_.find(r.node_id) != set.seen_.end();
                if (seen) {
                    if (r.confirm_missing_since) clear.push_back(r.job_id);
                } else if (r.confirm_missing_since && std::string_view(*r.confirm_missing_since) < walk_started_at) {
                    retire.push_back(r.job_id);  // missing from an earlier pass too
                } else {
                    // No flag yet, or one not older than this walk. The test compares text, so
                    // `walk_started_at` must keep one fixed format and time zone, in which text
                    // order is time order.
                    strike.push_back(r.job_id);
                }
            }
        }
        update_ids(conn, "UPDATE mutation_jobs SET confirm_missing_since = ?", std::string(walk_started_at), strike,
                   "Failed to flag delete jobs as missing");
        update_ids(conn, "UPDATE mutation_jobs SET confirm_missing_since = ?", std::nullopt, clear,
                   "Failed to clear delete-job missing flag");
        // Pushed creations need no second walk and no mark: one clean pass retires those that were
        // loaded.
        retire.insert(retire.end(), set.pushed_mkdir_job_ids.begin(), set.pushed_mkdir_job_ids.end());
    }

    // A chunk a statement: one commit for thousands of jobs, not one each. An id listed twice is
    // logged twice.
    exec_id_chunks(conn, "DELETE FROM mutation_jobs", {}, retire, [](std::span<const std::int32_t> chunk, const auto& done) {
        // The outcome belongs to the whole chunk, so each of its ids is logged with the same
        // result. After a failure the rows remain and can be loaded again by a later pass.
        for (auto id : chunk) {
            if (!done)
                logger.error("Failed to delete confirmed mutation job", {{"job_id", id}, {"error", done.error().message}});
            else
                logger.info("Confirmed and deleted pushed mutation job", {{"job_id", id}});
        }
    });
}

}  // namespace quilta::mutations
