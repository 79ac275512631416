/*
 * Adds, finds, rewrites and removes rows of mutation_jobs, and answers whether a node still has a
 * rename, move, delete or transfer under way. One column list feeds the SELECTs that load whole
 * jobs, and both row readers address it through the same enum: one copies a row into a
 * MutationJob, the other hands out views into the statement. The yes-or-no checks share one
 * binding routine, so their SQL and its bind order have to change together. Failures come back in
 * the Result, while a job that isn't there is an empty optional or a count of 0.
 */
#include "db/helpers/mutation_jobs.hpp"

#include <sqlite3.h>

#include "db/helpers/mutation_job_row.hpp"
#include "db/sql.hpp"

namespace quilta::db {

const char* const kMutationJobColumns =
    "id, mutation_type, container_type, container_id, node_type, node_id, payload_json, state_json, status_category, "
    "retry_count, max_retries, error_message, created_at, updated_at, confirm_missing_since";

namespace {

// The positions of kMutationJobColumns.
enum MutationJobColumn : int {
    // The values are positions counted from 0, so kId is 0, kErrorMessage 11, kConfirmMissingSince
    // 14 and kColumnCount 15. A column added to or moved in kMutationJobColumns must change here
    // in the same place, or both readers take values from the wrong column.
    kId, kMutationType, kContainerType, kContainerId, kNodeType, kNodeId, kPayloadJson, kStateJson, kStatusCategory,
    kRetryCount, kMaxRetries, kErrorMessage, kCreatedAt, kUpdatedAt, kConfirmMissingSince, kColumnCount
};

bool nullable(int column) { return column == kErrorMessage || column == kConfirmMissingSince; }

// The text is fetched before its length because sqlite3_column_text may convert the value, and
// sqlite3_column_bytes then gives the size of the converted form. NULL comes out as an empty view,
// so a caller that must tell the two apart tests the column type first.
std::string_view text_at(sqlite3_stmt* s, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string_view();
}

}  // namespace

MutationJob read_mutation_job_row(SQLite::Statement& s) {
    // Checked before anything is copied: the getters below would turn a NULL into an empty string
    // or 0, and a broken row would pass for a real job.
    for (int c = 0; c < kColumnCount; ++c)
        if (!nullable(c) && s.isColumnNull(c)) throw DecodeError();
    const auto text = [&](int c) { return s.getColumn(c).getString(); };
    const auto opt_text = [&](int c) -> std::optional<std::string> {
        if (s.isColumnNull(c)) return std::nullopt;
        return text(c);
    };
    const auto i32 = [&](int c) { return static_cast<std::int32_t>(s.getColumn(c).getInt64()); };
    MutationJob j;
    j.id = i32(kId);
    j.mutation_type = text(kMutationType);
    j.container_type = text(kContainerType);
    j.container_id = text(kContainerId);
    j.node_type = text(kNodeType);
    j.node_id = text(kNodeId);
    j.payload_json = text(kPayloadJson);
    j.state_json = text(kStateJson);
    j.status_category = text(kStatusCategory);
    j.retry_count = i32(kRetryCount);
    j.max_retries = i32(kMaxRetries);
    j.error_message = opt_text(kErrorMessage);
    j.created_at = text(kCreatedAt);
    j.updated_at = text(kUpdatedAt);
    j.confirm_missing_since = opt_text(kConfirmMissingSince);
    return j;
}

// Answers false for the rows on which read_mutation_job_row would throw. The accessors below don't
// repeat the test, so a NULL node_id read without it looks like an empty one.
bool MutationJobRowView::complete() const {
    for (int c = 0; c < kColumnCount; ++c)
        if (!nullable(c) && sqlite3_column_type(row_, c) == SQLITE_NULL) return false;
    return true;
}

std::int32_t MutationJobRowView::id() const { return sqlite3_column_int(row_, kId); }
std::string_view MutationJobRowView::node_id() const { return text_at(row_, kNodeId); }
std::string_view MutationJobRowView::payload_json() const { return text_at(row_, kPayloadJson); }
std::string_view MutationJobRowView::state_json() const { return text_at(row_, kStateJson); }
std::optional<std::string_view> MutationJobRowView::confirm_missing_since() const {
    if (sqlite3_column_type(row_, kConfirmMissingSince) == SQLITE_NULL) return std::nullopt;
    return text_at(row_, kConfirmMissingSince);
}

// Names ten of the fifteen columns. The id, retry_count, max_retries, error_message and
// confirm_missing_since come from the table's own defaults, and the two counters must not end up
// NULL, since read_mutation_job_row refuses such a row.
Result<std::int64_t> insert_mutation_jobs_row(DbConnection& conn, const NewMutationJob& job) {
    return exec_changes(conn,
                        "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
                        "payload_json, state_json, status_category, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {job.mutation_type, job.container_type, job.container_id, job.node_type, job.node_id,
                         job.payload_json, job.state_json, job.status_category, job.created_at, job.updated_at});
}

