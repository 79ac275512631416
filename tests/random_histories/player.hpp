// Plays a history through the engine: builds the starting account at the service, signs the
// engine in and lets its first cycle bring the account down, plays each step, gives the engine a
// quiet period, and judges what stands on both sides against the model.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/random_histories/history.hpp"
#include "tests/random_histories/model.hpp"
#include "tests/random_histories/world.hpp"

namespace quilta::histories {

struct PlayOptions {
    std::filesystem::path child;  // the program `kill` steps run and kill
};

struct Outcome {
    std::vector<Finding> findings;
    Counters counters;
    std::string report;  // the findings, the trees and the engine's queues, for a failure
    bool ok() const { return findings.empty(); }
    // The first finding's invariant: what a shrink keeps failing on.
    std::string signature() const { return findings.empty() ? std::string() : findings.front().invariant; }
};

Outcome play(const History& h, const PlayOptions& options);

}  // namespace quilta::histories
