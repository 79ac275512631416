// The ordered schema migrations compiled into the program, and the runner that applies the ones a
// file has not received yet, each in a transaction of its own.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

struct Migration {
    std::string_view name;  // "2026-01-27-223746-0000_create_orgs"
    std::string_view up;    // forward script, run as one batch
    std::string_view down;  // reverse script; kept with the source, never run

    // The name up to its first underscore without hyphens: "20260127223746 0000" joined.
    std::string version() const;
};

inline constexpr std::string_view kMigrationTable = "__schema_migrations";

std::span<const Migration> all_migrations();

// Applies every migration of `list` whose version the file has not recorded, in version order.
// Fails with "Failed to run {name} with: {engine error}" at the first failing one.
VoidResult run_pending_migrations(DbConnection& conn, std::span<const Migration> list);
inline VoidResult run_pending_migrations(DbConnection& conn) { return run_pending_migrations(conn, all_migrations()); }

}  // namespace quilta::db
