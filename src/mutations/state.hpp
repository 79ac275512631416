// Mutation jobs: what a job does (MutationPayload), where it stands (MutationState), their stored
// texts, and the one way a job's state changes. The stored texts are compared in SQL (state_json
// against "Pending") and searched with LIKE (payload_json), so the writers keep one exact form:
// compact, members in declaration order, history_id always written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "runtime/error.hpp"

namespace quilta::state { class AppState; }

namespace quilta::mutations {

using db::MutationJob;
using db::WallTime;

struct MutationPayload {
    struct Mkdir {
        std::string parent_id, name, temp_id;
        bool operator==(const Mkdir&) const = default;
    };
    struct Rename {
        std::string old_name, new_name;
        bool operator==(const Rename&) const = default;
    };
    struct Move {
        std::string old_parent_id, new_parent_id;
        bool operator==(const Move&) const = default;
    };
    struct RenameAndMove {
        std::string old_name, new_name, old_parent_id, new_parent_id;
        bool operator==(const RenameAndMove&) const = default;
    };
    struct Delete {
        std::optional<std::int32_t> history_id;
        bool operator==(const Delete&) const = default;
    };
    struct Transfer {
        std::string dest_container_type, dest_container_id, dest_parent_id;
        bool operator==(const Transfer&) const = default;
    };

    std::variant<Mkdir, Rename, Move, RenameAndMove, Delete, Transfer> value;

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
    bool operator==(const MutationPayload&) const = default;
};

struct MutationState {
    struct Pending { bool operator==(const Pending&) const = default; };
    struct Executing { bool operator==(const Executing&) const = default; };
    struct Retrying {
        std::string last_error;
        std::int32_t retry_count = 0;
        bool operator==(const Retrying&) const = default;
    };
    struct Paused { bool operator==(const Paused&) const = default; };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    struct Pushed { bool operator==(const Pushed&) const = default; };

    std::variant<Pending, Executing, Retrying, Paused, Failed, Pushed> value;

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    bool operator==(const MutationState&) const = default;
};

// "mkdir", "rename", "move", "rename_and_move", "delete" or "transfer".
std::string_view mutation_type_of(const MutationPayload& payload);

std::string mutation_payload_to_json(const MutationPayload& payload);
std::string mutation_state_to_json(const MutationState& state);
// "Failed to parse MutationPayload: {reader's message at line L column C}"
Result<MutationPayload> parse_mutation_payload(std::string_view text);
Result<MutationState> parse_mutation_state(std::string_view text);

// "active" (Pending, Executing), "retrying", "paused", "failed", "pushed".
std::string_view status_category_for_state(const MutationState& state);

// The `state` field of log lines: "Pending", or `Retrying { last_error: "x", retry_count: 2 }`.
std::string mutation_state_log_form(const MutationState& state);

// What the queue's operations reach of the application: the shared state and the front end's
// events (none where nobody listens).
struct MutationApp {
    std::shared_ptr<state::AppState> state;
    std::function<void(std::string_view event)> emit;
    // While a turn runs, the pool generation it began under: a turn that outlives a logout gets
    // no connection rather than one of the next login's database.
    std::optional<std::uint64_t> login;
};

// A connection of the bound login's pool, or of the installed pool when none is bound.
std::optional<db::DbConnection> mutation_db_connection(const MutationApp& app);

// Writes the state, its category and `now` into the job's row, whatever the row's state was. A
// row that is gone is no error. "No DB connection" when there is no pool.
VoidResult transition_mutation_job_state(const MutationApp& app, const MutationJob& job, MutationState next);
VoidResult transition_mutation_job_state(const MutationApp& app, const MutationJob& job, MutationState next,
                                         WallTime now);

// The row statement behind the transition: state_json, status_category, updated_at by id.
Result<std::int64_t> walk_update_mutation_job_state(db::DbConnection& conn, std::int32_t id,
                                                    std::string_view state_json, std::string_view status_category,
                                                    WallTime now);

// Every job whose category is one of the four, oldest first.
Result<std::vector<MutationJob>> load_incomplete_mutation_jobs(db::DbConnection& conn, std::string_view a,
                                                               std::string_view b, std::string_view c,
                                                               std::string_view d);

}  // namespace quilta::mutations
