/*
 * Builds a read-only report comparing the items the database expects with the placeholders found
 * on disk. The quarantine snapshot is taken first, then each joined workspace of each visible
 * organisation is walked depth first, with one WorkspaceCoverage record passed down the recursion
 * to collect its counts. Those records are summed into the report, and the ones with something
 * missing are kept and sorted. A failed query is logged and leaves out only the part it would have
 * supplied, so the totals can be lower than what the database holds.
 */
#include "cloud_filter/coverage.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/names.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "state/app_state.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::coverage");

// Every reason other than Unrepresentable is shown as retrying, including an operation that was
// given up on.
BlockedItem blocked_item(const QuarantineEntry& entry) {
    return BlockedItem{entry.path.string(), quarantine_reason_text(entry.reason),
                       std::holds_alternative<Unrepresentable>(entry.reason) ? BlockedKind::Unrepresentable
                                                                             : BlockedKind::Retrying};
}

}  // namespace

std::string_view blocked_kind_text(BlockedKind kind) {
    return kind == BlockedKind::Unrepresentable ? "unrepresentable" : "retrying";
}

std::string coverage_to_json(const PlaceholderCoverage& c, int indent) {
    nlohmann::ordered_json affected = nlohmann::ordered_json::array();
    for (const auto& w : c.affected)
        affected.push_back({{"org_name", w.org_name},
                            {"workspace_name", w.workspace_name},
                            {"expected", w.expected},
                            {"missing", w.missing},
                            {"missing_bytes", w.missing_bytes}});
    nlohmann::ordered_json blocked = nlohmann::ordered_json::array();
    for (const auto& b : c.blocked)
        blocked.push_back({{"path", b.path}, {"reason", b.reason}, {"kind", blocked_kind_text(b.kind)}});
    nlohmann::ordered_json out = {{"expected", c.expected},
                                  {"materialised", c.materialised},
                                  {"missing", c.missing},
                                  {"missing_bytes", c.missing_bytes},
                                  {"affected", std::move(affected)},
                                  {"blocked", std::move(blocked)},
                                  {"blocked_truncated", c.blocked_truncated}};
    // Paths and names may hold bytes that are not valid UTF-8. The default error handler would
    // throw on them; this one writes the Unicode replacement character. With the default indent of
    // -1 the result is a single compact line.
    return out.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_materialised(const std::filesystem::path& path, const PlaceholderIdentity& expected) {
    // The probe of a name that cannot exist here fails too, but such an item is never present:
    // the card would call it present beside the list of what cannot be created.
    if (check_windows_name(path.filename().string())) return false;
    auto probed = probe_placeholder_identity(path);
    // An item that cannot be probed is not reported as missing. Only a successful probe that finds
    // no identity, or a different one, makes it so.
    if (!probed) return true;
    return *probed && **probed == expected;
}

void walk_workspace_coverage(db::DbConnection& conn, const EnumerateChildren& enumerate, const std::filesystem::path& dir,
                             std::string_view workspace_id, std::string_view parent_id, std::uint32_t depth,
                             WorkspaceCoverage& record) {
    // Calls at depths 0 to 63 list their children and the call at depth 64 returns at once, so a
    // folder at level 63 is counted but its contents are not. This also ends the recursion when
    // folders in the database form a loop.
    if (depth >= kCoverageDepthBound) {
        logger.warn("coverage: folder chain deeper than the depth bound; stopping", {{"path", dir.string()}});
        return;
    }
    auto children = enumerate(conn, workspace_id, parent_id);
    if (!children) {
        logger.warn("coverage: enumerate_children failed", {{"workspace_id", std::string(workspace_id)},
                                                            {"parent_id", std::string(parent_id)},
                                                            {"error", children.error().message}});
        // The folder itself was already counted by the caller; only its contents drop out of the
        // record.
        return;
    }
    for (const auto& folder : children->folders) {
        auto path = dir / folder.name;
        record.expected += 1;
        if (!is_materialised(path, PlaceholderIdentity::workspace_folder(folder.folder_id))) record.missing += 1;
        // The walk goes down whether or not this folder is present, so the items below a missing
        // folder are still expected and probed one by one.
        walk_workspace_coverage(conn, enumerate, path, workspace_id, folder.folder_id, depth + 1, record);
    }
    for (const auto& file : children->files) {
        record.expected += 1;
        if (!is_materialised(dir / file.name, PlaceholderIdentity::workspace_file(file.file_id))) {
            record.missing += 1;
            // A negative size counts as 0. Cast directly, -1 would add 2^64 - 1 bytes to the sum.
            record.missing_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
        }
    }
}

PlaceholderCoverage compute_placeholder_coverage(db::DbConnection& conn, const std::filesystem::path& sync_root,
                                                 Quarantine& quarantine, const EnumerateChildren& enumerate) {
    PlaceholderCoverage report;
    // Filled before the first database query, so the early return below still delivers the blocked
    // items, with all counts at 0.
    for (const auto& entry : quarantine.snapshot()) report.blocked.push_back(blocked_item(entry));
    report.blocked_truncated = quarantine.truncated();

    auto orgs = db::load_visible_orgs(conn);
    if (!orgs) {
        logger.warn("coverage: failed to load visible orgs", {{"error", orgs.error().message}});
        return report;
    }
    for (const auto& org : *orgs) {
        auto org_path = sync_root / org.name;
        auto workspaces = db::load_joined_workspaces(conn, org);
        if (!workspaces) {
            logger.warn("coverage: failed to load workspaces", {{"org_id", org.org_id}, {"error", workspaces.error().message}});
            continue;
        }
        for (const auto& ws : *workspaces) {
            WorkspaceCoverage record{org.name, ws.name, 0, 0, 0};
            // The workspace id is passed twice because items at the top level of a workspace have
            // the workspace itself as their parent.
            walk_workspace_coverage(conn, enumerate, org_path / ws.name, ws.workspace_id, ws.workspace_id, 0, record);
            report.expected += record.expected;
            report.missing += record.missing;
            report.missing_bytes += record.missing_bytes;
            // The record is moved away here, so its numbers have to be added to the totals first.
            if (record.missing != 0) report.affected.push_back(std::move(record));
        }
    }
    // Largest gap first, then by name: gaps of 2 for "c", 5 for "b" and 2 for "a" come out as b,
    // a, c. Workspaces equal in both keep the order of the walk, since the sort is stable.
    std::stable_sort(report.affected.begin(), report.affected.end(),
                     [](const WorkspaceCoverage& a, const WorkspaceCoverage& b) {
                         if (a.missing != b.missing) return a.missing > b.missing;
                         // char_traits<char> compares bytes as unsigned values.
                         return a.workspace_name.compare(b.workspace_name) < 0;
                     });
    // The counts are unsigned, so the comparison keeps the subtraction from wrapping. With 10
    // expected and 3 missing, 7 are materialised.
    report.materialised = report.expected > report.missing ? report.expected - report.missing : 0;
    return report;
}

Result<PlaceholderCoverage> get_placeholder_coverage(const state::AppState& app, const EnumerateChildren& enumerate) {
    auto conn = app.get_db_connection();
    if (!conn) return fail("No database connection");
    return compute_placeholder_coverage(*conn, base::default_sync_root_path(), process_quarantine(), enumerate);
}

}  // namespace quilta::cloud_filter
