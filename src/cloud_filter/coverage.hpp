// The troubleshooting page's coverage report: for every workspace of every visible organisation,
// how many of the folders and files the database holds stand as matching placeholders in the
// sync root, and which items the quarantine keeps out. Reads only: no database or disk change,
// no service call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_filter/identity.hpp"
#include "cloud_filter/quarantine.hpp"
#include "db/connection.hpp"
#include "db/helpers/placeholder_queries.hpp"
#include "runtime/error.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::cloud_filter {

enum class BlockedKind : std::uint8_t { Unrepresentable, Retrying };
std::string_view blocked_kind_text(BlockedKind kind);  // "unrepresentable", "retrying"

struct BlockedItem {
    std::string path;
    std::string reason;
    BlockedKind kind = BlockedKind::Retrying;
    bool operator==(const BlockedItem&) const = default;
};

struct WorkspaceCoverage {
    std::string org_name;
    std::string workspace_name;
    std::uint32_t expected = 0;
    std::uint32_t missing = 0;
    std::uint64_t missing_bytes = 0;
    bool operator==(const WorkspaceCoverage&) const = default;
};

struct PlaceholderCoverage {
    std::uint32_t expected = 0;
    std::uint32_t materialised = 0;
    std::uint32_t missing = 0;
    std::uint64_t missing_bytes = 0;
    std::vector<WorkspaceCoverage> affected;
    std::vector<BlockedItem> blocked;
    bool blocked_truncated = false;
    bool operator==(const PlaceholderCoverage&) const = default;
};

// The answer's JSON object, keys in the order of the records' fields.
std::string coverage_to_json(const PlaceholderCoverage& coverage, int indent = -1);

// The children of one workspace folder as the enumeration presents them (with the pending
// mutation overlay where the caller has one).
using EnumerateChildren =
    std::function<Result<db::WorkspaceChildren>(db::DbConnection&, std::string_view workspace_id, std::string_view parent_id)>;

// The walk goes at most this many folder levels below a workspace (its top level is level 0).
inline constexpr std::uint32_t kCoverageDepthBound = 64;

// Present when the placeholder at `path` carries `expected`; a probe that fails counts as present.
bool is_materialised(const std::filesystem::path& path, const PlaceholderIdentity& expected);

void walk_workspace_coverage(db::DbConnection& conn, const EnumerateChildren& enumerate, const std::filesystem::path& dir,
                             std::string_view workspace_id, std::string_view parent_id, std::uint32_t depth,
                             WorkspaceCoverage& record);

// The report over `conn` for the sync root at `sync_root`, listing what `quarantine` holds.
PlaceholderCoverage compute_placeholder_coverage(db::DbConnection& conn, const std::filesystem::path& sync_root,
                                                 Quarantine& quarantine, const EnumerateChildren& enumerate);

// The command: the app's database, the default sync root and the process quarantine.
// Fails only with "No database connection".
Result<PlaceholderCoverage> get_placeholder_coverage(const state::AppState& app,
                                                     const EnumerateChildren& enumerate = db::load_workspace_children);

}  // namespace quilta::cloud_filter
