/*
 * Answers a request for a directory's children out of the local database. The identity stored in
 * the placeholder selects what is read: organisations at the root, workspaces, shares, or the
 * folders and files of one container. Each child passes the name and identity-length checks,
 * becomes a creation record and is queued in a `PlaceholderBatch`, which transfers itself when
 * full. `fetch_placeholders` drives this, flushes the remainder, and sends an empty transfer if
 * nothing went out. Errors travel back as `ProviderResult` values and are turned into a failure
 * answer there.
 */
#include "cloud_filter/provider/enumeration.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud_filter/delete_in_flight.hpp"
#include "cloud_filter/names.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "cloud_filter/provider/self_heal.hpp"
#include "cloud_filter/provider_state.hpp"
#include "cloud_filter/quarantine.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/placeholder_queries.hpp"
#include "db/helpers/shares.hpp"
#include "db/sql.hpp"
#include "mutations/state.hpp"
#include "skyvane/tickets.hpp"
#include "state/app_state.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::enumeration");

using skyvane::ProviderError;
using skyvane::ProviderResult;
using Kind = PlaceholderIdentity::Kind;

constexpr std::string_view kSharedWithMe = "Shared with me";

// For queries where an empty result is a valid answer, so an error can only mean that the query
// itself failed.
ProviderError query_error(const Error& e) { return ProviderError::db_query(e); }

// A lookup of the listed directory's own row: only a row confirmed absent is NotFound; a failing
// query must never read as "gone".
ProviderError lookup_error(const Error& e, std::string not_found_text) {
    if (db::is_not_found(e)) return ProviderError::not_found(std::move(not_found_text));
    return ProviderError::db_query(e);
}

std::int64_t file_time(std::string_view text) { return item_time_to_file_time(text).value_or(0); }

