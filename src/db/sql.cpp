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

Result<std::vector<std::string>> select_texts_by_ids(DbConnection& conn, std::string_view head, std::string_view column,
                                                     std::span<const std::string> ids, std::string_view tail) {
    std::vector<std::string> out;
    auto r = for_each_id_chunk(ids, [&](std::span<const std::string> chunk) {
        return db_try([&]() -> std::int64_t {
            SQLite::Statement s(conn.db(),
                                std::string(head) + " WHERE " + in_condition(column, chunk.size()) + std::string(tail));
            bind_texts(s, 1, chunk);
            while (s.executeStep()) out.push_back(RowReader(s).text());
            return 0;
        });
    });
    if (!r) return tl::unexpected(r.error());
    return out;
}

}  // namespace quilta::db
