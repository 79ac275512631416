// A row of kMutationJobColumns read where the engine holds it, for loads that step many rows
// through the engine's own interface and keep little of each. It and read_mutation_job_row read
// the row by one description of its columns. Its texts are the statement's until its next step.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct sqlite3_stmt;

namespace quilta::db {

class MutationJobRowView {
public:
    explicit MutationJobRowView(sqlite3_stmt* row) : row_(row) {}

    // Whether every column a job needs holds a value (only error_message and
    // confirm_missing_since may be NULL).
    bool complete() const;

    std::int32_t id() const;
    std::string_view node_id() const;
    std::string_view payload_json() const;
    std::string_view state_json() const;
    std::optional<std::string_view> confirm_missing_since() const;

private:
    sqlite3_stmt* row_;
};

}  // namespace quilta::db
