/*
 * Decides which rows missing from a listing may be deleted, and keeps count of the refusals.
 * SweepCandidates filters the stale rows, files before folders. confirm_absences_with_server then
 * asks the service about each candidate in turn and sorts the ids into cleared, vetoed and
 * undecided. record_sweep_vetoes takes that outcome and updates the sweep_vetoes table, where a
 * node's count grows with each repeated veto. load_stuck_sweep_vetoes reads back the nodes whose
 * count has reached a threshold.
 */
#include "sync/absence.hpp"

#include "base/log.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/sql.hpp"
#include "db/temp_ids.hpp"
#include "quilta/api/rate_limit.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::absence");

// Protection wins over everything else. A row whose parent was not listed is held back too,
// because its absence from the listing then proves nothing.
bool selectable(const SweepRow& row, const NodeIdSet& protected_ids, const NodeIdSet& listed_parents) {
    if (protected_ids.find(row.node_id) != protected_ids.end()) return false;
    return listed_parents.find(row.parent) != listed_parents.end();
}

// Reads the fields in the column order of kVetoColumns; a change to one needs the same change in
// the other.
SweepVetoRow read_veto_row(SQLite::Statement& s) {
    db::RowReader r(s);
    SweepVetoRow row;
    row.id = r.i32();
    row.container_id = r.text();
    row.node_id = r.text();
    row.node_name = r.text();
    row.veto_count = r.i32();
    row.first_vetoed_at = r.text();
    row.last_vetoed_at = r.text();
    return row;
}

const std::string kVetoColumns =
    "SELECT id, container_id, node_id, node_name, veto_count, first_vetoed_at, last_vetoed_at FROM sweep_vetoes";

}  // namespace

// Takes over both row vectors but keeps plain references to the two sets, so the caller must keep
// the sets alive as long as this object.
SweepCandidates::SweepCandidates(std::vector<SweepRow> files, std::vector<SweepRow> folders,
                                 const NodeIdSet& protected_ids, const NodeIdSet& listed_parents)
    : files_(std::move(files)), folders_(std::move(folders)), protected_ids_(protected_ids),
      listed_parents_(listed_parents) {}

// Each call resumes at index_, skips rows that fail selectable and returns the next one that
// passes. The switch from files to folders happens once; after the last folder, further calls keep
// returning none.
std::optional<SweepCandidate> SweepCandidates::next_sweep_candidate() {
    for (;;) {
        auto& rows = in_folders_ ? folders_ : files_;
        if (index_ >= rows.size()) {
            if (in_folders_) return std::nullopt;
            std::vector<SweepRow>().swap(files_);  // released before the folders are read
            in_folders_ = true;
            index_ = 0;
            continue;
        }
        SweepRow& row = rows[index_++];
        if (!selectable(row, protected_ids_, listed_parents_)) continue;
        SweepCandidate c;
        // Both flags are taken before the row is moved out below. The emptied slot is not visited
        // again, as index_ has already passed it.
        c.temporary = db::is_temp_id(row.node_id);
        c.seen = row.seen_in_listing;
        c.row = std::move(row);
        return c;
    }
}

