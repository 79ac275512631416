#include "tests/support/db_faults/db_fault_plan.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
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
};

PlanState& plan_state() {
    static PlanState s;
    return s;
}

// Sits on every watched connection from its opening: the engine reads whether a handler is set
// when a statement starts, before the start is traced, so it cannot be installed on demand.
int interrupt_doomed(void* db) {
    sqlite3* self = static_cast<sqlite3*>(db);
    return plan_state().doomed.compare_exchange_strong(self, nullptr) ? 1 : 0;
}

int on_trace(unsigned type, void*, void* stmt, void* sql) {
    auto& s = plan_state();
    if (type != SQLITE_TRACE_STMT || !s.counting.load()) return 0;
    if (sql && std::string_view(static_cast<const char*>(sql)).starts_with("--")) return 0;  // a trigger body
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
    plan_state().live.store(false);
}

void DbFaultPlan::arm(std::uint64_t n) {
    auto& s = plan_state();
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
    s.doomed.store(nullptr);
}

std::uint64_t DbFaultPlan::statements_seen() const { return plan_state().seen.load(); }
bool DbFaultPlan::fired() const { return plan_state().fired.load(); }

}  // namespace quilta::testing
