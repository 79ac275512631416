/*
 * Makes one chosen SQL statement fail by joining two SQLite hooks on each watched connection. The
 * trace hook sees a statement start, runs a waiting action, counts the statement and, at the
 * target index, marks its connection as doomed; the progress hook then finds the mark and
 * interrupts. Plan objects hold no data: their methods and the hooks share one process-wide state,
 * atomic because statements may start on several threads.
 */
#include "tests/support/db_faults/db_fault_plan.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace quilta::testing {
namespace {

struct PlanState {
    std::atomic<bool> live{false};
    std::atomic<bool> counting{false};
    std::atomic<bool> failing{false};
    std::atomic<std::uint64_t> target{0};
    std::atomic<std::uint64_t> seen{0};
    std::atomic<bool> fired{false};
    std::atomic<sqlite3*> doomed{nullptr};  // the connection whose running statement must fail
    std::mutex action_mu;
    std::string action_prefix;
    std::function<void()> action;  // runs once, before the statement it waits for
};

PlanState& plan_state() {
    static PlanState s;
    return s;
}

// Sits on every watched connection from its opening: the engine reads whether a handler is set
// when a statement starts, before the start is traced, so it cannot be installed on demand.
int interrupt_doomed(void* db) {
    sqlite3* self = static_cast<sqlite3*>(db);
    // The mark is cleared in the same atomic step that finds it, so one armed statement brings one
    // interrupt.
    return plan_state().doomed.compare_exchange_strong(self, nullptr) ? 1 : 0;
}

void run_waiting_action(PlanState& s, std::string_view sql) {
    std::function<void()> action;
    {
        std::lock_guard lock(s.action_mu);
        if (!s.action || !sql.starts_with(s.action_prefix)) return;
        // Taken out under the lock but called after it: an action that runs SQL on a watched
        // connection comes back into this function, which would deadlock on a held mutex or start
        // the action again.
        action = std::move(s.action);
        s.action = nullptr;
    }
    action();
}

int on_trace(unsigned type, void*, void* stmt, void* sql) {
    auto& s = plan_state();
    if (type == SQLITE_TRACE_STMT && sql) run_waiting_action(s, static_cast<const char*>(sql));
    if (type != SQLITE_TRACE_STMT || !s.counting.load()) return 0;
    if (sql && std::string_view(static_cast<const char*>(sql)).starts_with("--")) return 0;  // a trigger body
    // fetch_add gives the value before the increment, so indexes start at 0: after arm(2) two
    // statements pass and the third is doomed.
    const std::uint64_t index = s.seen.fetch_add(1);
    if (s.failing.load() && index == s.target.load()) {
        s.fired.store(true);
        s.doomed.store(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)));
    }
    return 0;
}

int watch_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr);
    sqlite3_progress_handler(db, 1, interrupt_doomed, db);
    return SQLITE_OK;
}

}  // namespace

DbFaultPlan::DbFaultPlan() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(watch_connection));
    });
    if (plan_state().live.exchange(true)) std::abort();
    disarm();
}

DbFaultPlan::~DbFaultPlan() {
    disarm();
    before_statement({}, nullptr);
    plan_state().live.store(false);
}

void DbFaultPlan::arm(std::uint64_t n) {
    auto& s = plan_state();
    // Counting goes off first and on last, so a statement that starts on another thread meanwhile
    // is not measured against half-set values.
    s.counting.store(false);
    s.seen.store(0);
    s.fired.store(false);
    s.target.store(n);
    s.failing.store(true);
    s.counting.store(true);
}

void DbFaultPlan::count_only() {
    auto& s = plan_state();
    s.counting.store(false);
    s.failing.store(false);
    s.seen.store(0);
    s.fired.store(false);
    s.counting.store(true);
}

void DbFaultPlan::disarm() {
    auto& s = plan_state();
    s.counting.store(false);
    s.failing.store(false);
    // A mark not yet used would otherwise interrupt whatever that connection runs next.
    s.doomed.store(nullptr);
}

void DbFaultPlan::before_statement(std::string prefix, std::function<void()> action) {
    auto& s = plan_state();
    std::lock_guard lock(s.action_mu);
    s.action_prefix = std::move(prefix);
    s.action = std::move(action);
}

std::uint64_t DbFaultPlan::statements_seen() const { return plan_state().seen.load(); }
bool DbFaultPlan::fired() const { return plan_state().fired.load(); }

}  // namespace quilta::testing
