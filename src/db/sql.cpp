/*
 * Builds the SQL text and parameter binds the query files share, covering chunked id lookups, JSON
 * arrays of texts and upserts whose columns vary from call to call. A chunked lookup sends each
 * slice of ids through in_condition and bind_texts, which must agree on the number of
 * placeholders. An upsert derives its text from the table, key and column names alone, keeps it
 * per thread, and binds the values by position afterwards. select_texts_by_ids turns exceptions
 * into error values, while UpsertColumns::exec lets them reach its caller.
 */
#include "db/sql.hpp"

#include <unordered_map>

#include "json/messages.hpp"

namespace quilta::db {

std::string in_condition(std::string_view column, std::size_t count, bool negate) {
    // With no ids there is no placeholder, so the caller has nothing to bind; a count of 3 on
    // column id gives "id IN (?, ?, ?)".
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
    // 20000 ids run as three statements of 8000, 8000 and 4000. `tail` is applied to each one, so
    // an ORDER BY or LIMIT in it holds within a chunk and not over the whole result.
    auto r = for_each_id_chunk(ids, [&](std::span<const std::string> chunk) {
        return db_try([&]() -> std::int64_t {
            SQLite::Statement s(conn.db(),
                                std::string(head) + " WHERE " + in_condition(column, chunk.size()) + std::string(tail));
            // The ids take parameters from 1 upwards, so `head` must hold no placeholder of its
            // own.
            bind_texts(s, 1, chunk);
            while (s.executeStep()) out.push_back(RowReader(s).text());
            // The rows travel through `out`; the count exists only because for_each_id_chunk sums
            // one.
            return 0;
        });
    });
    // A failure in a later chunk also drops the rows that earlier chunks had read.
    if (!r) return tl::unexpected(r.error());
    return out;
}

std::string json_text_array(std::span<const std::string> texts) {
    std::string out = "[";
    for (const auto& text : texts) {
        // Any text adds at least its two quotes, so a size above 1 means an element is already
        // there, even an empty one.
        if (out.size() > 1) out.push_back(',');
        json::append_json_string(out, text);
    }
    out.push_back(']');
    return out;
}

namespace {

// The statement text of one shape of upsert: the table, the key and the column names.
std::string upsert_text(std::string_view table, std::string_view key, const std::vector<std::string_view>& names) {
    std::string columns, params, sets;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char* sep = i ? ", " : "";
        columns.append(sep).append("`").append(names[i]).append("`");
        params.append(sep).append("?");
        // `excluded` is the row the insert tried to add, so the update reuses its values and needs
        // no second set of parameters.
        sets.append(sep).append("`").append(names[i]).append("` = excluded.`").append(names[i]).append("`");
    }
    return std::string("INSERT INTO `").append(table).append("` (").append(columns).append(") VALUES (").append(params)
        .append(") ON CONFLICT (`").append(key).append("`) DO UPDATE SET ").append(sets);
}

}  // namespace

void UpsertColumns::exec(DbConnection& conn, std::string_view table, std::string_view key) const {
    // The NUL after each part keeps the boundaries in the key: "ab" then "c" differs from "a" then
    // "bc".
    std::string shape;
    shape.reserve(32 * (columns_.size() + 2));
    std::vector<std::string_view> names;
    names.reserve(columns_.size());
    shape.append(table).push_back('\0');
    shape.append(key).push_back('\0');
    for (const auto& c : columns_) {
        names.emplace_back(c.name);
        shape.append(c.name).push_back('\0');
    }
    // One map per thread needs no lock. At least one column must have been added, as an empty
    // column list is not valid SQL.
    thread_local std::unordered_map<std::string, std::string> texts;
    auto text = texts.find(shape);
    // `names` views the columns' own names and not `shape`, so moving `shape` leaves them intact.
    if (text == texts.end()) text = texts.emplace(std::move(shape), upsert_text(table, key, names)).first;
    auto s = conn.prepare(text->second);
    // Column i binds to parameter i + 1, the order in which upsert_text wrote the placeholders.
    for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
        const Column& c = columns_[static_cast<std::size_t>(i)];
        switch (c.kind) {
            case Kind::Text: s->bind(i + 1, *c.text); break;
            case Kind::Integer: s->bind(i + 1, static_cast<std::int64_t>(c.integer)); break;
            case Kind::Null: s->bind(i + 1); break;
        }
    }
    s->exec();
}

}  // namespace quilta::db
