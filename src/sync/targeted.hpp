// One container brought up to date outside the full cycle (after a transfer, or for a dirty mark
// on a whole container): listed, persisted, swept, its jobs settled and its operations applied.
#pragma once

#include "quilta/storage/operations.hpp"
#include "runtime/runtime.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

// Never reports an error: every outcome is told through the log, the container state, the
// fast-path fault, "sync-complete" and the change notice.
rt::Task<void> run_targeted_sync(SyncApp app, storage::ContainerRef target);

}  // namespace quilta::sync
