// Placeholder operations that failed to apply, waiting for the next diff commit to try again,
// and the count of how often each failed. After ten failures the item is quarantined; an Add is
// then dropped (the next reconciliation derives it again), anything else is held back before
// each further try. Success clears the count and the quarantine record.
//
// Lock order: the attempt table and the queue are never held together, and neither is held
// while the quarantine's lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_filter/placeholder_ops.hpp"
#include "cloud_filter/quarantine.hpp"
#include "runtime/clock.hpp"

namespace quilta::cloud_filter {

struct DeferredOp {
    PlaceholderOp op;
    // Not tried again before this; absent until the operation was given up on.
    std::optional<rt::Clock::Mono> not_before;
    bool operator==(const DeferredOp&) const = default;
};

struct AttemptRecord {
    std::uint32_t attempts = 0;
    rt::Clock::Mono last_seen{};
};

struct DeferredConfig {
    std::uint32_t give_up_threshold = 10;
    std::chrono::seconds hold_back{300};
    std::chrono::seconds prune_age{3600};
    std::size_t capacity = 4096;
};

// "add:{id}@{parent}", "update:{id}@{path}", "delete:{path}", "rename:{old}->{new}".
std::string deferred_op_key(const PlaceholderOp& op);

class DeferredOps {
public:
    // `clock` gives the monotonic time of each deferral; both must outlive this.
    DeferredOps(Quarantine& quarantine, const rt::Clock& clock, DeferredConfig config = {});

    void defer(PlaceholderOp op, const std::string& reason);
    // The entries whose time has come, in queue order; the others stay queued in their order.
    std::vector<PlaceholderOp> take_ready(rt::Clock::Mono now);
    void clear_materialised(const PlaceholderOp& op);

    // For inspection.
    std::vector<DeferredOp> queued();
    std::optional<AttemptRecord> attempts(const PlaceholderOp& op);

private:
    Quarantine& quarantine_;
    const rt::Clock& clock_;
    DeferredConfig config_;
    PoisonLock<std::map<std::string, AttemptRecord>> attempts_;
    PoisonLock<std::vector<DeferredOp>> queue_;
};

// The process-wide queue (system clock, process quarantine) and the calls on it.
DeferredOps& process_deferred_ops();
void defer_placeholder_op(PlaceholderOp op, const std::string& reason);
std::vector<PlaceholderOp> take_ready_deferred_ops(rt::Clock::Mono now);
void clear_materialised_quarantine(const PlaceholderOp& op);

}  // namespace quilta::cloud_filter
