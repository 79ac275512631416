/*
 * Gives the folders of the sync root their icons by writing a desktop.ini into each and marking
 * the folder as System. A pass collects the target folders from the database, then treats them one
 * at a time: compare or write the ini, set attributes, make the ini a placeholder, notify the
 * shell. Work already done is recognised by the ini's exact content and the folder's System
 * attribute, so passes can be repeated cheaply. One mutex admits a single run at a time, and a run
 * that ends by an exception blocks the later ones.
 */
#include "cloud_filter/folder_icons.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/helpers/placeholder_queries.hpp"
#include "db/helpers/shares.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "state/app_state.hpp"
#include "state/container_state.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::folder_icons");

// Shell notification of a changed folder (SHCNE_UPDATEDIR with a wide path).
constexpr std::int32_t kShcneUpdateDir = 0x00001000;
constexpr std::uint32_t kShcnfPathW = 0x0005;
constexpr std::uint32_t kDesktopIniConvertFlags = cf::convert_flags::kMarkInSync | cf::convert_flags::kAlwaysFull;

// The single-flight guard of the pass; `poisoned` is set when a pass left it by an exception.
std::mutex pass_mutex;
// Read and written only while pass_mutex is held. Nothing sets it back, so after one exception no
// further pass runs in this process.
bool pass_poisoned = false;

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file is not an error: it yields an empty string, which then differs from the wanted
    // content and is rewritten.
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// Truncates an existing file in place (its attributes stay) or creates it.
std::optional<std::string> write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fmt::format("open({}): {}", path.string(), std::error_code(errno, std::generic_category()).message());
    out << content;
    // Flushing here brings buffered write errors out before the check; the stream's destructor
    // would swallow them.
    out.flush();
    if (!out) return fmt::format("write({}): {}", path.string(), std::error_code(errno, std::generic_category()).message());
    return std::nullopt;
}

// The path of a share-holding folder: its ancestors' names up to the workspace, then its own.
// None when the chain of parents does not reach the workspace within the walk bound.
std::optional<std::vector<std::string>> share_folder_names(db::DbConnection& conn, const db::DbWorkspaceFolder& row) {
    std::vector<std::string> names;
    std::string parent = row.parent;
    // Collects the ancestors from the inside out, to be reversed afterwards. For folder C in B in
    // A, the loop gathers B, A and the result is A, B, C. A folder directly under the workspace
    // skips the loop and yields only its own name. The level bound ends a chain that loops.
    for (int level = 0; parent != row.workspace_id; ++level) {
        if (level >= kIconParentWalkBound) return std::nullopt;
        auto found = db::lookup_folder_name_and_parent(conn, parent);
        if (!found) return std::nullopt;
        names.push_back(std::move(found->first));
        parent = std::move(found->second);
    }
    std::reverse(names.begin(), names.end());
    names.push_back(row.name);
    return names;
}

// Rebuilds each path from organisation, workspace and folder names, checking every component
// through icon_target. A row whose workspace or organisation cannot be loaded, or with one
// rejected name, gives no target; the other rows go on.
void add_share_mount_targets(db::DbConnection& conn, const std::filesystem::path& sync_root,
                             std::vector<IconTarget>& targets) {
    auto rows = db::load_share_mount_folders(conn);
    if (!rows) return;
    for (const auto& row : *rows) {
        auto ws = db::load_workspace_by_id(conn, row.workspace_id);
        if (!ws) continue;
        auto org = db::load_org_for_workspace(conn, *ws);
        if (!org) continue;
        auto org_dir = icon_target(sync_root, org->name);
        if (!org_dir) continue;
        auto dir = icon_target(*org_dir, ws->name);
        if (!dir) continue;
        auto names = share_folder_names(conn, row);
        if (!names) {
            // A broken or looping chain would decorate the wrong, shallower folder.
            logger.warn("folder icons: skipping a share folder whose parent chain does not reach its workspace",
                        {{"folder_id", row.folder_id}, {"workspace_id", row.workspace_id}});
            continue;
        }
        bool ok = true;
        for (const auto& name : *names) {
            auto next = icon_target(*dir, name);
            if (!next) {
                ok = false;
                break;
            }
            dir = std::move(next);
        }
        if (ok) targets.push_back({std::move(*dir), IconKind::Share});
    }
}

