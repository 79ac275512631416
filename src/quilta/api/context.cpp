/*
 * Keeps the process's current service context and its lazily built HTTP client, and folds runs of
 * like failures into summaries. The context sits in one mutex-guarded slot that fills itself with
 * a default when empty; the client slot inside the context fills itself in a similar way. Bursts
 * are opened and closed by on_retryable_failure, while flush ends one that no later failure has
 * closed.
 */
#include "quilta/api/context.hpp"

#include "context/app_identity.hpp"

namespace quilta::api {

std::string default_user_agent() {
    return "quilta-desktop/" + std::string(context::kVersion) + " (Linux)";
}

http::ClientSettings ApiConfig::default_client_settings() {
    http::ClientSettings s;
    s.user_agent = default_user_agent();
    return s;
}

// With a 2000 ms window, like failures at 0, 500 and 1900 ms leave folded at 2. One at 2000 ms is
// too late to join, so its step carries a summary of 2 over 2000 ms and it opens a new burst.
FaultBurstTracker::Step FaultBurstTracker::on_retryable_failure(Mono now, const std::string& cls) {
    std::lock_guard lock(mutex_);
    Step step;
    if (open_ && open_->cls == cls && now - open_->started < window_) {
        ++open_->folded;
        step.folded = true;
        return step;
    }
    if (open_ && open_->folded > 0) {
        auto age = now - open_->started;
        // A negative age would wrap to a huge unsigned number, so it counts as 0.
        std::uint64_t ms = age.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count()) : 0;
        step.summary = Closed{open_->cls, open_->folded, ms};
    }
    open_ = Open{now, cls, 0};
    return step;
}

std::optional<FaultBurstTracker::Closed> FaultBurstTracker::flush(Mono now) {
    std::lock_guard lock(mutex_);
    if (!open_ || now - open_->started < window_) return std::nullopt;
    auto closed = Closed{open_->cls, open_->folded,
                         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - open_->started).count())};
    // The burst ends even when nothing was folded into it; a lone failure then yields no summary.
    open_.reset();
    if (closed.folded == 0) return std::nullopt;
    return closed;
}

// Members initialise in declaration order: fault_burst reads the window before config is moved
// from, and started_ needs clock_ to be set.
ApiContext::ApiContext(ApiConfig config, std::shared_ptr<rt::Clock> clock, std::optional<rt::Executor> ex)
    : fault_burst(config.burst_window),
      config_(std::move(config)),
      clock_(clock ? std::move(clock) : rt::Clock::system()),
      executor_(ex ? *ex : rt::Runtime::global().executor()),
      started_(clock_->now()) {}

http::ClientHandle ApiContext::build_client() const {
    if (auto c = http::Client::create(executor_, config_.client)) return *c;
    if (auto c = http::Client::create(executor_, ApiConfig::default_client_settings())) return *c;
    rt::fatal("Failed to build the default HTTP client");
}

http::ClientHandle ApiContext::shared_client() {
    {
        std::shared_lock lock(slot_mutex_);
        if (client_) return client_;
    }
    // Built with no lock held. When two threads race here, the first to store wins and the other's
    // client is dropped.
    auto fresh = build_client();
    std::unique_lock lock(slot_mutex_);
    if (!client_) client_ = std::move(fresh);
    return client_;
}

void ApiContext::replace_client(http::ClientHandle client) {
    http::ClientHandle old;
    {
        std::unique_lock lock(slot_mutex_);
        old = std::move(client_);
        client_ = std::move(client);
    }
    // `old` is released here, outside the lock; its requests in flight keep it alive.
}

std::uint64_t ApiContext::monotonic_millis() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_).count();
    return ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
}

namespace {
std::mutex& context_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<ApiContext>& context_slot() {
    static std::shared_ptr<ApiContext> slot;
    return slot;
}
}  // namespace

std::shared_ptr<ApiContext> current_api_context() {
    std::lock_guard lock(context_mutex());
    auto& slot = context_slot();
    if (!slot) slot = std::make_shared<ApiContext>();
    return slot;
}

ApiContext& api_context() { return *current_api_context(); }

// A null context empties the slot, so the next lookup creates a default one.
void install_api_context(std::shared_ptr<ApiContext> context) {
    std::lock_guard lock(context_mutex());
    context_slot() = std::move(context);
}

}  // namespace quilta::api
