// Records the SQL text of every statement a connection runs, for tests that count reads.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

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
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
    }

private:
    static int on_statement(unsigned, void* self, void*, void* sql) {
        auto* log = static_cast<StatementLog*>(self);
        std::lock_guard lock(log->mutex_);
        log->texts_.emplace_back(static_cast<const char*>(sql));
        return 0;
    }
    sqlite3* db_;
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

}  // namespace quilta::history::testing
