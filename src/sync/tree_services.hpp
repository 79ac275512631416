// Fills the tree syncs' entries of the record the cycle reaches its neighbours through.
#pragma once

#include "sync/services.hpp"

namespace quilta::sync {

void install_tree_sync_services(SyncServices& services);

}  // namespace quilta::sync
