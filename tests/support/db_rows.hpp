// A query's result as text, for assertions and reports: one line per row, columns joined by '|',
// NULL as "<null>".
#pragma once

#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace quilta::testing {

inline std::vector<std::string> rows_of(SQLite::Database& db, const std::string& sql) {
    std::vector<std::string> out;
    SQLite::Statement q(db, sql);
    while (q.executeStep()) {
        std::string line;
        for (int c = 0; c < q.getColumnCount(); ++c) {
            if (c) line += '|';
            line += q.getColumn(c).isNull() ? "<null>" : q.getColumn(c).getString();
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace quilta::testing
