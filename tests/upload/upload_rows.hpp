// Seeding upload jobs and file rows straight into a test database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

namespace quilta::upload::testing {

// Returns the new row's id, which the tests use to load the job back. The target text is stored as
// given and never parsed here, so a test can seed one the parser refuses.
inline std::int32_t add_upload(SQLite::Database& db, const std::string& target_json, const std::string& temp_file_path,
                               const std::string& status_category = "active", const std::string& file_name = "a.txt") {
    SQLite::Statement q(db,
                        "INSERT INTO upload_jobs (file_name, temp_file_path, file_size, target_json, status_category, "
                        "created_at, updated_at) VALUES (?, ?, 12, ?, ?, 'c', 'u')");
    q.bind(1, file_name);
    q.bind(2, temp_file_path);
    q.bind(3, target_json);
    q.bind(4, status_category);
    q.exec();
    return static_cast<std::int32_t>(db.getLastInsertRowid());
}

// A file row of `table` ("workspace_files" or "share_files"), with or without the service's id.
inline void add_file_row(SQLite::Database& db, const std::string& table, const std::string& file_id,
                         const std::optional<std::string>& server_file_id, const std::string& parent = "root") {
    // Table and column names cannot be bound as SQL parameters, so both are joined into the text.
    // A name other than "share_files" gets `workspace_id`.
    const std::string container = table == "share_files" ? "share_id" : "workspace_id";
    // Every row sits in container 'C1', whatever container a job's target names.
    SQLite::Statement q(db, "INSERT INTO " + table + " (file_id, " + container +
                                ", refreshed, name, parent, version, created, modified, size, hash, hash_algo, "
                                "mimetype, mimecategory, restricted, dmca, locked, server_file_id) "
                                "VALUES (?, 'C1', 'r', 'a.txt', ?, 'v', 'c', 'm', 12, 'h', 'sha384', 'text/plain', "
                                "'text', 0, 0, 0, ?)");
    q.bind(1, file_id);
    q.bind(2, parent);
    // An unset id is stored as NULL, not as empty text, which marks a row the service has not
    // confirmed.
    if (server_file_id) q.bind(3, *server_file_id);
    else q.bind(3);
    q.exec();
}

}  // namespace quilta::upload::testing
