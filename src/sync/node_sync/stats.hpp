// The counters of one node sync pass: the parent folders whose listing was stored, and what the
// persist steps did with the listed rows.
#pragma once

#include <cstdint>

#include "mutations/pending_set.hpp"

namespace quilta::sync {

struct NodeSyncStats {
    mutations::NodeIdSet listed_parents;
    std::uint64_t rows_changed = 0;    // inserted, or name, parent, version or modified changed
    std::uint64_t rows_written = 0;    // upserts run
    std::uint64_t rows_refreshed = 0;  // unchanged rows whose stamp alone moved
};

}  // namespace quilta::sync
