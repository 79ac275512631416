/*
 * Times how long a remotely created node takes to be stored locally, using one table of probes per
 * node and one per container. Arming records the clock; completion looks for the exact node first
 * and falls back to the container's probe, then logs the elapsed time. Each table has its own
 * mutex and an atomic count beside it, which lets completion skip the lock when nothing is armed.
 * The free functions at the end forward to one process-wide instance.
 */
#include "sync/propagation.hpp"

#include "base/log.hpp"
#include "json/time.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::propagation");

std::string probe_key(std::string_view container_id, std::string_view node_id) {
    std::string key;
    key.reserve(container_id.size() + 1 + node_id.size());
    key.append(container_id).append("/").append(node_id);
    return key;
}

bool expired(const ProbeRecord& p, rt::Clock::Mono now, std::chrono::seconds limit) {
    // A probe armed on another thread can carry a later time than the `now` read here; it counts
    // as fresh.
    if (p.armed_at > now) return false;
    // Whole seconds are compared, so with a 900 second limit a probe aged 899.9 s counts as 899
    // and stays.
    return std::chrono::duration_cast<std::chrono::seconds>(now - p.armed_at) >= limit;
}

void log_met(std::string_view container_id, std::string_view node_id, const ProbeRecord& p, rt::Clock::Mono now) {
    const std::int64_t place_ms =
        p.armed_at > now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - p.armed_at).count();
    log::Fields fields{{"container_id", container_id}, {"node_id", node_id}, {"via", p.via},
                       {"scope", p.scope},             {"place_ms", place_ms}};
    if (p.event_age_ms) fields.emplace_back("event_age_ms", *p.event_age_ms);
    else fields.emplace_back("event_age_ms", nullptr);
    logger.info("Remote create materialised locally", std::move(fields));
}

}  // namespace

PropagationProbes::PropagationProbes(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

// Tries RFC 3339 first, then the display format. An absent or unreadable time gives no age, and
// the probe is armed all the same.
std::optional<std::int64_t> PropagationProbes::event_age(std::optional<std::string_view> event_time) const {
    if (!event_time) return std::nullopt;
    auto parsed = parse_rfc3339(*event_time);
    if (!parsed) parsed = parse_utc_display(*event_time);
    if (!parsed) return std::nullopt;
    const UtcTime now = UtcTime::from(clock_->wall_now());
    const auto secs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.seconds - parsed->seconds);
    // Seconds and nanoseconds are subtracted apart and then joined: now 10 s + 200,000,000 ns and
    // event 8 s + 700,000,000 ns give 2 s - 0.5 s = 1500 ms. An event time ahead of the local
    // clock gives a negative age.
    const auto nanos = secs + std::chrono::nanoseconds(static_cast<std::int64_t>(now.nanos) - parsed->nanos);
    return std::chrono::duration_cast<std::chrono::milliseconds>(nanos).count();  // truncates toward zero
}

// The record keeps `via` and `scope` as views, so their text must outlive the probe; string
// literals do.
void PropagationProbes::arm_node(std::string_view container_id, std::string_view node_id, std::string_view via,
                                 std::string_view scope, std::optional<std::string_view> event_time) {
    const auto now = clock_->now();
    const auto age = event_age(event_time);
    std::lock_guard lock(node_mutex_);
    if (!node_probes_.empty())
        std::erase_if(node_probes_, [&](const auto& e) { return expired(e.second, now, kNodeProbeExpiry); });
    // Checked after the expired probes are gone, so only live ones can fill the table. When it is
    // full the new probe is discarded and no older one is evicted.
    if (node_probes_.size() >= kNodeProbeCapacity) {
        node_count_.store(node_probes_.size(), std::memory_order_relaxed);
        // exchange returns the earlier value, so the message appears once per full spell; the
        // reset below re-enables it.
        if (!at_capacity_.exchange(true))
            logger.info("Propagation probes at capacity \u2014 further remote creates go unmeasured until these expire or are met",
                        {{"outstanding", node_probes_.size()}, {"cap", kNodeProbeCapacity}});
        return;
    }
    at_capacity_.store(false);
    // try_emplace keeps an existing probe, so a node heard of twice is timed from the first
    // report.
    node_probes_.try_emplace(probe_key(container_id, node_id), ProbeRecord{now, age, via, scope});
    node_count_.store(node_probes_.size(), std::memory_order_relaxed);
}

