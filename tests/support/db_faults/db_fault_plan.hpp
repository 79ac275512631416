// A database fault plan for fault-injection loops: fails the N-th SQL statement that any
// connection of this process starts, counted from arming, with SQLITE_INTERRUPT (the caller
// sees an "interrupted" error from the statement's step, as if the engine had failed it).
//
// Usage
//   DbFaultPlan plan;            // before the pool opens its connections
//   auto pool = DbPool::build(path, ...);
//   plan.arm(n);                 // the statement with index n (0 = the next one) fails
//   ... run the code under test ...
//   plan.disarm();               // statements_seen() then tells whether n was reached
//
// The hook is registered as an SQLite auto extension, so it sits on every connection opened after
// the first plan was constructed (connections opened earlier are not watched). Only one plan is
// in force at a time; constructing a second while one lives aborts. Every statement start counts
// (the pool's check-out test "SELECT 1" included) except trigger bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quilta::testing {

class DbFaultPlan {
public:
    DbFaultPlan();
    ~DbFaultPlan();
    DbFaultPlan(const DbFaultPlan&) = delete;
    DbFaultPlan& operator=(const DbFaultPlan&) = delete;

    // Starts counting from zero; the statement with index `n` fails, the others run.
    void arm(std::uint64_t n);
    // Counts from zero without failing anything (to measure a run).
    void count_only();
    // Stops counting and failing; the counts stay readable.
    void disarm();

    // Runs `action` once, on the thread of the statement, just before the next statement whose
    // text starts with `prefix` runs on a watched connection (another process's write landing
    // between a reader's look and its transaction, say).
    void before_statement(std::string prefix, std::function<void()> action);

    // Statements started since the last arm or count_only.
    std::uint64_t statements_seen() const;
    // Whether the armed statement was reached (and failed).
    bool fired() const;
};

}  // namespace quilta::testing
