// The collector a sync step pushes its placeholder operations into, and the one entry point
// through which a finished batch reaches the local sync root. Each step owns its own sink and
// drains it once its database work is done (a sweep only after its COMMIT), so operations are
// applied only after the rows they describe are stored.
#pragma once

#include <functional>
#include <variant>
#include <vector>

#include "cloud_filter/placeholder_ops.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::stored {

using cloud_filter::PlaceholderOp;

class PlaceholderOpSink {
public:
    PlaceholderOpSink() : ops_("PlaceholderOpSink mutex poisoned") {}
    PlaceholderOpSink(const PlaceholderOpSink&) = delete;
    PlaceholderOpSink& operator=(const PlaceholderOpSink&) = delete;

private:
    friend void push_placeholder_ops(PlaceholderOpSink& sink, PlaceholderOp op);
    friend std::vector<PlaceholderOp> drain_placeholder_op_sink(PlaceholderOpSink& sink);
    cloud_filter::PoisonLock<std::vector<PlaceholderOp>> ops_;
};

// Appends one operation at the end of the sink's list.
void push_placeholder_ops(PlaceholderOpSink& sink, PlaceholderOp op);

// Takes the whole list out, in push order, leaving the sink empty and usable.
std::vector<PlaceholderOp> drain_placeholder_op_sink(PlaceholderOpSink& sink);

// The change notice: a batch of operations, or word that server state changed and the local
// tree should be derived again.
struct FilesystemChange {
    struct Diff {
        std::vector<PlaceholderOp> ops;
    };
    struct FullResync {};
    std::variant<Diff, FullResync> value;
};

// Hands a non-empty Diff to the placeholder applier and returns once it is applied; an empty
// Diff does nothing; FullResync only logs, as the next sync pass computes and applies the
// differences itself. Every batch is applied on one thread of its own, one at a time in the
// order handed in, so a batch never overtakes one handed in before it (a Rename the Add it
// follows). Waits on the calling thread: for threads that may block, never a runtime worker.
void notify_filesystem_changed(state::AppState& app, FilesystemChange change);
// The same notice from a task: completes once the batch is applied, without holding a worker.
rt::Task<void> notify_filesystem_changed_on_task(state::AppState& app, FilesystemChange change);
// The same notice without waiting for it: the token is cancelled once the batch is applied (at
// once when there is nothing to apply). A failure of the applier is logged.
rt::CancellationToken notify_filesystem_changed_later(state::AppState& app, FilesystemChange change);

// What applies a batch to the sync root. Until one is installed a batch is dropped with a debug
// line. Returns the applier it replaces; an empty function puts the default back.
using DiffApplier = std::function<void(state::AppState&, std::vector<PlaceholderOp>)>;
DiffApplier set_diff_applier(DiffApplier applier);

}  // namespace quilta::stored