// Each candidate without a temporary id ends in exactly one of the three lists. The coroutine owns
// the candidates and moves their strings into the outcome, while app is held by reference and must
// outlive the task.
rt::Task<AbsenceOutcome> confirm_absences_with_server(state::AppState& app, ContainerRef container,
                                                      std::vector<AbsenceCandidate> candidates) {
    AbsenceOutcome outcome;
    if (candidates.empty()) co_return outcome;
    std::string listed;
    for (const auto& c : candidates) {
        if (!listed.empty()) listed += ", ";
        listed += c.name + "[" + c.node_id + "]";
    }
    logger.info("Confirming inferred deletions against the server before sweeping",
                {{"container_id", container.id}, {"count", candidates.size()}, {"candidates", listed}});
    // The listing alone never deletes: the rows past the cap keep their strike and wait for the
    // lookups of a later sweep, by which the ones asked now are gone or cleared.
    if (candidates.size() > kAbsenceCheckCap) {
        logger.warn("Too many stale rows to check individually \u2014 the remainder keep their strike for a later sweep",
                    {{"container_id", container.id},
                     {"checked", kAbsenceCheckCap},
                     {"unchecked", candidates.size() - kAbsenceCheckCap}});
    }
    // Once one answer is not definite the service cannot be trusted to say what is gone: the
    // rest of this sweep keeps its strikes, unchecked rows included.
    bool stopped = false;
    // Points at the string literals passed to stop, so it is still valid when the warning is
    // written after the loop.
    const char* stopped_by = nullptr;
    log::Fields stop_fields;
    // Keeps the reason instead of logging it at once, so that the single warning after the loop
    // can also give the final number of undecided nodes.
    auto stop = [&](const char* message, log::Fields fields) {
        stopped = true;
        stopped_by = message;
        stop_fields = std::move(fields);
    };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto& c = candidates[i];
        // Temporary ids land in none of the lists, yet they use up a position under the cap: with
        // 10 of them among the first 200 candidates, at most 190 lookups are made.
        if (db::is_temp_id(c.node_id)) continue;
        if (i >= kAbsenceCheckCap) {
            outcome.undecided.push_back(std::move(c.node_id));
            continue;
        }
        if (!stopped) {
            // The gate is asked again before each lookup, since a pause may begin while an earlier
            // one is awaited. The logged seconds are truncated, so 1.5 seconds left shows as 1.
            if (const auto pause = api::rate_limit_remaining(); pause && *pause > rt::Clock::Duration::zero())
                stop("Rate limited \u2014 sweep candidates not yet asked keep their strike",
                     {{"remaining_secs", std::chrono::duration_cast<std::chrono::seconds>(*pause).count()}});
        }
        if (stopped) {
            outcome.undecided.push_back(std::move(c.node_id));
            continue;
        }
        auto asked = look_up_node(app, container, c.node_id);
        NodeLookup lookup = co_await std::move(asked);
        if (lookup.answer == NodeLookup::Answer::Unknown) {
            stop("Node details lookup gave no definite answer \u2014 sweep candidates not yet confirmed keep their strike",
                 {{"node_id", c.node_id}});
            outcome.undecided.push_back(std::move(c.node_id));
            continue;
        }
        if (lookup.answer == NodeLookup::Answer::Gone) {
            outcome.cleared.push_back(std::move(c.node_id));
            continue;
        }
        // Present is the one answer left here, and look_up_node fills in the details whenever it
        // gives that answer.
        const NodeDetails& details = *lookup.details;
        // Only an explicit true clears the node. A missing marker falls through to the veto below,
        // so an unknown trash state never permits a delete.
        if (details.in_trash && *details.in_trash) {
            logger.warn("details reports node trashed \u2014 not a veto, letting the sweep proceed",
                        {{"container_id", container.id}, {"node_id", c.node_id}, {"name", c.name}});
            outcome.cleared.push_back(std::move(c.node_id));
            continue;
        }
        if (!details.in_trash)
            logger.warn("details carried no trash marker \u2014 trash state is unknown for this node",
                        {{"container_id", container.id}, {"node_id", c.node_id}});
        logger.warn("Sweep candidate is still on the server \u2014 refusing the delete and clearing its strike",
                    {{"container_id", container.id}, {"node_id", c.node_id}, {"name", c.name}});
        outcome.vetoed.emplace_back(std::move(c.node_id), std::move(c.name));
    }
    // Reaching the cap alone does not set stopped, so that case gets just the earlier warning. The
    // kept count includes rows beyond the cap.
    if (stopped) {
        stop_fields.emplace_back("container_id", container.id);
        stop_fields.emplace_back("kept", outcome.undecided.size());
        logger.warn(stopped_by, std::move(stop_fields));
    }
    co_return outcome;
}

