/*
 * Copies the coverage report into the record for the front end, and supplies the listing that the
 * coverage walk compares with the disk. The command runs the walk as a blocking job with
 * enumerate_children as its callback, awaits it and converts the report; an error passes through
 * unchanged.
 */
#include "commands/coverage.hpp"

#include <algorithm>
#include <limits>

#include "cloud_filter/provider/enumeration.hpp"
#include "ipc/dispatcher.hpp"
#include "local/reconcile.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {
namespace {

// Totals are unsigned in the report and signed in the record. A total of 2^63 is capped at 2^63 -
// 1, where a plain cast would turn it negative.
std::int64_t byte_count(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

ipc::PlaceholderCoverage coverage_record(const cloud_filter::PlaceholderCoverage& report) {
    ipc::PlaceholderCoverage out;
    out.expected = report.expected;
    out.materialised = report.materialised;
    out.missing = report.missing;
    out.missing_bytes = byte_count(report.missing_bytes);
    for (const auto& w : report.affected)
        out.affected.push_back({w.org_name, w.workspace_name, w.expected, w.missing, byte_count(w.missing_bytes)});
    // Whatever is not Unrepresentable goes out as Retrying, so a kind added to the report needs
    // its own case here.
    for (const auto& b : report.blocked)
        out.blocked.push_back({b.path, b.reason,
                               b.kind == cloud_filter::BlockedKind::Unrepresentable ? ipc::BlockedKind::Unrepresentable
                                                                                    : ipc::BlockedKind::Retrying});
    out.blocked_truncated = report.blocked_truncated;
    return out;
}

// The coverage walk expects what the listing would show.
Result<db::WorkspaceChildren> enumerate_children(db::DbConnection& conn, std::string_view workspace_id,
                                                 std::string_view parent_id) {
    // The `local::` qualifier matters: an unqualified call would find this function itself.
    auto children = local::enumerate_children(conn, workspace_id, parent_id);
    if (!children) return tl::unexpected(children.error());
    db::WorkspaceChildren out;
    for (auto& f : children->folders) out.folders.push_back({std::move(f.folder_id), std::move(f.name)});
    for (auto& f : children->files) out.files.push_back({std::move(f.file_id), std::move(f.name), f.size});
    return out;
}

void register_coverage_commands(ipc::Dispatcher& dispatcher) {
    dispatcher.handle<ipc::cmd::GetPlaceholderCoverage, state::AppState>(
        [](ipc::CallContext, std::shared_ptr<state::AppState> app) -> ipc::Task<Result<std::optional<ipc::PlaceholderCoverage>>> {
            // The walk stats every expected item: keep it off the runtime's workers. The job is
            // named before the await (a lambda temporary inside co_await is destroyed twice by g++ 12).
            auto walk = [app] { return cloud_filter::get_placeholder_coverage(*app, enumerate_children); };
            // The job holds its own shared pointer to the state, so the state lives at least as
            // long as the walk.
            auto report = co_await rt::run_blocking(std::move(walk));
            if (!report) co_return tl::unexpected(report.error());
            co_return coverage_record(*report);
        });
}

}  // namespace quilta::commands
