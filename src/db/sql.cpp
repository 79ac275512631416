#include "db/sql.hpp"

namespace quilta::db {

std::string in_condition(std::string_view column, std::size_t count, bool negate) {
    if (count == 0) return negate ? "1=1" : "1=0";
    std::string out(column);
    out += negate ? " NOT IN (" : " IN (";
    for (std::size_t i = 0; i < count; ++i) out += i ? ", ?" : "?";
    out += ")";
    return out;
}

void bind_texts(SQLite::Statement& s, int first, std::span<const std::string> values) {
    for (const auto& v : values) s.bind(first++, v);
}

}  // namespace quilta::db
