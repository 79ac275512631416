/*
 * Brings a workspace directory in line with its stored rows by collecting placeholder operations,
 * adds for rows with nothing on disk and renames for placeholders under an outdated name. Rows are
 * read one folder at a time and first corrected by the jobs still outstanding on them, so the
 * comparison uses the names and deletions already asked for locally. One walk descends where the
 * directory exists on disk, another follows the stored rows alone where it does not, and both
 * append to the same operation list. A shared walk record gathers the identities met and the add
 * count, and once the walk is complete it is used to drop adds for items found elsewhere in the
 * tree.
 */
#include "local/reconcile.hpp"

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cloud_filter/names.hpp"
#include "db/sql.hpp"
#include "local/tree.hpp"
#include "mutations/state.hpp"

namespace quilta::local {

namespace fs = std::filesystem;
using cloud_filter::PlaceholderIdentity;

namespace {

const log::Logger logger("quilta_desktop_lib::local::reconcile");

// The member pointer names the id column, so folder and file rows share this code. Deleted rows go
// first, which means a node with both a pending delete and a pending rename is gone rather than
// renamed. Only the loaded copies change, not the stored rows.
template <class Row>
void overlay_rows(std::vector<Row>& rows, const PendingOverlay& overlay, const std::string Row::*id) {
    std::erase_if(rows, [&](const Row& r) { return overlay.deleted.contains(r.*id); });
    for (auto& r : rows)
        if (auto it = overlay.new_names.find(r.*id); it != overlay.new_names.end()) r.name = it->second;
}

// The Adds of one folder share its path.
cloud_filter::AddOp folder_add(const cloud_filter::SharedPath& dir, const db::WorkspaceFolder& f) {
    // The identifier must be spelled as fmt_placeholder_identity spells it, because the walk looks
    // rows up among the probed identities by this same "wsf:" key.
    return {dir, "wsf:" + f.folder_id,
            cloud_filter::ItemMetadata{f.name, cloud_filter::ItemKind::Directory, 0, f.created, f.modified, true}};
}
cloud_filter::AddOp file_add(const cloud_filter::SharedPath& dir, const db::WorkspaceFile& f) {
    return {dir, "wsfile:" + f.file_id,
            cloud_filter::ItemMetadata{f.name, cloud_filter::ItemKind::File, static_cast<std::uint64_t>(f.size),
                                       f.created, f.modified, true}};
}

// A placeholder under another name than its stored row's (a rename stored but never applied
// here) follows the row, unless something already holds that name.
void follow_stored_name(const fs::path& directory, const fs::path& current, const std::string& stored_name,
                        const std::string& identifier, std::vector<cloud_filter::PlaceholderOp>& operations) {
    // A stored name that check_windows_name objects to is left alone, and the placeholder keeps
    // the name it has.
    if (current.filename() == stored_name || cloud_filter::check_windows_name(stored_name)) return;
    const fs::path target = directory / stored_name;
    std::error_code ec;
    // Anything but a definite not_found blocks the rename, including a status that could not be
    // read. symlink_status looks at the link itself, so a dangling link also counts as holding the
    // name.
    if (fs::symlink_status(own_path(target), ec).type() != fs::file_type::not_found) return;
    logger.info("reconcile: placeholder name differs from its stored row; renaming it",
                {{"old_path", current.string()}, {"new_path", target.string()}, {"identifier", identifier}});
    operations.emplace_back(cloud_filter::RenameOp{current, target, identifier});
}

}  // namespace

// Picks the jobs by where their node's row stands now: a job counts for this folder only if the
// folder or file row with its node_id has `parent_id` as parent. Any container type other than
// "share" is looked up in the workspace tables.
Result<std::vector<db::MutationJob>> load_non_terminal_for_children(db::DbConnection& conn, std::string_view container_type,
                                                                    std::string_view container_id, std::string_view parent_id) {
    // The jobs on the listed rows only, through the node index: the container's whole queue read
    // and parsed per listed folder made every listing cost as much as the queue is long.
    const std::string nodes = container_type == "share" ? "share" : "workspace";
    // Table names cannot be bound as parameters, so one of two fixed prefixes is spliced in while
    // the values stay bound. `parent_id` is bound twice, once for each half of the UNION.
    return db::lookup_rows(conn,
                           std::string("SELECT ") + db::kMutationJobColumns +
                               " FROM mutation_jobs WHERE (status_category = 'active' OR status_category = 'retrying' "
                               "OR status_category = 'paused' OR status_category = 'pushed') AND container_type = ? "
                               "AND container_id = ? AND node_id IN (SELECT folder_id FROM " + nodes +
                               "_folders WHERE parent = ? UNION ALL SELECT file_id FROM " + nodes + "_files WHERE parent = ?)",
                           {container_type, container_id, parent_id, parent_id}, db::read_mutation_job_row);
}

// Reduces the jobs to what changes a listing: deleted nodes and new names. The order of `jobs`
// matters, since a later rename of the same node overwrites an earlier one: a to b, then b to c,
// leaves c.
PendingOverlay build_pending_overlay(const std::vector<db::MutationJob>& jobs) {
    PendingOverlay overlay;
    for (const auto& job : jobs) {
        auto payload = mutations::parse_mutation_payload(job.payload_json);
        // A payload that does not parse is passed over, so its row is listed as stored instead of
        // failing the whole folder.
        if (!payload) continue;
        if (payload->get<mutations::MutationPayload::Delete>()) {
            overlay.deleted.insert(job.node_id);
        } else if (const auto* r = payload->get<mutations::MutationPayload::Rename>()) {
            overlay.new_names[job.node_id] = r->new_name;
        } else if (const auto* b = payload->get<mutations::MutationPayload::RenameAndMove>()) {
            overlay.new_names[job.node_id] = b->new_name;
        }
    }
    return overlay;
}

// Any of the three reads failing fails the whole call, so a caller cannot mistake a partial
// listing for a folder with fewer children.
Result<StoredChildren> enumerate_children(db::DbConnection& conn, std::string_view workspace_id,
                                          std::string_view parent_id) {
    auto jobs = load_non_terminal_for_children(conn, "workspace", workspace_id, parent_id);
    if (!jobs) return tl::unexpected(jobs.error());
    const auto overlay = build_pending_overlay(*jobs);
    auto folders = db::load_workspace_folders_by_parent(conn, parent_id);
    if (!folders) return tl::unexpected(folders.error());
    // A row naming itself as its parent is no child of itself.
    std::erase_if(*folders, [&](const db::WorkspaceFolder& f) { return f.folder_id == parent_id; });
    auto files = db::load_workspace_files_by_parent(conn, parent_id);
    if (!files) return tl::unexpected(files.error());
    overlay_rows(*folders, overlay, &db::WorkspaceFolder::folder_id);
    overlay_rows(*files, overlay, &db::WorkspaceFile::file_id);
    return StoredChildren{std::move(*folders), std::move(*files)};
}

// Indexes what is on disk, then settles each stored child against it. A failure to list rows or
// open the directory ends this branch only, with a log line; the callers carry on with the
// siblings.
void reconcile_workspace_dir(db::DbConnection& conn, const fs::path& directory, std::string_view workspace_id,
                             std::string_view parent_id, std::vector<cloud_filter::PlaceholderOp>& operations,
                             ReconcileWalk& walk) {
    auto children = enumerate_children(conn, workspace_id, parent_id);
    if (!children) {
        logger.warn("reconcile_workspace_dir: enumerate_children failed", {{"workspace_id", std::string(workspace_id)},
                                                                           {"parent_id", std::string(parent_id)},
                                                                           {"error", children.error().message}});
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(own_path(directory), ec);
    if (ec) {
        logger.warn("reconcile_workspace_dir: read_dir failed", {{"path", directory.string()}, {"error", ec.message()}});
        return;
    }
    std::map<std::string, fs::path> present;
    std::map<std::string, fs::path> plain_dirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        // Rebuilt from `directory` because the iterator's own paths begin with whatever own_path
        // returned, while the operations and log lines use the caller's form of the path.
        const auto entry = directory / name;
        auto probed = cloud_filter::probe_placeholder_identity(entry);
        if (!probed) {
            logger.warn("reconcile_workspace_dir: identity check failed",
                        {{"path", entry.string()}, {"error", probed.error().text()}});
            continue;
        }
        if (*probed) {
            auto identity = cloud_filter::fmt_placeholder_identity(**probed);
            // Recorded even when no row of this folder matches, since the placeholder may belong
            // to a row stored under another folder; reconcile_workspace_tree relies on this to
            // spot it.
            walk.seen.insert(identity);
            present[std::move(identity)] = entry;
            continue;
        }
        std::error_code kind_ec;
        // Only directories are kept, as they may hold content to descend into. A name that is not
        // valid UTF-8 is left out of the lookup by stored name.
        if (it->is_directory(kind_ec) && base::is_valid_utf8(name)) plain_dirs[name] = entry;
    }
    const cloud_filter::SharedPath parent(directory);
    for (const auto& f : children->folders) {
        if (auto found = present.find("wsf:" + f.folder_id); found != present.end()) {
            follow_stored_name(directory, found->second, f.name, found->first, operations);
            // Listed where it stands now: its adds are applied before the rename moves them along.
            reconcile_workspace_dir(conn, found->second, workspace_id, f.folder_id, operations, walk);
            continue;
        }
        // The folder's own add goes in before anything below it. This pre-order is what lets
        // reconcile_workspace_tree drop a folder and then recognise its descendants.
        operations.emplace_back(folder_add(parent, f));
        ++walk.adds;
        if (auto plain = plain_dirs.find(f.name); plain != plain_dirs.end()) {
            ++walk.repaired;
            logger.info("reconcile: plain directory queued for adoption; descending into it now",
                        {{"path", plain->second.string()}, {"identifier", "wsf:" + f.folder_id}});
            reconcile_workspace_dir(conn, plain->second, workspace_id, f.folder_id, operations, walk);
        } else if (!cloud_filter::check_windows_name(f.name)) {
            // Nothing on disk to compare with, so the rows alone are followed, with a fresh cycle
            // guard for each such subtree. Under a name check_windows_name objects to, no descent
            // happens, though the folder's own add is still queued.
            std::set<std::string> visited;
            queue_subtree(conn, directory / f.name, workspace_id, f.folder_id, operations, walk, visited);
        }
    }
    for (const auto& f : children->files) {
        if (auto found = present.find("wsfile:" + f.file_id); found != present.end()) {
            follow_stored_name(directory, found->second, f.name, found->first, operations);
            continue;
        }
        auto add = file_add(parent, f);
        ++walk.adds;
        // When the callback returns true the add is left out of `operations`, but it has already
        // been counted in walk.adds.
        if (walk.queued && walk.queued(add)) continue;
        operations.emplace_back(std::move(add));
    }
}

// Walks into a private list first, because walk.seen is complete only at the end. If file 7 is
// stored under A but its placeholder stands in B, walking A queues an add for "wsfile:7" before B
// is reached; the pass below then drops it. Renames and the remaining adds keep their order.
void reconcile_workspace_tree(db::DbConnection& conn, const fs::path& directory, std::string_view workspace_id,
                              std::vector<cloud_filter::PlaceholderOp>& operations, ReconcileWalk& walk) {
    std::vector<cloud_filter::PlaceholderOp> walked;
    reconcile_workspace_dir(conn, directory, workspace_id, workspace_id, walked, walk);
    std::vector<fs::path> left_out;  // where the folders left out would have gone; Adds come in pre-order
    auto below_left_out = [&](const fs::path& parent) {
        return std::any_of(left_out.begin(), left_out.end(), [&](const fs::path& folder) {
            // Compares whole path components, and reaching the end of `folder` means it is a
            // prefix of `parent` or equal to it. With W/A left out, parents W/A and W/A/B match,
            // but W/AB does not.
            auto [f, p] = std::mismatch(folder.begin(), folder.end(), parent.begin(), parent.end());
            return f == folder.end();
        });
    };
    for (auto& op : walked) {
        if (auto* add = std::get_if<cloud_filter::AddOp>(&op)) {
            const bool below = below_left_out(add->parent_path);
            if (below || walk.seen.count(add->identifier)) {
                if (!below)
                    logger.warn("reconcile: the item stands elsewhere in its workspace; not adding a second placeholder of it",
                                {{"path", (add->parent_path / add->metadata.name).string()}, {"identifier", add->identifier}});
                if (add->metadata.kind == cloud_filter::ItemKind::Directory) left_out.push_back(add->parent_path / add->metadata.name);
                // Takes back the count made when the add was queued, so walk.adds does not include
                // dropped ones.
                --walk.adds;
                continue;
            }
        }
        operations.push_back(std::move(op));
    }
}

// Queues adds for everything stored below a folder without looking at the disk. `visited` holds
// just the folders on the current line of descent: with B under A and A under B, it grows to A, B,
// and the second A fails to insert, which ends the recursion.
void queue_subtree(db::DbConnection& conn, const fs::path& directory, std::string_view workspace_id,
                   std::string_view folder_id, std::vector<cloud_filter::PlaceholderOp>& operations,
                   ReconcileWalk& walk, std::set<std::string>& visited) {
    if (!visited.insert(std::string(folder_id)).second) {
        logger.warn("queue_subtree: folder parent cycle; stopping descent",
                    {{"workspace_id", std::string(workspace_id)}, {"parent_id", std::string(folder_id)}});
        return;
    }
    auto children = enumerate_children(conn, workspace_id, folder_id);
    if (!children) {
        logger.warn("queue_subtree: enumerate_children failed", {{"workspace_id", std::string(workspace_id)},
                                                                 {"parent_id", std::string(folder_id)},
                                                                 {"error", children.error().message}});
        // The error path must also take the folder off the line of descent, as the normal exit
        // does, or meeting it again on another branch would be reported as a cycle.
        visited.erase(std::string(folder_id));
        return;
    }
    const cloud_filter::SharedPath parent(directory);
    for (const auto& f : children->folders) {
        operations.emplace_back(folder_add(parent, f));
        ++walk.adds;
        if (!cloud_filter::check_windows_name(f.name))
            queue_subtree(conn, directory / f.name, workspace_id, f.folder_id, operations, walk, visited);
    }
    for (const auto& f : children->files) {
        auto add = file_add(parent, f);
        ++walk.adds;
        if (walk.queued && walk.queued(add)) continue;
        operations.emplace_back(std::move(add));
    }
    visited.erase(std::string(folder_id));
}

// Tells whether the item at `path` carries the expected identity. A state that cannot be read
// answers true, so a failed probe is not taken for a missing placeholder; an item without any
// identity answers false.
bool placeholder_has_identity(const fs::path& path, const PlaceholderIdentity& expected) {
    auto probed = cloud_filter::probe_placeholder_identity(path);
    if (!probed) {
        logger.warn("reconcile: cannot read placeholder state — assuming present for this cycle",
                    {{"path", path.string()},
                     {"expected", cloud_filter::log_placeholder_identity(expected)},
                     {"error", probed.error().text()}});
        return true;
    }
    if (!*probed || (*probed)->kind != expected.kind) return false;
    using K = PlaceholderIdentity::Kind;
    // For these two kinds a matching kind is enough and the ids are not compared.
    if (expected.kind == K::Root || expected.kind == K::SharesDir) return true;
    return (*probed)->id == expected.id;
}

}  // namespace quilta::local