// Fills what folder and file records have in common; the two builders below must still set the
// attributes and the size.
cf::PlaceholderCreateInfo record(std::string name, const PlaceholderIdentity& identity, std::string_view created,
                                 std::string_view modified) {
    cf::PlaceholderCreateInfo r;
    r.relative_file_name = std::move(name);
    r.creation_time = file_time(created);
    r.last_access_time = 0;
    r.last_write_time = file_time(modified);
    r.change_time = r.last_write_time;
    auto text = fmt_placeholder_identity(identity);
    // Children whose identity would not fit were quarantined before (child_is_usable).
    skyvane::set_placeholder_blob(r, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Marks the new placeholder as in sync from the start, since it mirrors a known item and holds
    // no local change.
    r.flags = cf::create_flags::kMarkInSync;
    return r;
}

// A child whose name cannot exist here, or whose identity is too long for a placeholder, is
// recorded in the quarantine instead of being listed, so one such child never fails the listing
// of its siblings.
bool name_is_usable(const PlaceholderBatch& batch, std::string_view label, const std::string& name,
                    const PlaceholderIdentity& identity) {
    // `refused` holds the reason, and none means the name passed. Only then is the identity blob
    // built, as a second test whose error message becomes the reason.
    auto refused = check_windows_name(name);
    if (!refused) {
        auto blob = placeholder_identity_blob(identity);
        if (blob) return true;
        refused = blob.error().message;
    }
    logger.warn("enumerate: child name cannot exist here — quarantined",
                {{"kind", log_placeholder_identity(identity)}, {"reason", *refused}});
    // The entry's path is made up from the listed directory and a tag: label "folder" and name
    // "a?b" give "<folder: a?b>" below it. Windows forbids angle brackets in file names, so this
    // cannot coincide with a real child's path.
    quarantine_item(std::filesystem::path(batch.directory()) / fmt::format("<{}: {}>", label, name),
                    fmt_placeholder_identity(identity), Unrepresentable{name, *refused});
    return false;
}

// The set holds identities in their text form, so the lookup has to use the same formatter.
// Listing such a child would offer the platform a record for an item that is just being removed.
bool is_delete_in_flight(const DeleteInFlightSet& set, const PlaceholderIdentity& identity) {
    if (!set.contains(fmt_placeholder_identity(identity))) return false;
    logger.debug("enumerate: skipping child with delete in flight", {{"kind", log_placeholder_identity(identity)}});
    return true;
}

// One row of a node listing: what the records need.
struct NodeRow {
    std::string id;
    std::string name;
    std::string created;
    std::string modified;
    // Stays 0 for folders; `read_file_row` fills it for files.
    std::int64_t size = 0;
};

// Reads by position, so a SELECT that uses it must begin with id, name, created and modified in
// that order. Swapping two of them would still read as text and go unnoticed.
NodeRow read_folder_row(SQLite::Statement& s) {
    db::RowReader r(s);
    NodeRow row;
    row.id = r.text();
    row.name = r.text();
    row.created = r.text();
    row.modified = r.text();
    return row;
}
NodeRow read_file_row(SQLite::Statement& s) {
    NodeRow row = read_folder_row(s);
    // Columns count from 0: the folder reader consumed 0 to 3, so size must be the fifth column of
    // the query.
    row.size = db::RowReader(s, 4).i64();
    return row;
}

// Folders and files stay apart because they later receive different identity kinds and different
// record builders.
struct NodeRows {
    std::vector<NodeRow> folders;
    std::vector<NodeRow> files;
};

// The children of `parent_id` in the twin tables of one container kind, with the overlay
// applied: deleted nodes dropped, renamed nodes given their queued name.
ProviderResult<NodeRows> load_children(db::DbConnection& conn, std::string_view container_type,
                                       std::string_view container_id, std::string_view parent_id) {
    // Workspace rows come from the local module and are merely reshaped here, with size 0 for
    // folders. The rest of the function reads the tables itself and lays the queued jobs over
    // them.
    if (container_type == "workspace") {
        auto children = local::enumerate_children(conn, container_id, parent_id);
        if (!children) return tl::unexpected(query_error(children.error()));
        NodeRows rows;
        for (auto& f : children->folders) rows.folders.push_back({f.folder_id, f.name, f.created, f.modified, 0});
        for (auto& f : children->files) rows.files.push_back({f.file_id, f.name, f.created, f.modified, f.size});
        return rows;
    }
    auto jobs = load_non_terminal_for_children(conn, container_type, container_id, parent_id);
    if (!jobs) return tl::unexpected(query_error(jobs.error()));
    auto overlay = build_pending_overlay(*jobs);

    const std::string prefix = container_type == "share" ? "share" : "workspace";
    // The parent id is bound twice: once to find the children, once to leave out a row that is its
    // own parent. Without the second condition a folder with folder_id and parent both "f1" would
    // be listed inside itself, without end. Only the fixed table prefix is joined into the SQL
    // text; ids are bound as parameters.
    auto folders = db::lookup_rows(conn,
                                   "SELECT folder_id, name, created, modified FROM " + prefix +
                                       "_folders WHERE parent = ? AND folder_id != ?",
                                   {parent_id, parent_id}, read_folder_row);
    if (!folders) return tl::unexpected(query_error(folders.error()));
    auto files = db::lookup_rows(conn, "SELECT file_id, name, created, modified, size FROM " + prefix +
                                           "_files WHERE parent = ?",
                                 {parent_id}, read_file_row);
    if (!files) return tl::unexpected(query_error(files.error()));

    // Changes the loaded rows in place, leaving the database as it is. Folders and files use the
    // same overlay, looked up by row id. With rows f1 and f2, a queued delete of f1 and a queued
    // rename of f2 to "b", only f2 remains, and it is listed as "b".
    auto apply = [&](std::vector<NodeRow>& rows) {
        std::erase_if(rows, [&](const NodeRow& r) { return overlay.deleted.contains(r.id); });
        for (auto& r : rows)
            if (auto it = overlay.new_names.find(r.id); it != overlay.new_names.end()) r.name = it->second;
    };
    apply(*folders);
    apply(*files);
    return NodeRows{std::move(*folders), std::move(*files)};
}

// Builds the identity of each row and queues its record, folders before files. A skipped child
// does not stop the loop, but a failed transfer does, and batches passed before that failure are
// not taken back.
ProviderResult<void> queue_nodes(const NodeRows& rows, Kind folder_kind, Kind file_kind, PlaceholderBatch& batch,
                                 const DeleteInFlightSet& in_flight) {
    for (const auto& row : rows.folders) {
        PlaceholderIdentity id{folder_kind, row.id};
        // The delete check comes first, so a child that is on its way out is not put into
        // quarantine for its name.
        if (is_delete_in_flight(in_flight, id) || !name_is_usable(batch, "folder", row.name, id)) continue;
        if (auto q = batch.queue(build_folder_placeholder(row.name, id, row.created, row.modified)); !q) return q;
    }
    for (const auto& row : rows.files) {
        PlaceholderIdentity id{file_kind, row.id};
        if (is_delete_in_flight(in_flight, id) || !name_is_usable(batch, "file", row.name, id)) continue;
        if (auto q = batch.queue(build_file_placeholder(row.name, id, row.created, row.modified, row.size)); !q) return q;
    }
    return {};
}

// The organisations are followed by one fixed entry, so a successful root listing has at least one
// record even when no organisation is visible. An organisation without a creation time passes an
// empty text, which becomes 0.
ProviderResult<void> enumerate_root(db::DbConnection& conn, PlaceholderBatch& batch) {
    auto orgs = db::load_visible_orgs(conn);
    if (!orgs) return tl::unexpected(query_error(orgs.error()));
    logger.debug("enumerate_root: visible orgs", {{"count", static_cast<std::uint64_t>(orgs->size())}});
    for (const auto& org : *orgs) {
        auto id = PlaceholderIdentity::org(org.org_id);
        if (!name_is_usable(batch, "org", org.name, id)) continue;
        if (auto q = batch.queue(build_folder_placeholder(org.name, id, org.created.value_or(""), org.refreshed)); !q)
            return q;
    }
    // The name is a constant, so it skips the name check applied to names from the database.
    return batch.queue(build_folder_placeholder(std::string(kSharedWithMe), PlaceholderIdentity::shares_dir(), "", ""));
}

ProviderResult<void> enumerate_org(db::DbConnection& conn, const std::string& org_id, PlaceholderBatch& batch) {
    auto org = db::load_org_by_org_id(conn, org_id);
    if (!org) return tl::unexpected(lookup_error(org.error(), "org:" + org_id));
    // A hidden organisation is a success with nothing queued, not an error. The caller then
    // answers with an empty transfer, and no healing is started for the directory.
    if (!org->visible) {
        logger.debug("enumerate_org: hidden, skipping", {{"org_id", org_id}});
        return {};
    }
    auto workspaces = db::load_joined_workspaces(conn, *org);
    if (!workspaces) return tl::unexpected(query_error(workspaces.error()));
    logger.debug("enumerate_org: workspaces",
                 {{"org_id", org_id}, {"count", static_cast<std::uint64_t>(workspaces->size())}});
    for (const auto& ws : *workspaces) {
        auto id = PlaceholderIdentity::workspace(ws.workspace_id);
        if (!name_is_usable(batch, "workspace", ws.name, id)) continue;
        // The refresh time serves as both creation and modification time of the workspace folder.
        if (auto q = batch.queue(build_folder_placeholder(ws.name, id, ws.refreshed, ws.refreshed)); !q) return q;
    }
    return {};
}

ProviderResult<void> enumerate_shares_dir(db::DbConnection& conn, PlaceholderBatch& batch) {
    auto shares = db::load_visible_external_shares(conn);
    if (!shares) return tl::unexpected(query_error(shares.error()));
    logger.debug("enumerate_shares_dir", {{"count", static_cast<std::uint64_t>(shares->size())}});
    // The directory entry takes the folder name paired with the share, while the identity carries
    // the share id, so two entries are told apart by id and not by the name shown.
    for (const auto& [share, folder_name] : *shares) {
        auto id = PlaceholderIdentity::share(share.share_id);
        if (!name_is_usable(batch, "share", folder_name, id)) continue;
        if (auto q = batch.queue(build_folder_placeholder(folder_name, id, share.refreshed, share.refreshed)); !q)
            return q;
    }
    return {};
}

// Maps the directory's identity to its listing. Only workspace and share contents are checked
// against the deletes in flight; organisations, workspaces and shares themselves are listed
// without that check.
ProviderResult<void> enumerate(db::DbConnection& conn, const PlaceholderIdentity& identity, PlaceholderBatch& batch,
                               const DeleteInFlightSet& in_flight) {
    switch (identity.kind) {
        case Kind::Root: return enumerate_root(conn, batch);
        case Kind::Org: return enumerate_org(conn, identity.id, batch);
        case Kind::Workspace: return enumerate_workspace(conn, identity.id, identity.id, batch, in_flight);
        // A folder identity carries just the folder's own id, so its row is read first to learn
        // which container it belongs to. A row confirmed absent ends as NotFound, which makes the
        // caller schedule healing.
        case Kind::WorkspaceFolder: {
            auto folder = db::load_workspace_folder_by_folder_id(conn, identity.id);
            if (!folder) return tl::unexpected(lookup_error(folder.error(), "wsf:" + identity.id));
            return enumerate_workspace(conn, folder->workspace_id, identity.id, batch, in_flight);
        }
        case Kind::SharesDir: return enumerate_shares_dir(conn, batch);
        case Kind::Share: return enumerate_share(conn, identity.id, identity.id, batch, in_flight);
        case Kind::ShareFolder: {
            auto folder = db::load_share_folder_by_folder_id(conn, identity.id);
            if (!folder) return tl::unexpected(lookup_error(folder.error(), "shf:" + identity.id));
            return enumerate_share(conn, folder->share_id, identity.id, batch, in_flight);
        }
        // A file has no children, so the request succeeds with nothing queued.
        case Kind::WorkspaceFile:
        case Kind::ShareFile: return {};
    }
    return {};
}

}  // namespace



