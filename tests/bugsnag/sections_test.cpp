/*
 * Checks how a file history row becomes the JSON entry of a report. Job ids inside its change data
 * are replaced by short summaries looked up through the given connection, and the numeric type and
 * origin codes gain names beside them. The test fills a new database with one mutation job and one
 * upload job, then runs a table of rows through build_history_entry.
 */
#include <gtest/gtest.h>

#include "bugsnag/sections.hpp"
#include "db/database.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "tests/bugsnag/fixtures.hpp"

namespace quilta::bugsnag {
namespace {

using testing::TempDir;

TEST(HistoryEntries, JobIdsBecomeSummariesAndCodesNames) {
    TempDir dir;
    auto pool = db::init_database(dir.path / "sync_v1.db");
    ASSERT_TRUE(pool) << pool.error().message;
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    auto mutation = db::insert_mutation_jobs_row(
        *conn, {"rename", "workspace", "ws-1", "file", "n-1", "{}", "\"Pending\"", "active", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
    ASSERT_TRUE(mutation);
    // The id is fixed at 7 because the rows below rely on it: 7 is found and 99 is not.
    ASSERT_TRUE(conn->exec("INSERT INTO upload_jobs (id, file_name, temp_file_path, file_size, target_json, status_category, "
                           "created_at, updated_at) VALUES (7, 'a.txt', '/t', 12, '{}', 'completed', 't', 't')"));

    struct Case {
        const char* name;
        std::string change_data;
        std::int64_t change_type, origin;
        Json change_data_out;
        const char* change_type_name;
        const char* origin_name;
    };
    // The database assigns this id, so the expected values take it from the insert.
    const std::int64_t m = *mutation;
    // An id is cut to its low 32 bits before the lookup: 4294967303 is 2^32 + 7 and finds job 7.
    // Ids that are not integers keep their original key and value, text that is not JSON becomes
    // null, and an array is not searched for ids.
    const Case cases[] = {
        {"jobs found", R"({"mutation_job_id":)" + std::to_string(m) + R"(,"upload_job_id":7,"x":1})", 6, 1,
         Json{{"mutationJob", {{"id", m}, {"type", "rename"}, {"status", "active"}, {"nodeType", "file"}, {"nodeId", "n-1"}}},
              {"uploadJob", {{"id", 7}, {"fileName", "a.txt"}, {"status", "completed"}, {"fileSize", 12}}},
              {"x", 1}},
         "UploadCompleted", "Local"},
        {"deleted job", R"({"upload_job_id":99})", 6, 2, Json{{"uploadJob", {{"id", 99}, {"status", "missing"}}}},
         "UploadCompleted", "Remote"},
        {"low 32 bits", R"({"upload_job_id":4294967303})", 1, 1, Json{{"uploadJob", {{"id", 7}, {"fileName", "a.txt"}, {"status", "completed"}, {"fileSize", 12}}}},
         "Created", "Local"},
        {"ids that are no integers stay", R"({"mutation_job_id":"5","upload_job_id":1.5})", 9, 3,
         Json{{"mutation_job_id", "5"}, {"upload_job_id", 1.5}}, "Unknown", "Unknown"},
        {"not JSON", "{oops", 0, 0, nullptr, "Unknown", "Unknown"},
        {"an array is kept as it is", R"([{"upload_job_id":7}])", 8, 2, Json::array({{{"upload_job_id", 7}}}),
         "ConflictResolved", "Remote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::FileHistoryEntry row{3, "file", "L1", std::nullopt, "ws-1", std::nullopt, static_cast<std::int32_t>(c.change_type), static_cast<std::int32_t>(c.origin), c.change_data,
                           "/a/b", "2026-01-01T00:00:00.000000Z"};
        const Json entry = build_history_entry(row, *conn);
        EXPECT_EQ(entry["changeData"], c.change_data_out);
        EXPECT_EQ(entry["changeType"], c.change_type_name);
        EXPECT_EQ(entry["changeTypeCode"], c.change_type);
        EXPECT_EQ(entry["origin"], c.origin_name);
        EXPECT_EQ(entry["originCode"], c.origin);
        EXPECT_TRUE(entry.contains("serverId") && entry["serverId"].is_null()) << "serverId is kept as null";
        EXPECT_EQ(entry["workspaceId"], "ws-1");
        // The row's eleven values and a name for each of the two codes make 13. Absent values
        // count too, since they stay as null.
        EXPECT_EQ(entry.size(), 13u);
    }
}

}  // namespace
}  // namespace quilta::bugsnag