// The order matters: cleared nodes and expired rows are removed first, then the new vetoes are
// counted, and last the nodes at the threshold are read back with their updated counts. The
// statements are not grouped in a transaction here, so one may fail while the others take effect.
void record_sweep_vetoes(db::DbConnection& conn, std::string_view container_id, const AbsenceOutcome& outcome,
                         std::chrono::system_clock::time_point now) {
    const std::string container(container_id);
    if (!outcome.cleared.empty()) {
        (void)db::for_each_id_chunk(outcome.cleared, [&](std::span<const std::string> chunk) {
            return db::db_try([&]() -> std::int64_t {
                SQLite::Statement s(conn.db(), "DELETE FROM sweep_vetoes WHERE container_id = ? AND " +
                                                   db::in_condition("node_id", chunk.size()));
                s.bind(1, container);
                db::bind_texts(s, 2, chunk);
                return s.exec();
            });
        });
    }
    (void)db::db_try([&] {
        // Drops rows of every container whose last veto is over 24 hours old. Because this runs
        // before the inserts, a node vetoed again after such a gap starts over at 1. The cutoff
        // and the stored times both come from db::rfc3339, which the text comparison relies on.
        auto s = conn.prepare("DELETE FROM sweep_vetoes WHERE last_vetoed_at < ?");
        s->bind(1, db::rfc3339(now - std::chrono::seconds(86400)));
        return s->exec();
    });
    const std::string at = db::rfc3339(now);
    for (const auto& [node_id, name] : outcome.vetoed) {
        auto inserted = db::db_try([&] {
            auto s = conn.prepare(
                "INSERT OR IGNORE INTO sweep_vetoes (container_id, node_id, node_name, veto_count, first_vetoed_at, "
                "last_vetoed_at) VALUES (?, ?, ?, ?, ?, ?)");
            s->bind(1, container);
            s->bind(2, node_id);
            s->bind(3, name);
            s->bind(4, 1);
            s->bind(5, at);
            s->bind(6, at);
            return s->exec();
        });
        // A new row already carries the count 1 and must skip the update, or its first veto would
        // count as 2. An insert that was ignored or failed goes on to the update, which raises the
        // count of an existing row.
        if (inserted && *inserted > 0) continue;
        (void)db::db_try([&] {
            auto s = conn.prepare(
                "UPDATE sweep_vetoes SET veto_count = veto_count + ?, node_name = ?, last_vetoed_at = ? "
                "WHERE container_id = ? AND node_id = ?");
            s->bind(1, 1);
            s->bind(2, name);
            s->bind(3, at);
            s->bind(4, container);
            s->bind(5, node_id);
            return s->exec();
        });
    }
    if (outcome.vetoed.empty()) return;
    std::vector<std::string> ids;
    ids.reserve(outcome.vetoed.size());
    for (const auto& v : outcome.vetoed) ids.push_back(v.first);
    auto rows = db::db_try([&] {
        // Built by appending: g++ 12 at -O1 misreads `std::string(view) + literal` as an overflow.
        std::string sql(kVetoColumns);
        sql += " WHERE container_id = ? AND " + db::in_condition("node_id", ids.size()) + " AND veto_count >= ?";
        SQLite::Statement s(conn.db(), sql);
        s.bind(1, container);
        db::bind_texts(s, 2, ids);
        // The container takes parameter 1 and the ids start at 2, so the threshold comes right
        // after them: with 3 ids it is parameter 5.
        s.bind(static_cast<int>(ids.size()) + 2, kStuckVetoThreshold);
        return db::collect_rows<SweepVetoRow>(s, read_veto_row);
    });
    if (!rows) return;
    for (const auto& row : *rows) {
        logger.warn("sweep candidate vetoed " + std::to_string(row.veto_count) +
                        " times \u2014 the listing and the node's own endpoint have been disagreeing since " +
                        row.first_vetoed_at,
                    {{"container_id", container},
                     {"node_id", row.node_id},
                     {"name", row.node_name},
                     {"veto_count", row.veto_count},
                     {"since", row.first_vetoed_at}});
    }
}

// Not limited to one container, so each row's container_id tells where its node belongs.
Result<std::vector<SweepVetoRow>> load_stuck_sweep_vetoes(db::DbConnection& conn, std::int32_t threshold) {
    return db::db_try([&] {
        std::string sql(kVetoColumns);
        sql += " WHERE veto_count >= ? ORDER BY veto_count DESC";
        auto s = conn.prepare(sql);
        s->bind(1, threshold);
        return db::collect_rows<SweepVetoRow>(*s, read_veto_row);
    });
}

}  // namespace quilta::sync