// ---- records ----------------------------------------------------------------------------------

cf::PlaceholderCreateInfo build_folder_placeholder(std::string name, const PlaceholderIdentity& identity,
                                                   std::string_view created, std::string_view modified) {
    auto r = record(std::move(name), identity, created, modified);
    r.file_attributes = cf::attributes::kDirectory;
    r.file_size = 0;
    return r;
}

cf::PlaceholderCreateInfo build_file_placeholder(std::string name, const PlaceholderIdentity& identity,
                                                 std::string_view created, std::string_view modified,
                                                 std::int64_t size) {
    auto r = record(std::move(name), identity, created, modified);
    r.file_attributes = cf::attributes::kNormal;
    r.file_size = size;
    return r;
}

// ---- batch ------------------------------------------------------------------------------------

PlaceholderBatch::PlaceholderBatch(skyvane::Ticket ticket, std::string directory)
    : ticket_(ticket), directory_(std::move(directory)) {
    // Clearing a vector keeps its capacity, so this one allocation serves successive batches.
    records_.reserve(kPlaceholderBatchSize);
}

// With 120 children, the 50th and the 100th call each transfer a full batch, and the last 20 wait
// for the caller's final `pass()`. The caller must make that call, because nothing is sent on
// destruction.
ProviderResult<void> PlaceholderBatch::queue(cf::PlaceholderCreateInfo record) {
    records_.push_back(std::move(record));
    // At or above the limit rather than exactly at it: a failed pass keeps its records, so a
    // further call would find 51 and try again.
    if (records_.size() >= kPlaceholderBatchSize) return pass();
    return {};
}

