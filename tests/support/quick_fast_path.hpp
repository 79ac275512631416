// The incremental path's timings shrunk for end-to-end tests against the fake service: no start
// stagger, short held polls, quiet periods of a fraction of a second.
#pragma once

#include <chrono>
#include <memory>

#include "sync/fast_path.hpp"

namespace quilta::testing {

inline std::shared_ptr<sync::FastPathConfig> quick_fast_path() {
    using namespace std::chrono_literals;
    auto cfg = std::make_shared<sync::FastPathConfig>();
    cfg->start_stagger_ms = 0;
    cfg->long_poll_wait_secs = 5;
    cfg->cooldown = 50ms;
    cfg->quiet = 200ms;
    cfg->max_delay = 2s;
    cfg->events_min_spacing = 50ms;
    return cfg;
}

}  // namespace quilta::testing
