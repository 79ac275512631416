// A list of jobs run on a few workers: each worker takes the next job not yet taken until none is
// left, so at most `width` run at a time and a long job does not hold up the others.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"

namespace quilta::rt {

// Runs `jobs` on min(width, jobs) workers spawned on `ex` (as tasks named `name`) and completes
// once every job has ended. A job that throws ends there: `on_throw` hears its index and what it
// threw, and its worker goes on with the next job. The workers keep the jobs and `on_throw` alive
// until they end, even if the awaiting task is dropped first.
Task<void> run_jobs(Executor ex, std::vector<std::function<Task<void>()>> jobs, std::size_t width,
                    std::function<void(std::size_t index, std::string_view what)> on_throw, std::string name);

}  // namespace quilta::rt