// needs_write x folder_was_system, one target; the counters of the attempt.
void treat_target(const IconTarget& target, const FolderIconEnv& env, IconPassCounts& counts) {
    std::error_code ec;
    auto status = std::filesystem::status(env.local_path(target.path), ec);
    // The folder may not have been created yet. It is counted as skipped and never created here; a
    // later pass can still find it.
    if (ec || !std::filesystem::exists(status)) {
        counts.skipped += 1;
        return;
    }
    auto ini = target.path / kDesktopIniName;
    auto wanted = desktop_ini_content(env.icon_dir / icon_kind_file(target.kind));
    auto existing = read_file(env.local_path(ini));
    bool needs_write = !existing || !base::is_valid_utf8(*existing) || *existing != wanted;
    auto attrs = cf::GetFileAttributesW(target.path.string());
    bool folder_was_system = attrs && (*attrs & cf::attributes::kSystem);

    if (needs_write) {
        if (auto error = write_file(env.local_path(ini), wanted)) {
            logger.warn("apply_folder_icons: failed", {{"path", target.path.string()}, {"error", *error}});
            // A failed write raises none of the counters and shows only in the log.
            return;
        }
        set_attrs(ini, cf::attributes::kHidden | cf::attributes::kSystem);
    } else if (folder_was_system) {
        // The ini may be right while still being an ordinary file. Converting it counts as
        // applied; otherwise nothing changed and the target counts as already set.
        if (ensure_desktop_ini_placeholder(ini, false)) counts.applied += 1;
        else counts.already_set += 1;
        return;
    }
    // Explorer reads desktop.ini only in folders marked System or ReadOnly. The current attributes
    // are read again and extended, because setting System alone would clear the others. If they
    // cannot be read, the folder is left unmarked.
    if (!folder_was_system) {
        if (auto now = cf::GetFileAttributesW(target.path.string()))
            set_attrs(target.path, *now | cf::attributes::kSystem);
    }
    ensure_desktop_ini_placeholder(ini, needs_write);
    // Sent last, so that the shell finds the ini and the attributes in place when it looks at the
    // folder again.
    cf::SHChangeNotify(kShcneUpdateDir, kShcnfPathW, target.path.string());
    counts.applied += 1;
}

}  // namespace

std::string_view icon_kind_file(IconKind kind) {
    switch (kind) {
        case IconKind::Org: return "org.ico";
        case IconKind::Workspace: return "workspace.ico";
        case IconKind::Share: return "share.ico";
        case IconKind::Portal: return "portal.ico";
    }
    return "share.ico";
}

// The result is compared byte for byte with the file on disk, so any change to this text or to the
// icon directory rewrites every desktop.ini on the next pass. The 0 after the path is the icon's
// index in the file.
std::string desktop_ini_content(const std::filesystem::path& icon_file) {
    return fmt::format("[.ShellClassInfo]\r\nIconResource={},0\r\nConfirmFileOp=0\r\n", icon_file.string());
}

// Joining an absolute name with the path operator would replace the parent altogether, so the name
// is validated first. A rejected name is logged and gives no target.
std::optional<std::filesystem::path> icon_target(const std::filesystem::path& parent, std::string_view name) {
    auto valid = base::validate_name_component(name);
    if (valid) return parent / name;
    logger.warn("folder icons: skipping a target whose name is not a path component",
                {{"name", std::string(name)}, {"detail", valid.error().message}, {"parent", parent.string()}});
    return std::nullopt;
}

// Each query that fails leaves out only its own targets. The shared folder is listed even when
// there are no shares; if it is not on disk, treat_target counts it as skipped.
std::vector<IconTarget> collect_icon_targets(db::DbConnection& conn, const std::filesystem::path& sync_root) {
    std::vector<IconTarget> targets;
    if (auto orgs = state::load_all_org_rows(conn)) {
        for (const auto& org : *orgs) {
            auto org_dir = icon_target(sync_root, org.name);
            if (!org_dir) continue;
            targets.push_back({*org_dir, IconKind::Org});
            auto workspaces = db::load_joined_workspaces(conn, org);
            if (!workspaces) continue;
            for (const auto& ws : *workspaces)
                if (auto dir = icon_target(*org_dir, ws.name)) targets.push_back({std::move(*dir), IconKind::Workspace});
        }
    }
    auto shared = sync_root / kSharedWithMeFolder;
    targets.push_back({shared, IconKind::Share});
    if (auto shares = db::load_external_shares(conn)) {
        for (const auto& share : *shares)
            if (auto dir = icon_target(shared, share.title))
                targets.push_back({std::move(*dir), share.share_category == "portal" ? IconKind::Portal : IconKind::Share});
    }
    add_share_mount_targets(conn, sync_root, targets);
    return targets;
}

