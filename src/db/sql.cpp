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

void UpsertColumns::text(const char* name, const std::string& value) {
    columns_.emplace_back(name, [&value](SQLite::Statement& s, int i) { s.bind(i, value); });
}

void UpsertColumns::nullable_text(const char* name, const std::optional<std::string>& value) {
    columns_.emplace_back(name, [&value](SQLite::Statement& s, int i) { bind_opt(s, i, value); });
}

void UpsertColumns::flag(const char* name, bool value) {
    columns_.emplace_back(name, [value](SQLite::Statement& s, int i) { s.bind(i, value ? 1 : 0); });
}

void UpsertColumns::i64(const char* name, std::int64_t value) {
    columns_.emplace_back(name, [value](SQLite::Statement& s, int i) { s.bind(i, static_cast<std::int64_t>(value)); });
}

void UpsertColumns::exec(DbConnection& conn, std::string_view table, std::string_view key) const {
    std::string names, params, sets;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const std::string sep = i ? ", " : "";
        names += sep + "`" + columns_[i].first + "`";
        params += sep + "?";
        sets += sep + "`" + columns_[i].first + "` = ?";
    }
    auto s = conn.prepare("INSERT INTO `" + std::string(table) + "` (" + names + ") VALUES (" + params + ") ON CONFLICT (`" +
                          std::string(key) + "`) DO UPDATE SET " + sets);
    const int n = static_cast<int>(columns_.size());
    for (int i = 0; i < n; ++i) {
        columns_[i].second(*s, i + 1);
        columns_[i].second(*s, n + i + 1);
    }
    s->exec();
}

}  // namespace quilta::db
