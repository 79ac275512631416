// What the local delete, rename and transfer handlers share: the transaction they run in, the
// row helpers over both twins of the stored tree, and the rename request. Internal to
// src/placeholders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/temp_ids.hpp"
#include "db/transaction.hpp"
#include "placeholders/dest.hpp"
#include "placeholders/rows.hpp"
#include "placeholders/twins.hpp"
#include "skyvane/errors.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::placeholders::local_change {

namespace fs = std::filesystem;
using skyvane::ProviderError;
using skyvane::ProviderResult;

// Files log by a `logger` of their own, which a unity batch keeps apart; each names this one so.
inline constexpr log::Logger local_change_logger("quilta_desktop_lib::placeholders::local_changes");

inline bool has(const std::optional<std::string>& id) { return id && !id->empty(); }

inline ProviderError failed(const Error& e) { return ProviderError::mutation_failed(e.message); }

// BEGIN IMMEDIATE, the body, COMMIT; ROLLBACK after any failure. Errors read "mutation failed: {}".
template <class F>
ProviderResult<void> in_transaction(db::DbConnection& conn, F&& body) {
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun)
        return tl::unexpected(failed(db::format_begin_transaction_error(begun.error())));
    ProviderResult<void> done = body(conn);
    if (!done) {
        (void)conn.exec("ROLLBACK");
        return done;
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
        (void)conn.exec("ROLLBACK");
        return tl::unexpected(failed(db::format_commit_transaction_error(committed.error())));
    }
    return {};
}

#define QUILTA_TRY_DB(expr)                                   \
    do {                                                      \
        if (auto _r = (expr); !_r) return tl::unexpected(failed(_r.error())); \
    } while (0)

template <class T>
VoidResult file_row_delete(db::DbConnection& c, std::string_view container, std::string_view id) {
    if constexpr (std::is_same_v<T, WorkspaceTables>) return delete_workspace_file_row(c, container, id);
    else return delete_share_file_row(c, container, id);
}

// The engine drops a transaction whose write it interrupts; what follows would then commit
// statement by statement, so the handling stops there.
inline ProviderResult<void> still_in_transaction(db::DbConnection& c) {
    if (c.in_transaction()) return {};
    return tl::unexpected(ProviderError::mutation_failed("the transaction was rolled back by the database"));
}

inline std::string file_node_type(const std::string& node_type) { return node_type == "note" ? "note" : "file"; }

struct RenameRequest {
    std::string id;
    bool names_differ = false;
    std::string old_name, new_name;
    std::optional<DestinationParent> dest;
    fs::path new_path;
};

template <class T, class Row>
constexpr bool is_folder_row() {
    return std::is_same_v<Row, typename T::Folder>;
}

template <class T, class Row>
const std::string& item_id(const Row& row) {
    if constexpr (is_folder_row<T, Row>()) return row.folder_id;
    else return row.file_id;
}
template <class T, class Row>
const std::optional<std::string>& server_id(const Row& row) {
    if constexpr (is_folder_row<T, Row>()) return row.server_folder_id;
    else return row.server_file_id;
}
template <class T, class Row>
Result<Row> load_row(db::DbConnection& c, const std::string& id) {
    if constexpr (is_folder_row<T, Row>()) return T::load_folder(c, id);
    else return T::load_file(c, id);
}
template <class T, class Row>
std::string not_found_text(const std::string& id) {
    return (is_folder_row<T, Row>() ? T::folder_prefix : T::file_prefix) + id;
}

// Whether the file at `path`, or any file below the folder at `path`, holds bytes the service does
// not have yet: a plain file, a placeholder not in sync, or one a program is writing. What cannot
// be read counts as holding them.
bool holds_unsent_work(const fs::path& path);

// A known item that left its container: the transfer job, its rows gone, the placeholder left for
// the destination's listing, and what the removal kept carried into the destination.
template <class T, class Row>
ProviderResult<void> transfer(state::AppState& app, db::DbConnection& conn, const Row& row, const RenameRequest& req);

}  // namespace quilta::placeholders::local_change