ProviderResult<void> PlaceholderBatch::pass() {
    if (records_.empty()) return {};
    const auto n = static_cast<std::int64_t>(records_.size());
    // The flag turns off on-demand population for the directory, so the platform does not come
    // back to ask for children that were already handed over.
    auto sent = skyvane::execute_transfer_placeholders(
        ticket_, cf::transfer_placeholders_flags::kDisableOnDemandPopulation, cf::status::kSuccess, n, records_);
    if (!sent) return tl::unexpected(ProviderError::mutation_failed("pass_with_placeholder: " + sent.error().text()));
    // The count has to be taken before the records are cleared. A failed transfer returns above,
    // leaving both the count and the records untouched.
    transferred_ += records_.size();
    records_.clear();
    return {};
}

// Needed because `pass()` sends nothing for an empty batch, which would leave the request without
// an answer. It does not raise the transferred count.
ProviderResult<void> PlaceholderBatch::pass_empty() {
    auto sent = skyvane::execute_transfer_placeholders(
        ticket_, cf::transfer_placeholders_flags::kDisableOnDemandPopulation, cf::status::kSuccess, 0, {});
    if (!sent)
        return tl::unexpected(ProviderError::mutation_failed("pass_with_placeholder(empty): " + sent.error().text()));
    return {};
}

// ---- containers -------------------------------------------------------------------------------

