// How long a node created elsewhere takes to appear in the local database after the pollers first
// heard of it. The pollers arm a probe, the tree syncs' persist steps complete it when they store
// the node for the first time, and a remote delete withdraws it. Only the log reads them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.hpp"

namespace quilta::sync {

inline constexpr std::size_t kNodeProbeCapacity = 256;
inline constexpr std::chrono::seconds kNodeProbeExpiry{900};
inline constexpr std::chrono::seconds kContainerProbeWindow{180};

struct ProbeRecord {
    rt::Clock::Mono armed_at;
    std::optional<std::int64_t> event_age_ms;
    std::string_view via;    // "activity" or "events"
    std::string_view scope;  // "folder" or "container"
};

// The two probe tables. The program uses one for the whole process (`propagation_probes()`);
// tests make their own on a clock they move.
class PropagationProbes {
public:
    explicit PropagationProbes(std::shared_ptr<rt::Clock> clock);

    void arm_node(std::string_view container_id, std::string_view node_id, std::string_view via,
                  std::string_view scope, std::optional<std::string_view> event_time);
    void arm_container(std::string_view container_id, std::optional<std::string_view> event_time);
    void complete(std::string_view container_id, std::string_view node_id);
    void forget(std::string_view container_id, std::string_view node_id);

    std::size_t node_probes_outstanding() const { return node_count_.load(std::memory_order_relaxed); }
    std::size_t container_probes_outstanding() const { return container_count_.load(std::memory_order_relaxed); }

private:
    std::optional<std::int64_t> event_age(std::optional<std::string_view> event_time) const;

    std::shared_ptr<rt::Clock> clock_;
    std::mutex node_mutex_;
    std::unordered_map<std::string, ProbeRecord> node_probes_;  // guarded by node_mutex_
    std::mutex container_mutex_;
    std::unordered_map<std::string, ProbeRecord> container_probes_;  // guarded by container_mutex_
    std::atomic<std::size_t> node_count_{0};
    std::atomic<std::size_t> container_count_{0};
    std::atomic<bool> at_capacity_{false};
};

PropagationProbes& propagation_probes();

// The process-wide table's entries, as the pollers and persist steps call them.
void arm_propagation_probe(std::string_view container_id, std::string_view node_id, std::string_view via,
                           std::string_view scope, std::optional<std::string_view> event_time);
void arm_container_propagation_probe(std::string_view container_id, std::optional<std::string_view> event_time);
void complete_propagation_probe(std::string_view container_id, std::string_view node_id);
void forget_propagation_probe(std::string_view container_id, std::string_view node_id);

// Hyphens removed; an id of 29 characters then is regrouped 5-5-5-5-5-4, any other is kept as given.
std::string normalize_node_id(std::string_view id);

}  // namespace quilta::sync
