// One long poll per joined workspace and external share: it keeps the container's activity time,
// turns storage activity into folder marks, parks what it cannot place and wakes the events poll.
// The cohort starts them together under one token and is replaced as a whole.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <tl/expected.hpp>

#include "quilta/api/endpoints/activity_poll.hpp"
#include "runtime/runtime.hpp"
#include "state/dirty_marks.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

inline constexpr std::string_view kLongPollFault = "long-poll request failed";

using ActivityPollResult = tl::expected<api::ActivityPollResponse, api::PollError>;
// The request as the loop sends it (the endpoint in the program; doubles in tests).
using ActivityPoller = std::function<rt::Task<ActivityPollResult>(std::string access_token, std::string container_id,
                                                                  std::optional<std::string> cursor, std::uint64_t wait_secs,
                                                                  std::string fields)>;
ActivityPoller default_activity_poller();

// The rate-limit gate as the loop asks it: an active pause, and a wait for it with a cap
// (true once open).
struct RateGate {
    std::function<bool()> paused;
    std::function<rt::Task<bool>(rt::Clock::Duration cap)> wait;
};
RateGate default_rate_gate();

struct LongPollDeps {
    ActivityPoller poll = default_activity_poller();
    RateGate gate = default_rate_gate();
};

// The delay of the n-th consecutive failure (1-based): the base for min(n, 5), ±25 %.
rt::Clock::Duration long_poll_backoff(const FastPathConfig& cfg, UniformSource& uniform, std::uint32_t failures);

rt::Task<void> run_long_poll_loop(SyncApp app, state::LongPollTarget container, std::shared_ptr<state::ActivityMap> map,
                                  rt::CancellationToken cancel, std::shared_ptr<const LongPollDeps> deps = nullptr);

// Joined workspaces and external shares the container state allows, workspaces first, by id.
std::set<state::LongPollTarget> load_long_poll_targets(state::AppState& app, db::DbConnection& conn);

// Records the members and spawns one loop per target under `cancel`; cancels nothing itself.
void start_long_poll_cohort(const SyncApp& app, std::shared_ptr<state::ActivityMap> map, rt::CancellationToken cancel,
                            std::shared_ptr<const LongPollDeps> deps = nullptr);

// Cancel, reseed the activity map from `stamp`, renew the token, start. The caller holds the
// cadence's restart lock, so two respawners never interleave.
rt::Task<void> replace_long_poll_cohort(SyncApp app, db::DbConnection& conn, std::string stamp,
                                        std::shared_ptr<const LongPollDeps> deps = nullptr);

}  // namespace quilta::sync
