// The record of the last upload limits the service gave for each instance: one row per
// instance id, replaced by every newer answer. Nothing reads it back.
#pragma once

#include <cstdint>
#include <string>

#include "state/app_state.hpp"

namespace quilta::stored {

// Without a pooled connection nothing happens; a failed write is only logged.
void persist_upload_limits(const state::AppState& app, const std::string& instance_id, std::int64_t max_file_size,
                           std::int64_t chunk_size);

}  // namespace quilta::stored
