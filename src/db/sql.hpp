// Small pieces every query file shares: turning engine exceptions into error values, the
// not-found and decoding errors, reading typed columns by position, and IN lists in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

inline constexpr std::string_view kRecordNotFound = "Record not found";
inline constexpr std::string_view kUnexpectedNull = "Unexpected null for non-null column";
// The most ids one statement binds; the engine accepts 32766 values in all.
inline constexpr std::size_t kIdChunkSize = 8000;

inline Error not_found_error() { return Error(std::string(kRecordNotFound)); }
inline bool is_not_found(const Error& e) { return e.message == kRecordNotFound; }

struct DecodeError : std::runtime_error {
    DecodeError() : std::runtime_error(std::string(kUnexpectedNull)) {}
};

// Runs `f` and turns an engine or decoding exception into an error carrying its message.
template <class F>
auto db_try(F&& f) -> Result<std::invoke_result_t<F>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Reads the columns of the current row one after another, by position.
class RowReader {
public:
    explicit RowReader(SQLite::Statement& stmt, int first = 0) : stmt_(stmt), index_(first) {}

    std::string text() { auto c = next_required(); return c.getString(); }
    std::int32_t i32() { return static_cast<std::int32_t>(next_required().getInt64()); }
    std::int64_t i64() { return next_required().getInt64(); }
    bool boolean() { return next_required().getInt64() != 0; }
    std::optional<std::string> opt_text() {
        auto c = next();
        if (c.isNull()) return std::nullopt;
        return c.getString();
    }
    std::optional<std::int64_t> opt_i64() {
        auto c = next();
        if (c.isNull()) return std::nullopt;
        return c.getInt64();
    }
    std::optional<bool> opt_bool() {
        auto c = next();
        if (c.isNull()) return std::nullopt;
        return c.getInt64() != 0;
    }

private:
    SQLite::Column next() { return stmt_.getColumn(index_++); }
    SQLite::Column next_required() {
        auto c = next();
        if (c.isNull()) throw DecodeError();
        return c;
    }
    SQLite::Statement& stmt_;
    int index_;
};

// Binds an optional text: absent binds NULL.
inline void bind_opt(SQLite::Statement& s, int index, const std::optional<std::string>& v) {
    if (v) s.bind(index, *v);
    else s.bind(index);
}
inline void bind_opt(SQLite::Statement& s, int index, const std::optional<std::int64_t>& v) {
    if (v) s.bind(index, static_cast<std::int64_t>(*v));
    else s.bind(index);
}
inline void bind_opt(SQLite::Statement& s, int index, const std::optional<bool>& v) {
    if (v) s.bind(index, *v ? 1 : 0);
    else s.bind(index);
}

// "column IN (?, ?, ...)", or the condition that matches nothing for an empty list.
// With `negate`, "column NOT IN (...)", or the condition that matches everything.
std::string in_condition(std::string_view column, std::size_t count, bool negate = false);

// Binds texts to consecutive parameters starting at `first` (1-based).
void bind_texts(SQLite::Statement& s, int first, std::span<const std::string> values);

// Calls `fn(chunk)` for consecutive chunks of at most kIdChunkSize ids, summing the counts it
// returns; stops at the first failure.
template <class F>
Result<std::int64_t> for_each_id_chunk(std::span<const std::string> ids, F&& fn) {
    std::int64_t total = 0;
    for (std::size_t start = 0; start < ids.size(); start += kIdChunkSize) {
        auto chunk = ids.subspan(start, std::min(kIdChunkSize, ids.size() - start));
        auto r = fn(chunk);
        if (!r) return tl::unexpected(r.error());
        total += *r;
    }
    return total;
}

// "{head} WHERE {column} IN (...){tail}" over `ids` in chunks; the first column of every row,
// as text. An empty list reads nothing.
Result<std::vector<std::string>> select_texts_by_ids(DbConnection& conn, std::string_view head, std::string_view column,
                                                     std::span<const std::string> ids, std::string_view tail = "");

// The texts as one JSON array, for a statement that reads them back with json_each.
std::string json_text_array(std::span<const std::string> texts);

// Steps a statement to its end, collecting `decode(stmt)` for every row.
template <class T, class F>
std::vector<T> collect_rows(SQLite::Statement& s, F&& decode) {
    std::vector<T> out;
    while (s.executeStep()) out.push_back(decode(s));
    return out;
}

