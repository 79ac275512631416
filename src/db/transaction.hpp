// Immediate transactions: the write lock is taken at BEGIN, so a competing writer waits (or is
// turned away) at its own BEGIN rather than part-way through its body.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

// "Failed to begin transaction: {}" with the database error's text.
Error format_begin_transaction_error(const Error& db_error);
Error format_commit_transaction_error(const Error& db_error);

// Runs `body(conn)` (returning a Result) between "BEGIN IMMEDIATE" and "COMMIT". A failing body
// is rolled back and its own error returned; a failing commit is rolled back and reported as
// "Failed to commit transaction: {}".
template <class F>
auto run_immediate_transaction(DbConnection& conn, F&& body) -> std::invoke_result_t<F, DbConnection&> {
    using R = std::invoke_result_t<F, DbConnection&>;
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun)
        return R(tl::unexpected(format_begin_transaction_error(begun.error())));
    R result = [&]() -> R {
        try {
            return body(conn);
        } catch (...) {
            (void)conn.exec("ROLLBACK");
            throw;
        }
    }();
    if (!result) {
        (void)conn.exec("ROLLBACK");
        return result;
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
        (void)conn.exec("ROLLBACK");
        return R(tl::unexpected(format_commit_transaction_error(committed.error())));
    }
    return result;
}

// As run_immediate_transaction, but inside a transaction the caller holds the body runs in a
// savepoint: a failing body (or release) is rolled back to it alone, and what it wrote commits
// with the caller's transaction. Several batches so share one commit.
template <class F>
auto run_immediate_or_savepoint(DbConnection& conn, F&& body) -> std::invoke_result_t<F, DbConnection&> {
    using R = std::invoke_result_t<F, DbConnection&>;
    if (!conn.in_transaction()) return run_immediate_transaction(conn, std::forward<F>(body));
    if (auto begun = conn.exec("SAVEPOINT batch"); !begun)
        return R(tl::unexpected(format_begin_transaction_error(begun.error())));
    auto undo = [&] {
        if (conn.in_transaction() && conn.exec("ROLLBACK TO batch")) (void)conn.exec("RELEASE batch");
    };
    R result = [&]() -> R {
        try {
            return body(conn);
        } catch (...) {
            undo();
            throw;
        }
    }();
    if (!result) {
        undo();
        return result;
    }
    if (auto released = conn.exec("RELEASE batch"); !released) {
        undo();
        return R(tl::unexpected(format_commit_transaction_error(released.error())));
    }
    return result;
}

// For writers that run inside their caller's transaction and pass over some failing statements.
// The engine rolls the whole transaction back on some failures (an interrupted write, a full
// disk); the statements after it would then commit one by one while the caller believes they
// are still undone together. `lost()` tells the writer to stop.
class CallerTransaction {
public:
    explicit CallerTransaction(DbConnection& conn) : conn_(conn), held_(conn.in_transaction()) {}
    // True when the caller held a transaction that is gone now.
    bool lost() const { return held_ && !conn_.in_transaction(); }

private:
    DbConnection& conn_;
    bool held_;
};

}  // namespace quilta::db
