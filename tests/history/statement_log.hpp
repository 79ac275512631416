// Records the SQL text of every statement a connection runs, the thread it ran on and whether it
// ran inside a transaction, for tests that count reads or writes or ask where they ran.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace quilta::history::testing {

class StatementLog {
public:
    explicit StatementLog(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this); }
    ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // Statements whose text contains `part`.
    std::vector<std::string> matching(const std::string& part) const {
        std::vector<std::string> out;
        for (auto& t : all())
            if (t.find(part) != std::string::npos) out.push_back(t);
        return out;
    }
    // The threads that ran the statements whose text contains `part`, in order.
    std::vector<std::thread::id> threads_of(const std::string& part) const {
        std::lock_guard lock(mutex_);
        std::vector<std::thread::id> out;
        for (std::size_t i = 0; i < texts_.size(); ++i)
            if (texts_[i].find(part) != std::string::npos) out.push_back(threads_[i]);
        return out;
    }
    struct Entry {
        std::string sql;
        bool in_transaction = false;     // an explicit transaction was open (BEGIN itself: false)
        bool on_runtime_worker = false;  // ran on a worker of an asynchronous runtime
    };
    // The statements whose text contains `part`, in order.
    std::vector<Entry> entries_of(const std::string& part) const {
        std::lock_guard lock(mutex_);
        std::vector<Entry> out;
        for (const auto& e : entries_)
            if (e.sql.find(part) != std::string::npos) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
        threads_.clear();
        entries_.clear();
    }

private:
    static int on_statement(unsigned, void* self, void*, void* sql) {
        auto* log = static_cast<StatementLog*>(self);
        std::lock_guard lock(log->mutex_);
        log->texts_.emplace_back(static_cast<const char*>(sql));
        log->threads_.push_back(std::this_thread::get_id());
        log->entries_.push_back({static_cast<const char*>(sql), sqlite3_get_autocommit(log->db_) == 0, rt::on_runtime_worker()});
        return 0;
    }
    sqlite3* db_;
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::thread::id> threads_;
    std::vector<Entry> entries_;
};

}  // namespace quilta::history::testing
