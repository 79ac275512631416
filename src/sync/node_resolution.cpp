/*
 * Turns the node ids that service events carry into folder references by looking them up in the
 * stored workspace or share tables. The SELECT texts are built once per container kind and run
 * through a helper that reads at most one row. That helper keeps "no row" apart from "a row whose
 * column is NULL", and the node lookup relies on the difference when a parent folder has no
 * service id yet.
 */
#include "sync/node_resolution.hpp"

#include <array>

#include <SQLiteCpp/SQLiteCpp.h>

#include "sync/propagation.hpp"

namespace quilta::sync {
namespace {


// One optional text column of the first row, or none on no row or any failure.
std::optional<std::optional<std::string>> first_row(db::DbConnection& conn, const std::string& sql, std::string_view a,
                                                    std::string_view b, bool twice, int column = 0) {
    try {
        auto stmt = conn.prepare(sql);
        int i = 1;
        stmt->bind(i++, std::string(a));
        stmt->bind(i++, std::string(b));
        // by_id compares one id with two columns, so that id is bound twice; the last placeholder
        // is the LIMIT.
        if (twice) stmt->bind(i++, std::string(b));
        stmt->bind(i, 1);
        if (!stmt->executeStep()) return std::nullopt;
        const auto col = stmt->getColumn(column);
        // A NULL column gives an engaged outer optional around an empty inner one, so the caller
        // still learns that the row exists.
        if (col.isNull()) return std::optional<std::string>();
        return std::optional<std::string>(col.getString());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Placeholders run container id, id, id, LIMIT, the order first_row binds with `twice` set. The
// inner parentheses keep the OR inside the container condition. Names are spliced in as SQL text,
// so they must be fixed identifiers.
std::string by_id(std::string_view table, std::string_view column_out, std::string_view container_col, std::string_view local,
                  std::string_view server) {
    std::string t(table);
    return "SELECT " + t + "." + std::string(column_out) + " FROM " + t + " WHERE ((" + t + "." + std::string(container_col) +
           " = ?) AND ((" + t + "." + std::string(local) + " = ?) OR (" + t + "." + std::string(server) + " = ?))) LIMIT ?";
}

struct Tables {
    std::string folder_check, file_parent, folder_parent, parent_ids;
};

Tables make_tables(bool share) {
    const std::string files = share ? "share_files" : "workspace_files";
    const std::string folders = share ? "share_folders" : "workspace_folders";
    const std::string col = share ? "share_id" : "workspace_id";
    return {by_id(folders, "folder_id", col, "folder_id", "server_folder_id"), by_id(files, "parent", col, "file_id", "server_file_id"),
            by_id(folders, "parent", col, "folder_id", "server_folder_id"),
            "SELECT " + folders + ".folder_id, " + folders + ".server_folder_id FROM " + folders + " WHERE ((" + folders + "." + col +
                " = ?) AND (" + folders + ".folder_id = ?)) LIMIT ?"};
}

const Tables& tables(bool share) {
    static const std::array<Tables, 2> both{make_tables(false), make_tables(true)};
    return both[share ? 1 : 0];
}

}  // namespace

std::optional<std::string> resolve_event_parent(db::DbConnection& conn, const state::LongPollTarget& container,
                                                std::string_view parent_id) {
    if (parent_id == "root" || parent_id == container.id) return "root";
    std::string id = normalize_node_id(parent_id);
    // Only the presence of a row counts here. The id may have matched the local or the service
    // column, and it is returned as normalized either way.
    if (!first_row(conn, tables(container.is_share()).folder_check, container.id, id, true)) return std::nullopt;
    return id;
}

std::optional<std::string> resolve_event_node(db::DbConnection& conn, const state::LongPollTarget& container,
                                              std::string_view node_id) {
    const auto& t = tables(container.is_share());
    // Folders are tried only when no file row matched; a file row with a NULL parent does not fall
    // through and ends unresolved.
    auto parent = first_row(conn, t.file_parent, container.id, node_id, true);
    if (!parent) parent = first_row(conn, t.folder_parent, container.id, node_id, true);
    if (!parent || !*parent) return std::nullopt;
    if (**parent == container.id) return "root";
    // The stored parent is looked up as a local folder id, and column 1 is its service id. A file
    // with parent L7 yields S7 if folder L7 has service id S7, L7 if that column is NULL, and none
    // if L7 has no row.
    auto server = first_row(conn, t.parent_ids, container.id, **parent, false, 1);
    if (!server) return std::nullopt;
    if (*server) return **server;
    return **parent;
}

bool is_create_event(std::string_view name) {
    static constexpr std::string_view kCreates[] = {"workspace_storage_file_added", "workspace_storage_file_copied",
                                                    "workspace_storage_folder_created", "share_storage_file_added",
                                                    "share_storage_file_copied", "share_storage_folder_created"};
    // The match is exact and case-sensitive, so an unknown name counts as not creating.
    for (auto n : kCreates)
        if (n == name) return true;
    return false;
}

}  // namespace quilta::sync
