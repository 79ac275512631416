/*
 * Plans how a file is cut into chunks, stores that plan per upload job and moves the chunks
 * through their states. plan_upload_chunks computes the rows and merges them with those already
 * stored; a sender then loads the next sendable chunk, claims it, and marks it done or failed.
 * Claiming is a conditional update, so loading a chunk gives no right to send it. The release and
 * reset functions put chunks back to "pending" for another round.
 */
#include "db/helpers/upload_chunk.hpp"

#include <map>
#include <tuple>

#include "base/log.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"

namespace quilta::db {
namespace {
const log::Logger logger("quilta_desktop_lib::db::helpers::upload_chunk");

// The part of a stored row that decides whether it still fits the plan, held in memory so that it
// outlives the DELETE of a rebuild.
struct StoredChunk {
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::string state;
};

// Reads the stored rows, decides between filling gaps and replacing the plan, then inserts. The
// read and the writes depend on each other, so the caller must run this inside a transaction.
Result<std::uint64_t> write_plan(DbConnection& conn, std::int32_t job_id, std::int64_t chunk_size,
                                 const std::vector<NewUploadChunk>& plan) {
    return db_try([&]() -> std::uint64_t {
        std::map<std::int32_t, StoredChunk> stored;
        {
            auto q = conn.prepare("SELECT chunk_order, offset_bytes, size_bytes, state FROM upload_chunks WHERE job_id = ?");
            q->bind(1, job_id);
            while (q->executeStep()) {
                RowReader r(*q);
                auto order = r.i32();
                // Braced initialisers are evaluated left to right, so offset, size and state are
                // read in column order.
                stored[order] = StoredChunk{r.i64(), r.i64(), r.text()};
            }
        }
        bool rebuild = false;
        // A missing order is no reason to rebuild, because the insert below fills it. For a
        // 10-byte file planned at 4 bytes, the rows are (0,4), (4,4), (8,2); a stored first row of
        // (0,5) differs and forces a rebuild.
        for (const auto& [order, row] : stored) {
            // Orders count from 1 and the vector from 0, so the range is checked before order - 1
            // is used as an index.
            if (order < 1 || static_cast<std::size_t>(order) > plan.size()) {
                rebuild = true;
                break;
            }
            const auto& want = plan[static_cast<std::size_t>(order - 1)];
            if (row.offset != want.offset_bytes || row.size != want.size_bytes) {
                rebuild = true;
                break;
            }
        }
        if (rebuild) {
            logger.info("Chunk size changed \u2014 rebuilding plan", {{"job_id", job_id}, {"chunk_size", chunk_size}});
            auto del = conn.prepare("DELETE FROM upload_chunks WHERE job_id = ?");
            del->bind(1, job_id);
            del->exec();
        }
        // OR IGNORE skips a row that would break a uniqueness rule of the table, which lets stored
        // chunks keep their state when there is no rebuild.
        auto ins = conn.prepare(
            "INSERT OR IGNORE INTO upload_chunks (job_id, chunk_order, offset_bytes, size_bytes, state, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        for (const auto& c : plan) {
            std::string state = c.state;
            if (rebuild) {
                // Only a chunk whose bytes are exactly the same keeps its accepted state.
                auto it = stored.find(c.chunk_order);
                // If the file grows from 10 to 12 bytes at 4 bytes a chunk, the last row changes
                // from (8,2) to (8,4) and the plan is rebuilt. Chunks 1 and 2 keep "done" if they
                // had it, and chunk 3 starts as planned. Stored "failed" and "inflight" states are
                // not carried over.
                if (it != stored.end() && it->second.offset == c.offset_bytes && it->second.size == c.size_bytes &&
                    it->second.state == "done")
                    state = "done";
            }
            ins->bind(1, c.job_id);
            ins->bind(2, c.chunk_order);
            ins->bind(3, c.offset_bytes);
            ins->bind(4, c.size_bytes);
            ins->bind(5, state);
            ins->bind(6, c.updated_at);
            ins->exec();
            // The statement is reused for each chunk, and SQLite accepts new bindings only after a
            // reset.
            ins->reset();
        }
        auto count = conn.prepare("SELECT COUNT(*) FROM upload_chunks WHERE job_id = ?");
        count->bind(1, job_id);
        count->executeStep();
        return static_cast<std::uint64_t>(count->getColumn(0).getInt64());
    });
}


}  // namespace

// For 10 bytes at 4 bytes a chunk this gives offsets 0, 4 and 8 with sizes 4, 4 and 2. An empty
// file gives an empty plan.
std::vector<NewUploadChunk> compute_upload_chunk_plan(std::int32_t job_id, std::int64_t file_size,
                                                      std::int64_t chunk_size, const std::string& updated_at) {
    std::vector<NewUploadChunk> plan;
    // A step of zero or less would never bring the offset to the end of the file.
    if (chunk_size < 1) return plan;
    std::int32_t order = 1;
    for (std::int64_t offset = 0; offset < file_size; offset += chunk_size, ++order)
        plan.push_back({job_id, order, offset, std::min(chunk_size, file_size - offset), "pending", updated_at});
    return plan;
}

Result<std::uint64_t> plan_upload_chunks(DbConnection& conn, std::int32_t job_id, std::int64_t file_size,
                                         std::int64_t chunk_size, WallTime now) {
    // The plan function would answer a bad size with an empty plan, so it is turned into an error
    // here, before stored rows are compared with it.
    if (chunk_size < 1) return fail("Cannot plan chunks with chunk_size " + std::to_string(chunk_size));
    const auto plan = compute_upload_chunk_plan(job_id, file_size, chunk_size, rfc3339(now));
    auto body = [&](DbConnection& c) { return write_plan(c, job_id, chunk_size, plan); };
    // SQLite does not nest BEGIN, so an open transaction is joined and its owner decides on the
    // commit. Otherwise an immediate one takes the write lock before the stored rows are read, and
    // no other writer can change them in between.
    if (conn.in_transaction()) return body(conn);
    return run_immediate_transaction(conn, body);
}

// Gives back the chunks of one job that were claimed but never settled. The attempts counter
// stays, since the claim already counted that send.
Result<std::int64_t> release_inflight_upload_chunks(DbConnection& conn, std::int32_t job_id, WallTime now) {
    return exec_bound(conn, "UPDATE upload_chunks SET state = ?, updated_at = ? WHERE job_id = ? AND state = ?",
                 [&](SQLite::Statement& s) {
                     s.bind(1, "pending");
                     s.bind(2, rfc3339(now));
                     s.bind(3, job_id);
                     s.bind(4, "inflight");
                 });
}

// There is no job filter, so a chunk that a running sender holds would become sendable again too.
Result<std::int64_t> release_all_inflight_upload_chunks(DbConnection& conn, WallTime now) {
    return exec_changes(conn, "UPDATE upload_chunks SET state = ?, updated_at = ? WHERE state = ?",
                        {"pending", rfc3339(now), "inflight"});
}

Result<std::int64_t> mark_upload_chunk_done(DbConnection& conn, std::int32_t chunk_id, WallTime now) {
    return exec_bound(conn, "UPDATE upload_chunks SET state = ?, last_error = ?, updated_at = ? WHERE id = ?",
                 [&](SQLite::Statement& s) {
                     s.bind(1, "done");
                     // A bind without a value stores NULL, which clears the error of an earlier
                     // failed send.
                     s.bind(2);
                     s.bind(3, rfc3339(now));
                     s.bind(4, chunk_id);
                 });
}

// A failed chunk stays sendable and can be claimed again. The attempts counter is not raised here
// because claim_upload_chunk has done so.
Result<std::int64_t> mark_upload_chunk_failed(DbConnection& conn, std::int32_t chunk_id, std::string_view error,
                                              WallTime now) {
    return exec_bound(conn, "UPDATE upload_chunks SET state = ?, last_error = ?, updated_at = ? WHERE id = ?",
                 [&](SQLite::Statement& s) {
                     s.bind(1, "failed");
                     s.bind(2, std::string(error));
                     s.bind(3, rfc3339(now));
                     s.bind(4, chunk_id);
                 });
}

// Done chunks are included, so the whole file is due to be sent again, with attempts at 0 and no
// error.
Result<std::int64_t> reset_upload_chunks_to_pending(DbConnection& conn, std::int32_t job_id, WallTime now) {
    return exec_bound(conn,
                 "UPDATE upload_chunks SET state = ?, attempts = ?, last_error = ?, updated_at = ? "
                 "WHERE job_id = ? AND state != ?",
                 [&](SQLite::Statement& s) {
                     s.bind(1, "pending");
                     s.bind(2, 0);
                     s.bind(3);
                     s.bind(4, rfc3339(now));
                     s.bind(5, job_id);
                     s.bind(6, "pending");
                 });
}

// With chunk 1 done, 2 failed and 3 pending this returns chunk 2. The row is only read, so the
// caller still has to win it with claim_upload_chunk.
std::optional<UploadChunk> load_next_sendable_upload_chunk(DbConnection& conn, std::int32_t job_id) {
    auto r = db_try([&]() -> std::optional<UploadChunk> {
        auto s = conn.prepare(
            "SELECT id, job_id, chunk_order, offset_bytes, size_bytes, state, attempts, last_error, updated_at "
            "FROM upload_chunks WHERE job_id = ? AND (state = ? OR state = ?) ORDER BY chunk_order ASC LIMIT ?");
        s->bind(1, job_id);
        s->bind(2, "pending");
        s->bind(3, "failed");
        s->bind(4, 1);
        if (!s->executeStep()) return std::nullopt;
        RowReader r(*s);
        UploadChunk c;
        c.id = r.i32();
        c.job_id = r.i32();
        c.chunk_order = r.i32();
        c.offset_bytes = r.i64();
        c.size_bytes = r.i64();
        c.state = r.text();
        c.attempts = r.i32();
        c.last_error = r.opt_text();
        c.updated_at = r.text();
        return c;
    });
    // No chunk does not mean a finished job: the rest may be in flight, or the query may have
    // failed. count_upload_chunks tells whether the job is complete.
    return r ? std::move(*r) : std::nullopt;
}

// The state test and the change are one statement, so two callers cannot both take a chunk. The
// attempt is counted at the claim, before the result of the send is known.
Result<std::int64_t> claim_upload_chunk(DbConnection& conn, std::int32_t chunk_id, WallTime now) {
    return exec_bound(conn,
                      "UPDATE upload_chunks SET state = ?, attempts = attempts + ?, updated_at = ? "
                      "WHERE id = ? AND (state = ? OR state = ?)",
                      [&](SQLite::Statement& s) {
                          s.bind(1, "inflight");
                          s.bind(2, 1);
                          s.bind(3, rfc3339(now));
                          s.bind(4, chunk_id);
                          s.bind(5, "pending");
                          s.bind(6, "failed");
                      });
}

Result<std::int64_t> mark_upload_chunks_done(DbConnection& conn, std::int32_t job_id,
                                             const std::vector<std::int32_t>& orders, WallTime now) {
    // Without this the statement would hold an empty IN list and run for nothing.
    if (orders.empty()) return 0;
    std::string marks;
    for (std::size_t i = 0; i < orders.size(); ++i) marks += i ? ", ?" : "?";
    const std::string sql =
        "UPDATE upload_chunks SET state = ?, updated_at = ? WHERE job_id = ? AND chunk_order IN (" + marks + ") AND state != ?";
    return db_try([&]() -> std::int64_t {
        SQLite::Statement s(conn.db(), sql);
        // For three orders the positions are 1 to 3 for state, time and job, 4 to 6 for the
        // orders, and 7 for the closing state test. That test keeps chunks already done out of the
        // returned count.
        int i = 1;
        s.bind(i++, "done");
        s.bind(i++, rfc3339(now));
        s.bind(i++, job_id);
        for (auto order : orders) s.bind(i++, order);
        s.bind(i, "done");
        return s.exec();
    });
}

// A failed query cannot make a job look complete: a total of 0 fails the first test of complete(),
// and a done count of 0 cannot equal a positive total.
ChunkCounts count_upload_chunks(DbConnection& conn, std::int32_t job_id) {
    auto count = [&](const char* sql, bool done) -> std::int64_t {
        auto r = db_try([&]() -> std::int64_t {
            auto s = conn.prepare(sql);
            s->bind(1, job_id);
            if (done) s->bind(2, "done");
            return s->executeStep() ? s->getColumn(0).getInt64() : 0;
        });
        return r ? *r : 0;
    };
    return {count("SELECT COUNT(*) FROM upload_chunks WHERE job_id = ?", false),
            count("SELECT COUNT(*) FROM upload_chunks WHERE job_id = ? AND state = ?", true)};
}

std::int64_t max_unsent_upload_chunk_attempts(DbConnection& conn, std::int32_t job_id) {
    auto r = db_try([&]() -> std::int64_t {
        // MAX over no rows is NULL, which COALESCE turns into 0. With attempts 3 on a done chunk
        // and 2 and 1 on open ones, the result is 2.
        auto s = conn.prepare("SELECT COALESCE(MAX(attempts), 0) FROM upload_chunks WHERE job_id = ? AND state != ?");
        s->bind(1, job_id);
        s->bind(2, "done");
        return s->executeStep() ? s->getColumn(0).getInt64() : 0;
    });
    return r ? *r : 0;
}

// The count of changed rows is dropped, so a job that no longer exists is not an error.
VoidResult set_upload_job_next_chunk_order(DbConnection& conn, std::int32_t job_id, std::int32_t order, WallTime now) {
    auto r = exec_bound(conn, "UPDATE upload_jobs SET next_chunk_order = ?, updated_at = ? WHERE id = ?",
                        [&](SQLite::Statement& s) {
                            s.bind(1, order);
                            s.bind(2, rfc3339(now));
                            s.bind(3, job_id);
                        });
    if (!r) return tl::unexpected(r.error());
    return {};
}

}  // namespace quilta::db
