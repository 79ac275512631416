// The settings of the fast path (dirty worker, long polls, events poll) in one record, so tests
// can shrink them, and the seeded uniform source their stagger, jitter and wait order draw from.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace quilta::sync {

using namespace std::chrono_literals;

struct FastPathConfig {
    // Dirty worker.
    std::chrono::milliseconds quiet = 3s;
    std::chrono::milliseconds max_delay = 20s;
    std::chrono::milliseconds activity_signal_window = 15s;
    std::chrono::milliseconds idle_wait = 3600s;
    std::size_t concurrency = 3;
    std::size_t concurrency_during_cycle = 1;
    std::chrono::milliseconds busy_backoff = 2s;

    // Long poll.
    std::uint64_t start_stagger_ms = 2000;
    std::uint64_t long_poll_wait_secs = 60;
    std::chrono::milliseconds gate_cap = 30s;
    std::chrono::milliseconds backoff_bases[5] = {1s, 2s, 5s, 15s, 30s};
    std::chrono::milliseconds cooldown = 2s;

    // Events poll, its page walk and the placement lookups of its storage events.
    std::chrono::milliseconds events_poll_interval = 60s;
    std::chrono::milliseconds events_min_spacing = 5s;
    std::chrono::milliseconds events_error_backoff = 30s;
    std::uint32_t events_page_size = 250;
    std::uint32_t events_max_pages = 20;
    std::chrono::milliseconds events_page_pause = 1s;
    std::chrono::milliseconds events_gate_budget = 15s;
    std::size_t lookup_limit = 24;
    std::size_t lookup_concurrency = 4;
    std::chrono::milliseconds lookup_budget = 10s;
};

// Uniform integers from a seeded engine; one draw at a time.
class UniformSource {
public:
    explicit UniformSource(std::uint64_t seed = std::random_device{}()) : engine_(seed) {}
    // A whole number in [lo, hi], both ends included.
    std::uint64_t draw(std::uint64_t lo, std::uint64_t hi) {
        std::lock_guard lock(mutex_);
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(engine_);
    }

private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

}  // namespace quilta::sync
