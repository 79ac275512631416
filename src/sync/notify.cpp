/*
 * Passes filesystem diffs to whichever applier is installed at that moment, and moves placeholder
 * operations in and out of a locked sink. The applier is process-wide state; a notification works
 * on a copy of it, so replacing it does not disturb a call under way.
 */
#include "sync/notify.hpp"

#include <mutex>

#include "base/log.hpp"

namespace quilta::sync {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::notify");

std::mutex applier_mutex;
DiffApplier installed_applier;  // guarded by applier_mutex

// Copying lets the applier run with the mutex released; one that called set_diff_applier would
// otherwise deadlock.
DiffApplier current_applier() {
    std::lock_guard lock(applier_mutex);
    return installed_applier;
}
}  // namespace

DiffApplier set_diff_applier(DiffApplier applier) {
    std::lock_guard lock(applier_mutex);
    // The parameter now holds the previous applier, which the caller can reinstall later.
    std::swap(installed_applier, applier);
    return applier;
}

void push_placeholder_ops(PlaceholderOpSink& sink, PlaceholderOp op) {
    sink.ops_.lock()->push_back(std::move(op));
}

std::vector<PlaceholderOp> drain_placeholder_op_sink(PlaceholderOpSink& sink) {
    std::vector<PlaceholderOp> out;
    out.swap(*sink.ops_.lock());
    return out;
}

void notify_filesystem_changed(state::AppState& app, FilesystemChange change) {
    if (std::holds_alternative<FilesystemChange::FullResync>(change.value)) {
        logger.trace("notify_filesystem_changed: FullResync no-op on Windows (next sync will diff)");
        return;
    }
    auto& diff = std::get<FilesystemChange::Diff>(change.value);
    if (diff.ops.empty()) return;
    if (auto apply = current_applier()) {
        apply(app, std::move(diff.ops));
        return;
    }
    // No applier: the next full cycle's reconciliation brings the local tree in step.
    logger.debug("notify_filesystem_changed: no placeholder applier, diff dropped", {{"ops", diff.ops.size()}});
}

}  // namespace quilta::sync