// Matches on the node id alone, whatever the container, and leaves jobs in other status categories
// in place.
Result<std::int64_t> delete_pushed_mutation_jobs_for_node(DbConnection& conn, std::string_view node_id) {
    return exec_changes(conn, "DELETE FROM mutation_jobs WHERE node_id = ? AND status_category = ?", {node_id, "pushed"});
}

Result<std::optional<MutationJob>> load_latest_pending_mutation_for_node(DbConnection& conn, std::string_view node_id) {
    return db_try([&]() -> std::optional<MutationJob> {
        // Both the state and the category must match, so a Pending job whose category is paused is
        // not found. Of several matches the highest id wins: with jobs 4 and 9 pending, 9 is
        // returned.
        auto s = conn.prepare(std::string("SELECT ") + kMutationJobColumns +
                              " FROM mutation_jobs WHERE node_id = ? AND state_json = ? AND status_category = ? "
                              "ORDER BY id DESC LIMIT ?");
        s->bind(1, std::string(node_id));
        s->bind(2, std::string(kPendingStateJson));
        s->bind(3, "active");
        s->bind(4, 1);
        if (!s->executeStep()) return std::nullopt;
        return read_mutation_job_row(*s);
    });
}

Result<std::optional<MutationJob>> load_mutation_job_by_id(DbConnection& conn, std::int32_t id) {
    return db_try([&]() -> std::optional<MutationJob> {
        auto s = conn.prepare(std::string("SELECT ") + kMutationJobColumns + " FROM mutation_jobs WHERE id = ? LIMIT ?");
        s->bind(1, id);
        s->bind(2, 1);
        if (!s->executeStep()) return std::nullopt;
        return read_mutation_job_row(*s);
    });
}

Result<std::int64_t> update_pending_mutation_payload(DbConnection& conn, std::int32_t id, std::string_view mutation_type,
                                                     std::string_view payload_json, WallTime now) {
    // The state is tested in the same statement that writes, so nothing can change it between test
    // and write. If job 9 was loaded as Pending but has since left that state, no row matches, the
    // payload stays as it was and the result is 0.
    return exec_bound(conn,
                      "UPDATE mutation_jobs SET mutation_type = ?, payload_json = ?, updated_at = ? "
                      "WHERE id = ? AND state_json = ?",
                      [&](SQLite::Statement& s) {
                          s.bind(1, std::string(mutation_type));
                          s.bind(2, std::string(payload_json));
                          s.bind(3, rfc3339(now));
                          s.bind(4, id);
                          s.bind(5, std::string(kPendingStateJson));
                      });
}