ProviderResult<void> enumerate_workspace(db::DbConnection& conn, std::string_view workspace_id,
                                         std::string_view parent_id, PlaceholderBatch& batch,
                                         const DeleteInFlightSet& in_flight) {
    auto rows = load_children(conn, "workspace", workspace_id, parent_id);
    if (!rows) return tl::unexpected(rows.error());
    logger.debug("enumerate_workspace", {{"workspace_id", std::string(workspace_id)},
                                         {"parent_id", std::string(parent_id)},
                                         {"folders", static_cast<std::uint64_t>(rows->folders.size())},
                                         {"files", static_cast<std::uint64_t>(rows->files.size())}});
    // The two kinds decide the identity prefix each child is stored with, and so which table a
    // later request for that child is looked up in.
    return queue_nodes(*rows, Kind::WorkspaceFolder, Kind::WorkspaceFile, batch, in_flight);
}

ProviderResult<void> enumerate_share(db::DbConnection& conn, std::string_view share_id, std::string_view parent_id,
                                     PlaceholderBatch& batch, const DeleteInFlightSet& in_flight) {
    auto rows = load_children(conn, "share", share_id, parent_id);
    if (!rows) return tl::unexpected(rows.error());
    logger.debug("enumerate_share", {{"share_id", std::string(share_id)},
                                     {"parent_id", std::string(parent_id)},
                                     {"folders", static_cast<std::uint64_t>(rows->folders.size())},
                                     {"files", static_cast<std::uint64_t>(rows->files.size())}});
    return queue_nodes(*rows, Kind::ShareFolder, Kind::ShareFile, batch, in_flight);
}

// ---- the operation ----------------------------------------------------------------------------

rt::Task<skyvane::Outcome> fetch_placeholders(ProviderState& state,
                                              const skyvane::Request<cf::FetchPlaceholdersParams>& request) {
    // The identity comes from the blob stored in the placeholder, not from the path; the path is
    // used for logging, quarantine entries and healing.
    const auto identity = parse_placeholder_identity_blob(request.identity_blob());
    const auto parent = log_placeholder_identity(identity);
    logger.info("fetch_placeholders", {{"parent", parent}, {"path", request.full_path()}});

    ProviderResult<void> result;
    {
        std::optional<db::DbConnection> conn;
        // Both a missing application state and a pool that gives no connection leave `conn` empty
        // and end as the same error.
        if (state.app().state) conn = state.app().state->get_db_connection();
        if (!conn) {
            result = tl::unexpected(ProviderError::db_unavailable());
        } else {
            PlaceholderBatch batch(request.ticket(), request.full_path());
            result = enumerate(*conn, identity, batch, state.delete_in_flight());
            // The remainder goes out first, then the count decides. With exactly 50 children,
            // `queue` already sent them, this pass does nothing, and 50 transferred means no empty
            // transfer follows. If there are no children, or all were skipped, the count is 0 and
            // the empty transfer answers the request.
            if (result) result = batch.pass();
            if (result && batch.transferred() == 0) result = batch.pass_empty();
        }
    }  // the connection goes back to the pool before the outcome is decided
    if (result) co_return skyvane::Outcome{};

    const auto& error = result.error();
    // These kinds say that the listed directory could not be resolved or the database could not be
    // reached, and they schedule healing. Other errors, such as a failed transfer, are reported
    // without it.
    switch (error.kind()) {
        case ProviderError::Kind::IdentityParse:
        case ProviderError::Kind::DbUnavailable:
        case ProviderError::Kind::NotFound:
        case ProviderError::Kind::RemoteGone:
            // The listing waits on this ticket: it is answered with a failure, never left open.
            logger.warn("fetch_placeholders: stale parent — answering with a failure",
                        {{"error", error.message()}, {"parent", parent}, {"path", request.full_path()}});
            // Passes shared ownership of the state, so work that runs after this request has ended
            // can still keep it alive.
            schedule_self_heal(state.shared_from_this(), request.full_path(), error);
            // An unreachable database says nothing about the directory, so it gets the general
            // failure; the other three kinds mark the request itself as invalid.
            co_return skyvane::failed(error.kind() == ProviderError::Kind::DbUnavailable
                                          ? skyvane::CallbackFailure::Unsuccessful
                                          : skyvane::CallbackFailure::InvalidRequest);
        default:
            logger.error("fetch_placeholders failed", {{"error", error.message()}, {"parent", parent}});
            co_return skyvane::failed(error);
    }
}

}  // namespace quilta::cloud_filter