void PropagationProbes::arm_container(std::string_view container_id, std::optional<std::string_view> event_time) {
    const auto now = clock_->now();
    const auto age = event_age(event_time);
    std::lock_guard lock(container_mutex_);
    std::erase_if(container_probes_, [&](const auto& e) { return expired(e.second, now, kContainerProbeWindow); });
    container_probes_.try_emplace(std::string(container_id), ProbeRecord{now, age, "activity", "container"});
    container_count_.store(container_probes_.size(), std::memory_order_relaxed);
}

void PropagationProbes::complete(std::string_view container_id, std::string_view node_id) {
    // The count is a hint read without the lock; the lookup under the mutex decides.
    if (node_count_.load(std::memory_order_relaxed) != 0) {
        std::optional<ProbeRecord> met;
        {
            std::lock_guard lock(node_mutex_);
            auto it = node_probes_.find(probe_key(container_id, node_id));
            if (it != node_probes_.end()) {
                met = it->second;
                node_probes_.erase(it);
            }
            node_count_.store(node_probes_.size(), std::memory_order_relaxed);
        }
        if (met) {
            log_met(container_id, node_id, *met, clock_->now());
            // A met node probe ends the call, and the container's probe stays armed for another
            // node.
            return;
        }
    }
    if (container_count_.load(std::memory_order_relaxed) == 0) return;
    std::optional<ProbeRecord> met;
    {
        std::lock_guard lock(container_mutex_);
        auto it = container_probes_.find(std::string(container_id));
        if (it != container_probes_.end()) {
            met = it->second;
            // The first node stored in the container uses up its probe, even when the window check
            // below then finds it too old to log.
            container_probes_.erase(it);
        }
        container_count_.store(container_probes_.size(), std::memory_order_relaxed);
    }
    if (!met) return;
    const auto now = clock_->now();
    if (expired(*met, now, kContainerProbeWindow)) return;
    log_met(container_id, node_id, *met, now);
}

// Withdraws the node's own probe without logging; a container probe is not tied to one node and
// stays.
void PropagationProbes::forget(std::string_view container_id, std::string_view node_id) {
    if (node_count_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(node_mutex_);
    if (node_probes_.erase(probe_key(container_id, node_id)) > 0)
        node_count_.store(node_probes_.size(), std::memory_order_relaxed);
}

PropagationProbes& propagation_probes() {
    static PropagationProbes probes(rt::Clock::system());
    return probes;
}

void arm_propagation_probe(std::string_view container_id, std::string_view node_id, std::string_view via,
                           std::string_view scope, std::optional<std::string_view> event_time) {
    propagation_probes().arm_node(container_id, node_id, via, scope, event_time);
}
void arm_container_propagation_probe(std::string_view container_id, std::optional<std::string_view> event_time) {
    propagation_probes().arm_container(container_id, event_time);
}
void complete_propagation_probe(std::string_view container_id, std::string_view node_id) {
    propagation_probes().complete(container_id, node_id);
}
void forget_propagation_probe(std::string_view container_id, std::string_view node_id) {
    propagation_probes().forget(container_id, node_id);
}

std::string normalize_node_id(std::string_view id) {
    std::string bare;
    bare.reserve(id.size());
    for (char c : id)
        if (c != '-') bare.push_back(c);
    // Any other length returns the input with its own hyphens, not the stripped copy.
    if (bare.size() != 29) return std::string(id);
    std::string out;
    out.reserve(34);
    for (std::size_t i = 0; i < bare.size(); ++i) {
        // Hyphens go in before indexes 5, 10, 15, 20 and 25, so 29 characters become 34.
        if (i > 0 && i % 5 == 0) out.push_back('-');
        out.push_back(bare[i]);
    }
    return out;
}

}  // namespace quilta::sync