// Runs a cached statement with text binds and decodes its first row, if any.
template <class F>
auto lookup_row(DbConnection& conn, const std::string& sql, std::initializer_list<std::string_view> binds, F&& decode)
    -> Result<std::optional<std::invoke_result_t<F, SQLite::Statement&>>> {
    using T = std::invoke_result_t<F, SQLite::Statement&>;
    return db_try([&]() -> std::optional<T> {
        auto s = conn.prepare(sql);
        int i = 1;
        for (auto b : binds) s->bind(i++, std::string(b));
        if (!s->executeStep()) return std::nullopt;
        return decode(*s);
    });
}

// Every row of a cached statement with text binds; any failure drops the rows read so far.
template <class F>
auto lookup_rows(DbConnection& conn, const std::string& sql, std::initializer_list<std::string_view> binds, F&& decode)
    -> Result<std::vector<std::invoke_result_t<F, SQLite::Statement&>>> {
    using T = std::invoke_result_t<F, SQLite::Statement&>;
    return db_try([&]() {
        auto s = conn.prepare(sql);
        int i = 1;
        for (auto b : binds) s->bind(i++, std::string(b));
        return collect_rows<T>(*s, decode);
    });
}

// Runs a cached write statement with text binds; returns the rows changed.
inline Result<std::int64_t> exec_changes(DbConnection& conn, const std::string& sql,
                                         std::initializer_list<std::string_view> binds) {
    return db_try([&]() -> std::int64_t {
        auto s = conn.prepare(sql);
        int i = 1;
        for (auto b : binds) s->bind(i++, std::string(b));
        return s->exec();
    });
}

// Runs a cached write whose values `bind(stmt)` binds; returns the rows changed.
template <class F>
Result<std::int64_t> exec_bound(DbConnection& conn, const char* sql, F&& bind) {
    return db_try([&]() -> std::int64_t {
        auto s = conn.prepare(sql);
        bind(*s);
        return s->exec();
    });
}

// An absent row becomes the not-found error.
template <class T>
Result<T> required(Result<std::optional<T>> r) {
    if (!r) return tl::unexpected(r.error());
    if (!*r) return tl::unexpected(not_found_error());
    return std::move(**r);
}

// The columns of one upsert, each with how it binds; an absent optional is not added, so it is
// neither inserted nor assigned and never clears a stored value. Values and names are bound by
// reference: keep them alive until exec returns. The statement text is kept per set of names, so
// a batch of upserts builds it once.
class UpsertColumns {
public:
    void text(const char* name, const std::string& value) { columns_.push_back({name, Kind::Text, &value, 0}); }
    // Values are bound by reference, so a temporary would dangle by the time exec binds it.
    void text(const char* name, std::string&& value) = delete;
    void opt_text(const char* name, std::optional<std::string>&& value) = delete;
    void nullable_text(const char* name, std::optional<std::string>&& value) = delete;
    void opt_text(const char* name, const std::optional<std::string>& value) {
        if (value) text(name, *value);
    }
    // An absent value bound as NULL (a column that an absent value does clear).
    void nullable_text(const char* name, const std::optional<std::string>& value) {
        if (value) text(name, *value);
        else columns_.push_back({name, Kind::Null, nullptr, 0});
    }
    void flag(const char* name, bool value) { columns_.push_back({name, Kind::Integer, nullptr, value ? 1 : 0}); }
    void opt_flag(const char* name, const std::optional<bool>& value) {
        if (value) flag(name, *value);
    }
    void i64(const char* name, std::int64_t value) { columns_.push_back({name, Kind::Integer, nullptr, value}); }
    void opt_i64(const char* name, const std::optional<std::int64_t>& value) {
        if (value) i64(name, *value);
    }
    // INSERT INTO `table` (columns) VALUES (...) ON CONFLICT (`key`) DO UPDATE SET each =
    // excluded.each, the columns in the order added, each value bound once; prepared through the
    // connection's cache.
    void exec(DbConnection& conn, std::string_view table, std::string_view key) const;

private:
    enum class Kind { Text, Integer, Null };
    struct Column {
        const char* name;
        Kind kind;
        const std::string* text;
        std::int64_t integer;
    };
    std::vector<Column> columns_;
};

}  // namespace quilta::db