// True only when this call turned an ordinary file into a placeholder. An existing placeholder, a
// failed probe and a failed conversion all give false, so the caller cannot tell them apart by the
// result.
bool ensure_desktop_ini_placeholder(const std::filesystem::path& path, bool rewritten) {
    auto probed = probe_placeholder_identity(path);
    if (!probed) {
        logger.debug("folder_icons: cannot tell whether desktop.ini is a placeholder — leaving it",
                     {{"path", path.string()}, {"error", probed.error().message()}});
        return false;
    }
    if (*probed) {
        // Writing to a placeholder takes away its in-sync state, so it is set again after a
        // rewrite. An untouched file needs nothing.
        if (rewritten) mark_placeholder_in_sync(path, 0);
        return false;
    }
    std::string error;
    auto handle = cf::CreateFileW(path.string());
    if (!handle) {
        error = fmt::format("open({}): {}", path.string(), handle.error().text());
    } else {
        std::vector<std::uint8_t> identity(kDesktopIniIdentity.begin(), kDesktopIniIdentity.end());
        auto converted = convert_to_placeholder_raw(*handle, identity, kDesktopIniConvertFlags);
        // Closed before the result is examined, so the handle is released on success and failure
        // alike.
        cf::CloseHandle(*handle);
        if (!converted)
            error = fmt::format("CfConvertToPlaceholder({}, metadata): {}", path.string(), converted.error().text());
    }
    if (!error.empty()) {
        logger.warn("folder_icons: desktop.ini placeholder conversion failed", {{"path", path.string()}, {"error", error}});
        return false;
    }
    logger.info("folder_icons: converted desktop.ini to a placeholder", {{"path", path.string()}});
    return true;
}

// The given bits replace the whole attribute set, so a caller that wants to keep the others must
// pass them too. A failure is only logged and the caller carries on.
void set_attrs(const std::filesystem::path& path, std::uint32_t bits) {
    if (auto r = cf::SetFileAttributesW(path.string(), bits); !r)
        logger.debug("set_attrs failed", {{"path", path.string()}, {"error", r.error().text()}});
}

// The total can exceed the sum of the other counters because failed writes are in none of them. Of
// 5 targets with 1 absent, 1 unwritable and 3 already done, the counts are total 5, skipped 1,
// already set 3.
IconPassCounts apply_icons_to_targets(const std::vector<IconTarget>& targets, const FolderIconEnv& env) {
    IconPassCounts counts;
    counts.total = static_cast<std::uint32_t>(targets.size());
    for (const auto& target : targets) treat_target(target, env, counts);
    return counts;
}

// Blocks the caller through three rounds, starting with waits of 0, 2 and 5 seconds. A successful
// round does not end the loop: the later ones pick up folders that have appeared since, while
// finished ones only count as already set.
void apply_folder_icons(const FolderIconEnv& env) {
    // A second caller returns at once instead of queueing up behind the running pass.
    std::unique_lock guard(pass_mutex, std::try_to_lock);
    if (!guard.owns_lock()) {
        logger.info("apply_folder_icons: already running — skipping");
        return;
    }
    if (pass_poisoned) {
        logger.warn("apply_folder_icons: lock poisoned: poisoned lock: another task failed inside");
        return;
    }
    struct PoisonOnThrow {
        // The count at entry is the baseline, so an exception already in flight when the pass
        // starts is not taken for one of its own.
        int exceptions = std::uncaught_exceptions();
        // Declared after the lock guard and so destroyed before it, which means the flag is set
        // while the mutex is still held.
        ~PoisonOnThrow() {
            if (std::uncaught_exceptions() > exceptions) pass_poisoned = true;
        }
    } poison_on_throw;

    constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(0), std::chrono::seconds(2), std::chrono::seconds(5)};
    for (auto wait : kWaits) {
        if (wait.count() > 0 && env.sleep) env.sleep(wait);
        // Each round asks for a connection of its own, so a database that is not available at
        // first can still be used in a later round.
        auto conn = env.get_db_connection ? env.get_db_connection() : std::nullopt;
        if (!conn) {
            logger.warn("apply_folder_icons: no DB connection — will retry");
            continue;
        }
        auto targets = collect_icon_targets(*conn, env.sync_root);
        auto counts = apply_icons_to_targets(targets, env);
        logger.info("apply_folder_icons: pass complete", {{"total", counts.total},
                                                          {"applied", counts.applied},
                                                          {"already_set", counts.already_set},
                                                          {"skipped", counts.skipped}});
    }
}

void apply_folder_icons(const state::AppState& app, const std::filesystem::path& icon_dir) {
    FolderIconEnv env;
    // Capturing the app by reference is enough because the environment is used only during the
    // call below, which does not return until the last round is over.
    env.get_db_connection = [&app] { return app.get_db_connection(); };
    env.sync_root = base::default_sync_root_path();
    env.icon_dir = icon_dir;
    env.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    apply_folder_icons(env);
}

}  // namespace quilta::cloud_filter
