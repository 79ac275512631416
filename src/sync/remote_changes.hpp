// Fills the sync cycle's record of functions with the remote change detection of this area: the
// dirty marks the cycle writes and clears, the long-poll targets and cohort, the events poll and
// the dirty worker it starts in its closing phase.
#pragma once

#include <functional>

#include "sync/services.hpp"

namespace quilta::sync {

// `app_of` gives the program's sync handle when a task starts; it must not own `services`
// (the handle holds them), so the assembly passes a function over a weak reference.
void install_remote_change_services(SyncServices& services, std::function<SyncApp()> app_of);

}  // namespace quilta::sync
