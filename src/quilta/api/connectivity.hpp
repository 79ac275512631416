// The connectivity monitor: one task that publishes whether the service is reachable as one
// online flag. It prefers free evidence (recent answers of ordinary requests) and pings
// "current/ping/" only when that evidence is old or older than the latest failure, and never
// while the rate-limit gate is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quilta/api/context.hpp"
#include "quilta/api/error.hpp"
#include "runtime/sync.hpp"

namespace quilta::api {

struct ConnectivityState {
    std::atomic<bool> online{true};
};

struct ConnectivityMonitor {
    std::vector<std::shared_ptr<rt::WakeSignal>> listeners;  // notified once on each return to online
    std::shared_ptr<ConnectivityState> state;
    std::function<void(bool)> on_change;
};

struct ConnectivityConfig {
    std::chrono::milliseconds ping_timeout = std::chrono::seconds(10);
    std::uint32_t failures_to_offline = 3;
    std::uint32_t successes_to_online = 2;
    std::chrono::milliseconds online_assume_age = std::chrono::seconds(120);
    std::chrono::milliseconds offline_assume_age = std::chrono::seconds(15);
    std::chrono::milliseconds short_check = std::chrono::seconds(15);
    std::chrono::milliseconds long_check = std::chrono::seconds(300);
};

// One evaluation, pure.
struct ConnectivityInputs {
    bool online = true;
    std::optional<std::chrono::milliseconds> since_success;
    std::optional<std::chrono::milliseconds> since_failure;
    std::optional<std::chrono::milliseconds> since_ping_ok;
    bool rate_limited = false;
};
struct ConnectivityChoice {
    std::string mode;  // "probe", "assume-online", "idle"
    std::chrono::milliseconds next_check;
    bool operator==(const ConnectivityChoice&) const = default;
};
ConnectivityChoice choose_connectivity_mode(const ConnectivityInputs& in, const ConnectivityConfig& config = {});

// GET current/ping/ on the shared client, no authorisation: true for a 200 answer.
rt::Task<tl::expected<bool, GeneralError>> ping_service(std::shared_ptr<ApiContext> ctx);

// Runs until `stop` is cancelled.
rt::Task<void> run_connectivity_monitor(ConnectivityMonitor monitor, rt::CancellationToken stop,
                                        ConnectivityConfig config = {}, std::shared_ptr<ApiContext> ctx = nullptr);

}  // namespace quilta::api
