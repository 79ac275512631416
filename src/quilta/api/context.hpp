// Settings and process-wide state of the service client: base URLs and time-outs (ApiConfig), the
// shared client slot, the fault-burst record, the send outcome record, the stall detector and the
// rate-limit gate. One ApiContext is current for the process; start-up installs one built from
// the settings, tests install one pointing at the fake service with their own clock.
//
// Lock order: every lock here is a leaf (held for one short in-memory step, never two at once,
// never across a suspension point).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quilta/api/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::api {

using namespace std::chrono_literals;
using Mono = rt::Clock::Mono;

// "quilta-desktop/0.6.1 (Linux)"
std::string default_user_agent();

struct ApiConfig {
    std::string api_base_url = "https://api.quilta.com/";  // ends with a slash; paths are appended
    std::string web_base_url = "https://app.quilta.com/";
    http::ClientSettings client = default_client_settings();
    std::vector<std::chrono::milliseconds> backoff{250ms, 1000ms, 3000ms};
    std::chrono::milliseconds burst_window = 2000ms;
    std::uint32_t stall_threshold = 6;                 // deadlines in a row that discard the pool
    std::chrono::milliseconds discard_spacing = 60s;   // two discards at least this far apart
    std::chrono::milliseconds probe_timeout = 120s;
    std::chrono::seconds rate_limit_episode_window = 300s;

    static http::ClientSettings default_client_settings();
};

// The one open burst of like failures (see request.cpp).
class FaultBurstTracker {
public:
    struct Closed {
        std::string cls;
        std::uint32_t folded = 0;
        std::uint64_t window_ms = 0;
    };
    struct Step {
        bool folded = false;             // joined the open burst: log at debug only
        std::optional<Closed> summary;   // a burst with folded failures was closed: log its summary
    };
    explicit FaultBurstTracker(std::chrono::milliseconds window) : window_(window) {}

    Step on_retryable_failure(Mono now, const std::string& cls);
    // The delayed flush: closes the open burst when it is at least one window old.
    std::optional<Closed> flush(Mono now);

private:
    struct Open {
        Mono started;
        std::string cls;
        std::uint32_t folded = 0;
    };
    std::chrono::milliseconds window_;
    std::mutex mutex_;
    std::optional<Open> open_;
};

struct StallState {
    std::mutex mutex;
    std::uint32_t expired_in_a_row = 0;
    std::optional<Mono> last_discard;
};

struct RateLimitState {
    std::mutex mutex;
    std::optional<Mono> paused_until;
    std::optional<Mono> last_hit;
    std::uint32_t episode_hits = 0;
};

class ApiContext : public std::enable_shared_from_this<ApiContext> {
public:
    // `clock` null: the system clock. `ex` empty: the global runtime's executor.
    explicit ApiContext(ApiConfig config = {}, std::shared_ptr<rt::Clock> clock = nullptr,
                        std::optional<rt::Executor> ex = std::nullopt);

    const ApiConfig& config() const { return config_; }
    rt::Clock& clock() const { return *clock_; }
    const std::shared_ptr<rt::Clock>& clock_ptr() const { return clock_; }
    rt::Executor executor() const { return executor_; }

    // The shared client slot.
    http::ClientHandle shared_client();
    void replace_client(http::ClientHandle client);
    // A client with the configured settings; falls back to the defaults, then stops the program.
    http::ClientHandle build_client() const;

    // Process clock: whole milliseconds since this context began, never below 1.
    std::uint64_t monotonic_millis() const;

    // Send outcome record.
    std::atomic<std::uint64_t> last_api_success_ms{0};
    std::atomic<std::uint64_t> last_api_failure_ms{0};
    rt::WakeSignal api_failure_signal;

    FaultBurstTracker fault_burst;
    StallState stall;
    RateLimitState rate_limit;

private:
    ApiConfig config_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Executor executor_;
    Mono started_;
    mutable std::shared_mutex slot_mutex_;
    http::ClientHandle client_;
};

// The current context (a default one is created on first use).
ApiContext& api_context();
std::shared_ptr<ApiContext> current_api_context();
void install_api_context(std::shared_ptr<ApiContext> context);

}  // namespace quilta::api