namespace {

// The type texts are bound, so each check's statement text stays constant.
Result<bool> has_pending_jobs(DbConnection& conn, const std::string& sql, std::string_view container_type,
                              std::string_view container_id, std::string_view node_id,
                              std::initializer_list<std::string_view> types) {
    // The running index follows the order of the placeholders: three keys, the types, four
    // categories, then the limit. Three types make 11 parameters and two make 10, so the type
    // tests in the SQL must equal the types passed in number.
    return db_try([&] {
        auto s = conn.prepare(sql);
        int i = 1;
        for (auto v : {container_type, container_id, node_id}) s->bind(i++, std::string(v));
        for (auto t : types) s->bind(i++, std::string(t));
        for (auto c : {"active", "retrying", "paused", "pushed"}) s->bind(i++, c);
        s->bind(i, 1);
        // COUNT(*) yields one row even when no job matches, so the count decides and not the
        // presence of a row. The limit applies to that row, not to the jobs counted.
        return s->executeStep() && s->getColumn(0).getInt64() > 0;
    });
}

// Ends inside an open parenthesis that kPendingJobTail closes. The caller's OR-ed type tests go
// between them; without the grouping, AND would bind tighter and a job of another node could
// match.
constexpr const char* kPendingJobHead =
    "SELECT COUNT(*) FROM `mutation_jobs` WHERE ((((`mutation_jobs`.`container_type` = ?) AND "
    "(`mutation_jobs`.`container_id` = ?)) AND (`mutation_jobs`.`node_id` = ?)) AND (";
constexpr const char* kPendingJobTail =
    ")) AND ((`mutation_jobs`.`status_category` = ?) OR (`mutation_jobs`.`status_category` = ?) OR "
    "(`mutation_jobs`.`status_category` = ?) OR (`mutation_jobs`.`status_category` = ?)) LIMIT ?";

}  // namespace

Result<bool> has_pending_rename_move_jobs(DbConnection& conn, std::string_view container_type,
                                          std::string_view container_id, std::string_view node_id) {
    // Built on the first call and reused, since nothing in the text depends on the arguments.
    static const std::string sql = std::string(kPendingJobHead) +
                                   "(`mutation_jobs`.`mutation_type` = ?) OR (`mutation_jobs`.`mutation_type` = ?) OR "
                                   "(`mutation_jobs`.`mutation_type` = ?)" + kPendingJobTail;
    return has_pending_jobs(conn, sql, container_type, container_id, node_id, {"rename", "move", "rename_and_move"});
}

Result<bool> has_pending_delete_transfer_jobs(DbConnection& conn, std::string_view container_type,
                                              std::string_view container_id, std::string_view node_id) {
    static const std::string sql = std::string(kPendingJobHead) +
                                   "(`mutation_jobs`.`mutation_type` = ?) OR (`mutation_jobs`.`mutation_type` = ?)" +
                                   kPendingJobTail;
    return has_pending_jobs(conn, sql, container_type, container_id, node_id, {"delete", "transfer"});
}

Result<std::set<std::string, std::less<>>> load_pending_delete_transfer_node_ids(DbConnection& conn,
                                                                                 std::string_view container_type,
                                                                                 std::string_view container_id) {
    // The types and categories here must stay the same as those of
    // has_pending_delete_transfer_jobs, or the set and the single check would disagree about a
    // node.
    static const std::string sql =
        "SELECT DISTINCT `node_id` FROM `mutation_jobs` WHERE `container_type` = ? AND `container_id` = ? AND "
        "`node_id` IS NOT NULL AND `mutation_type` IN (?, ?) AND `status_category` IN (?, ?, ?, ?)";
    return db_try([&] {
        auto s = conn.prepare(sql);
        int i = 1;
        for (auto v : {container_type, container_id, std::string_view("delete"), std::string_view("transfer")})
            s->bind(i++, std::string(v));
        for (auto c : {"active", "retrying", "paused", "pushed"}) s->bind(i++, c);
        // std::less<> lets callers search the set with a string_view without building a string. No
        // matching job leaves it empty.
        std::set<std::string, std::less<>> ids;
        while (s->executeStep()) ids.insert(RowReader(*s).text());
        return ids;
    });
}

}  // namespace quilta::db
