#include "db/helpers/mutation_jobs.hpp"

#include "db/sql.hpp"

namespace quilta::db {

const char* const kMutationJobColumns =
    "id, mutation_type, container_type, container_id, node_type, node_id, payload_json, state_json, status_category, "
    "retry_count, max_retries, error_message, created_at, updated_at, confirm_missing_since";

MutationJob read_mutation_job_row(SQLite::Statement& s) {
    RowReader r(s);
    MutationJob j;
    j.id = r.i32();
    j.mutation_type = r.text();
    j.container_type = r.text();
    j.container_id = r.text();
    j.node_type = r.text();
    j.node_id = r.text();
    j.payload_json = r.text();
    j.state_json = r.text();
    j.status_category = r.text();
    j.retry_count = r.i32();
    j.max_retries = r.i32();
    j.error_message = r.opt_text();
    j.created_at = r.text();
    j.updated_at = r.text();
    j.confirm_missing_since = r.opt_text();
    return j;
}

Result<std::int64_t> insert_mutation_jobs_row(DbConnection& conn, const NewMutationJob& job) {
    return exec_changes(conn,
                        "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
                        "payload_json, state_json, status_category, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {job.mutation_type, job.container_type, job.container_id, job.node_type, job.node_id,
                         job.payload_json, job.state_json, job.status_category, job.created_at, job.updated_at});
}

Result<std::int64_t> delete_pushed_mutation_jobs_for_node(DbConnection& conn, std::string_view node_id) {
    return exec_changes(conn, "DELETE FROM mutation_jobs WHERE node_id = ? AND status_category = ?", {node_id, "pushed"});
}

Result<std::optional<MutationJob>> load_latest_pending_mutation_for_node(DbConnection& conn, std::string_view node_id) {
    return db_try([&]() -> std::optional<MutationJob> {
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
    return db_try([&] {
        auto s = conn.prepare(sql);
        int i = 1;
        for (auto v : {container_type, container_id, node_id}) s->bind(i++, std::string(v));
        for (auto t : types) s->bind(i++, std::string(t));
        for (auto c : {"active", "retrying", "paused", "pushed"}) s->bind(i++, c);
        s->bind(i, 1);
        return s->executeStep() && s->getColumn(0).getInt64() > 0;
    });
}

constexpr const char* kPendingJobHead =
    "SELECT COUNT(*) FROM `mutation_jobs` WHERE ((((`mutation_jobs`.`container_type` = ?) AND "
    "(`mutation_jobs`.`container_id` = ?)) AND (`mutation_jobs`.`node_id` = ?)) AND (";
constexpr const char* kPendingJobTail =
    ")) AND ((`mutation_jobs`.`status_category` = ?) OR (`mutation_jobs`.`status_category` = ?) OR "
    "(`mutation_jobs`.`status_category` = ?) OR (`mutation_jobs`.`status_category` = ?)) LIMIT ?";

}  // namespace

Result<bool> has_pending_rename_move_jobs(DbConnection& conn, std::string_view container_type,
                                          std::string_view container_id, std::string_view node_id) {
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
    static const std::string sql =
        "SELECT DISTINCT `node_id` FROM `mutation_jobs` WHERE `container_type` = ? AND `container_id` = ? AND "
        "`node_id` IS NOT NULL AND `mutation_type` IN (?, ?) AND `status_category` IN (?, ?, ?, ?)";
    return db_try([&] {
        auto s = conn.prepare(sql);
        int i = 1;
        for (auto v : {container_type, container_id, std::string_view("delete"), std::string_view("transfer")})
            s->bind(i++, std::string(v));
        for (auto c : {"active", "retrying", "paused", "pushed"}) s->bind(i++, c);
        std::set<std::string, std::less<>> ids;
        while (s->executeStep()) ids.insert(RowReader(*s).text());
        return ids;
    });
}

}  // namespace quilta::db
