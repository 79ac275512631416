/*
 * Stores settings as text under a key and builds a counter, the sync anchor, on top of them. A
 * bump is a read, an addition and a write in separate statements, so it relies on a surrounding
 * transaction to keep two writers from handing out the same number.
 */
#include "db/helpers/settings.hpp"

#include <limits>

#include "db/sql.hpp"
#include "db/transaction.hpp"

namespace quilta::db {

VoidResult store_setting_value(DbConnection& conn, std::string_view key, std::string_view value) {
    return db_try([&] {
        auto s = conn.prepare("REPLACE INTO settings (key, value) VALUES (?, ?)");
        s->bind(1, std::string(key));
        s->bind(2, std::string(value));
        s->exec();
    });
}

std::optional<std::string> load_setting_value(DbConnection& conn, std::string_view key) {
    auto r = db_try([&]() -> std::optional<std::string> {
        auto s = conn.prepare("SELECT value FROM settings WHERE key = ? LIMIT 1");
        s->bind(1, std::string(key));
        if (!s->executeStep()) return std::nullopt;
        return RowReader(*s).text();
    });
    return r ? *r : std::nullopt;
}

std::uint64_t read_sync_anchor(DbConnection& conn) {
    auto text = load_setting_value(conn, kSyncAnchorKey);
    if (!text) return 0;
    std::string_view s = *text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. The maximum is 18446744073709551615: after
        // 1844674407370955161, a final digit 5 gives the limit 1844674407370955161 and passes,
        // while 6 lowers the limit to 1844674407370955160 and the text reads as 0.
        if (value > (max - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

Result<std::uint64_t> bump_sync_anchor(DbConnection& conn) {
    const std::uint64_t next = read_sync_anchor(conn) + 1;
    if (auto ok = store_setting_value(conn, kSyncAnchorKey, std::to_string(next)); !ok) return tl::unexpected(ok.error());
    return next;
}

Result<std::uint64_t> update_setting_in_transaction(DbConnection& conn) {
    // An immediate transaction takes the write lock before the read, so no other connection can
    // change the anchor between reading and storing it.
    return run_immediate_transaction(conn, [](DbConnection& c) { return bump_sync_anchor(c); });
}

}  // namespace quilta::db
