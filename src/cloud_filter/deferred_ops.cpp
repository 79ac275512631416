/*
 * Keeps failed placeholder operations for a later try and counts the failures of each under a text
 * key. A failure enters through defer, which updates the count, reports to the quarantine once the
 * threshold is reached, and then queues the operation, evicting another if the queue is full.
 * take_ready hands due operations back to the caller and removes them from the queue, so one that
 * fails again has to be deferred again. The count outlives that round trip until
 * clear_materialised removes it or it grows too old.
 */
#include "cloud_filter/deferred_ops.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::deferred_ops");

std::optional<std::string> op_identifier(const PlaceholderOp& op) {
    if (auto* a = std::get_if<AddOp>(&op)) return a->identifier;
    if (auto* u = std::get_if<UpdateOp>(&op)) return u->identifier;
    if (auto* r = std::get_if<RenameOp>(&op)) return r->identifier;
    return std::nullopt;
}

}  // namespace

// The key must come out the same for each retry, or the count would start over. The location is
// part of it, so the same identifier added under two parents has two separate counts.
std::string deferred_op_key(const PlaceholderOp& op) {
    if (auto* a = std::get_if<AddOp>(&op)) return fmt::format("add:{}@{}", a->identifier, a->parent_path.string());
    if (auto* u = std::get_if<UpdateOp>(&op)) return fmt::format("update:{}@{}", u->identifier, u->path.string());
    if (auto* d = std::get_if<DeleteOp>(&op)) return fmt::format("delete:{}", d->path.string());
    const auto& r = std::get<RenameOp>(op);
    return fmt::format("rename:{}->{}", r.old_path.string(), r.new_path.string());
}

DeferredOps::DeferredOps(Quarantine& quarantine, const rt::Clock& clock, DeferredConfig config)
    : quarantine_(quarantine),
      clock_(clock),
      config_(config),
      attempts_("attempt mutex poisoned"),
      queue_("deferred ops mutex poisoned") {}

void DeferredOps::defer(PlaceholderOp op, const std::string& reason) {
    // Taken before the operation is moved into its queue entry below.
    auto key = deferred_op_key(op);
    std::uint32_t attempts = 0;
    {
        auto table = attempts_.lock();
        auto now = clock_.now();
        // Pruning runs before the lookup, so an operation whose own last failure is at least
        // prune_age old starts again at 1. A record stamped later than now is kept.
        std::erase_if(*table, [&](const auto& kv) {
            return kv.second.last_seen <= now && now - kv.second.last_seen >= config_.prune_age;
        });
        auto& rec = (*table)[key];
        rec.attempts += 1;
        rec.last_seen = now;
        attempts = rec.attempts;
    }

    DeferredOp entry{std::move(op), std::nullopt};
    // With the defaults, failures 1 to 9 are queued for the next round. From the tenth on, each
    // failure is recorded in the quarantine, and anything but an Add waits 300 seconds before it
    // is due again. The count stays after an Add is dropped, so its next failure is the eleventh
    // and is quarantined at once.
    if (attempts >= config_.give_up_threshold) {
        quarantine_.record(placeholder_op_path(entry.op), op_identifier(entry.op), GaveUp{attempts, reason});
        if (std::holds_alternative<AddOp>(entry.op)) return;
        entry.not_before = clock_.now() + config_.hold_back;
    }

    std::optional<PlaceholderOp> evicted;
    bool evicted_add = false;
    {
        auto queue = queue_.lock();
        // The emptiness check matters for a capacity of 0, where there would be no entry to evict.
        if (queue->size() >= config_.capacity && !queue->empty()) {
            // The Add nearest the front goes first. Only a queue without any Add loses its front
            // entry, and the new operation is queued in either case.
            auto it = std::find_if(queue->begin(), queue->end(),
                                   [](const DeferredOp& d) { return std::holds_alternative<AddOp>(d.op); });
            evicted_add = it != queue->end();
            if (!evicted_add) it = queue->begin();
            evicted = std::move(it->op);
            queue->erase(it);
        }
        queue->push_back(std::move(entry));
    }
    if (!evicted) return;
    if (evicted_add)
        logger.warn("commit_diff: deferred queue full, evicting an Add (reconcile re-derives it)",
                    {{"dropped", debug_string(*evicted)}});
    else
        logger.error("commit_diff: deferred queue holds nothing re-derivable; this op is lost",
                     {{"dropped", debug_string(*evicted)}});
}

std::vector<PlaceholderOp> DeferredOps::take_ready(rt::Clock::Mono now) {
    auto queue = queue_.lock();
    // The lock is held for the whole split, so an operation deferred at the same time lands behind
    // the entries that are put back.
    std::vector<DeferredOp> all = std::move(*queue);
    queue->clear();
    std::vector<PlaceholderOp> ready;
    for (auto& d : all) {
        if (!d.not_before || *d.not_before <= now) ready.push_back(std::move(d.op));
        else queue->push_back(std::move(d));
    }
    return ready;
}

void DeferredOps::clear_materialised(const PlaceholderOp& op) {
    // The temporary lock ends with this statement, so the attempt table is free again before the
    // quarantine is called.
    attempts_.lock()->erase(deferred_op_key(op));
    quarantine_.clear_path(placeholder_op_path(op));
}

std::vector<DeferredOp> DeferredOps::queued() { return *queue_.lock(); }

std::optional<AttemptRecord> DeferredOps::attempts(const PlaceholderOp& op) {
    auto table = attempts_.lock();
    auto it = table->find(deferred_op_key(op));
    if (it == table->end()) return std::nullopt;
    return it->second;
}

DeferredOps& process_deferred_ops() {
    // Declared before the queue that refers to it, so it is destroyed after that queue.
    static const std::shared_ptr<rt::Clock> clock = rt::Clock::system();
    static DeferredOps ops(process_quarantine(), *clock);
    return ops;
}

void defer_placeholder_op(PlaceholderOp op, const std::string& reason) { process_deferred_ops().defer(std::move(op), reason); }
std::vector<PlaceholderOp> take_ready_deferred_ops(rt::Clock::Mono now) { return process_deferred_ops().take_ready(now); }
void clear_materialised_quarantine(const PlaceholderOp& op) { process_deferred_ops().clear_materialised(op); }

}  // namespace quilta::cloud_filter
