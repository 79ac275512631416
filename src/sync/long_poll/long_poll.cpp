/*
 * Keeps an activity request open for joined workspaces and external shares that may sync, and
 * turns storage activity in the answers into marks for the rest of the sync. A loop's round reads
 * the token and the container's cursor, waits out the rate-limit gate, polls, stores the new
 * cursor, then places the activity or handles the error and cools down. The loops share the cursor
 * map, the configuration and one cancellation token, which ends the cohort as a whole. Replacing a
 * cohort means cancelling, rebuilding the map and renewing the token, in that order, before new
 * loops start.
 */
#include "sync/long_poll/long_poll.hpp"

#include <limits>

#include "base/log.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/shares.hpp"
#include "quilta/api/rate_limit.hpp"
#include "sync/activity_mapping.hpp"
#include "sync/api.hpp"
#include "sync/propagation.hpp"

namespace quilta::sync {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::long_poll");

using Kind = state::LongPollTarget::Kind;

std::shared_ptr<const LongPollDeps> deps_or_default(std::shared_ptr<const LongPollDeps> deps) {
    static const auto fallback = std::make_shared<const LongPollDeps>();
    return deps ? std::move(deps) : fallback;
}
}  // namespace

ActivityPoller default_activity_poller() {
    // The closure captures nothing and takes its arguments by value, so the coroutine's frame owns
    // what the request needs after the caller has moved on.
    return [](std::string token, std::string id, std::optional<std::string> cursor, std::uint64_t wait,
              std::string fields) -> rt::Task<ActivityPollResult> {
        auto sent = api::poll_activity(std::move(token), std::move(id), std::move(cursor), wait, std::move(fields));
        co_return co_await std::move(sent);
    };
}

RateGate default_rate_gate() {
    return {[] { return api::rate_limit_remaining().has_value(); },
            [](rt::Clock::Duration cap) -> rt::Task<bool> {
                auto open = api::wait_for_rate_limit_gate(cap);
                co_return co_await std::move(open);
            }};
}

rt::Clock::Duration long_poll_backoff(const FastPathConfig& cfg, UniformSource& uniform, std::uint32_t failures) {
    // The count is held to 1..5 before it becomes an index: 0 is treated as 1, and 6 or more stays
    // on the last base. With the default bases, 3 failures pick 5000 ms and the draw falls in
    // 3750..6250, a quarter either way, so loops that failed together spread out.
    const std::size_t i = std::min<std::uint32_t>(std::max<std::uint32_t>(failures, 1), 5) - 1;
    const auto base = static_cast<std::uint64_t>(cfg.backoff_bases[i].count());
    return std::chrono::milliseconds(uniform.draw(base - base / 4, base + base / 4));
}

rt::Task<void> run_long_poll_loop(SyncApp app, state::LongPollTarget container, std::shared_ptr<state::ActivityMap> map,
                                  rt::CancellationToken cancel, std::shared_ptr<const LongPollDeps> deps_in) {
    const auto deps = deps_or_default(std::move(deps_in));
    // The references taken here hang on `app` and `container`, which are by-value parameters and
    // so live in the coroutine frame as long as the loop.
    auto& st = *app.state;
    auto& clock = st.clock();
    const auto& cfg = *app.fast_path;
    const std::string label = container.kind == Kind::Share ? "share" : "workspace";
    const std::string& id = container.id;
    auto fields = [&](log::Fields more = {}) {
        log::Fields f{{"container_id", id}, {"label", label}};
        for (auto& m : more) f.push_back(std::move(m));
        return f;
    };
    logger.debug("Long-poll loop started", fields());
    {
        // A random start within 0..2000 ms by default keeps a cohort spawned in one go from
        // polling all at once. False from a sleep means it was cancelled.
        auto stagger = clock.sleep_for(std::chrono::milliseconds(app.uniform->draw(0, cfg.start_stagger_ms)), cancel);
        if (!co_await std::move(stagger)) co_return;
    }
    std::uint32_t failures = 0;
    bool retried_after_refresh = false;

    for (;;) {
        const auto token = session_access_token(st);
        if (!token) {
            logger.debug("Not logged in; stopping long-poll", fields());
            co_return;
        }
        std::optional<std::string> sent;
        {
            // The read lock is dropped at the end of this block; held across the poll, it would
            // keep other loops from storing their cursors for as long as the request stays open.
            auto read = map->lock.read();
            auto guard = co_await std::move(read);
            if (auto it = map->entries.find(id); it != map->entries.end()) sent = it->second;
        }
        // Polling into the refusal would only renew the pause for everything else.
        bool cancelled = false;
        while (!cancelled && deps->gate.paused && deps->gate.paused()) {
            auto gate = deps->gate.wait(cfg.gate_cap);
            // An empty result from the race means cancelled. Whether the gate opened is not read
            // from it: the wait is capped, and the loop condition asks again.
            cancelled = !co_await rt::race(cancel, std::move(gate));
        }
        if (cancelled) {
            logger.debug("Long-poll cancelled waiting on the rate-limit gate", fields());
            co_return;
        }
        auto request = deps->poll(*token, id, sent, cfg.long_poll_wait_secs, "storage");
        auto answered = co_await rt::race(cancel, std::move(request));
        if (!answered) {
            logger.debug("Long-poll cancelled", fields());
            co_return;
        }
        ActivityPollResult& result = *answered;
        // A failed poll, or an answer without lastactivity, keeps the old cursor. Between the
        // store below and the placing of the activity there is no cancellation point, so a cancel
        // cannot move the cursor on and drop the marks.
        const std::optional<std::string> next = result && result->lastactivity ? result->lastactivity : sent;
        if (next && next != sent) {
            auto write = map->lock.write();
            auto guard = co_await std::move(write);
            map->entries.insert_or_assign(id, *next);
        }

        bool back_off = false;
        if (result) {
            retried_after_refresh = false;
            if (failures > 0) {
                logger.info("Long-poll recovered", fields({{"after_failures", failures}, {"resuming_from", sent.value_or("<none>")}}));
                failures = 0;
            }
            if (has_storage_key(result->activity)) {
                const auto placed = place_storage_activity(st, container, result->activity, sent);
                st.events_poll_wake->notify();
                // Activity that could not be placed is parked for the container with the time of
                // the old cursor, or with none on a first poll, and a probe is armed with the new
                // one.
                if (placed.unplaceable > 0) {
                    st.dirty_marks->park_activity_signal(container, sent ? state::parse_activity_time(*sent) : std::nullopt);
                    std::optional<std::string_view> at;
                    if (result->lastactivity) at = *result->lastactivity;
                    arm_container_propagation_probe(id, at);
                }
                logger.debug("Storage activity placed",
                             fields({{"keys", placed.keys},
                                     {"folder_marks", placed.folder_marks},
                                     {"unplaceable", placed.unplaceable},
                                     {"stale_aggregates", placed.stale_aggregates},
                                     {"probes_armed", placed.probes_armed},
                                     {"parked", placed.unplaceable > 0}}));
            }
        } else {
            // Stops at the maximum, since wrapping to 0 would drop the backoff to its shortest
            // step.
            if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
            if (result.error().is_auth() && retried_after_refresh) {
                // Refused again right after a refresh: count it and wait rather than refresh in a loop.
                retried_after_refresh = false;
                logger.warn("Long-poll received 401 right after a token refresh, backing off", fields({{"consecutive_failures", failures}}));
                back_off = true;
            } else if (result.error().is_auth()) {
                logger.warn("Long-poll received 401, requesting token refresh", fields());
                auto refresh = refresh_sync_auth(st, *token);
                const RefreshOutcome outcome = co_await std::move(refresh);
                if (outcome == RefreshOutcome::Refreshed || outcome == RefreshOutcome::AlreadyRefreshed) {
                    logger.info("Token refreshed, retrying long-poll", fields());
                    // Takes back the increment above: with 2 failures before the 401 the count
                    // goes to 3 and returns to 2, so a refusal cured by a refresh does not
                    // lengthen later backoffs.
                    if (failures > 0) --failures;
                    retried_after_refresh = true;
                    // Goes back to the top without backoff or cooldown, where the new token is
                    // read; the flag sends a second 401 in a row into the branch that waits.
                    continue;
                }
                if (outcome == RefreshOutcome::AuthExpired) {
                    logger.warn("Auth expired, stopping long-poll", fields());
                    co_return;
                }
                logger.warn("Token refresh failed, backing off", fields());
                back_off = true;
            } else {
                retried_after_refresh = false;
                logger.warn("Long-poll request failed", fields({{"consecutive_failures", failures}, {"error", result.error().text()}}));
                back_off = true;
            }
        }
        if (back_off) {
            st.cadence.record_fast_path_fault(std::string(kLongPollFault));
            auto pause = clock.sleep_for(long_poll_backoff(cfg, *app.uniform, failures), cancel);
            if (!co_await std::move(pause)) {
                logger.debug("Long-poll cancelled during error backoff", fields());
                co_return;
            }
        }
        // Follows successes and failures alike: with the defaults, a first failure waits 750 to
        // 1250 ms of backoff plus these 2000 ms.
        auto cool = clock.sleep_for(cfg.cooldown, cancel);
        if (!co_await std::move(cool)) {
            logger.debug("Long-poll cancelled during cooldown", fields());
            co_return;
        }
    }
}

std::set<state::LongPollTarget> load_long_poll_targets(state::AppState& app, db::DbConnection& conn) {
    std::set<state::LongPollTarget> out;
    // The two lists load independently: if one fails, the containers of the other still get their
    // loops.
    auto workspaces = db::load_workspace_ids_by_user_status(conn, "joined");
    std::vector<std::string> shares;
    if (auto loaded = db::load_external_shares(conn)) {
        for (auto& s : *loaded) shares.push_back(std::move(s.share_id));
    } else {
        logger.error("Failed to load external shares for long-poll targets", {{"error", loaded.error().message}});
    }
    if (workspaces) {
        for (auto& ws : *workspaces) {
            if (app.container_state.is_workspace_sync_allowed(ws)) out.insert(state::workspace_key(std::move(ws)));
            else logger.debug("Skipping long-poll \u2014 container state blocked", {{"ws_id", ws}});
        }
    }
    for (auto& share : shares) {
        if (app.container_state.is_share_sync_allowed(share)) out.insert(state::share_key(std::move(share)));
        else logger.debug("Skipping long-poll \u2014 container state blocked", {{"share_id", share}});
    }
    return out;
}

void start_long_poll_cohort(const SyncApp& app, std::shared_ptr<state::ActivityMap> map, rt::CancellationToken cancel,
                            std::shared_ptr<const LongPollDeps> deps) {
    auto& st = *app.state;
    auto conn = st.get_db_connection();
    if (!conn) {
        logger.warn("No DB connection available; skipping long-poll start");
        return;
    }
    auto targets = load_long_poll_targets(st, *conn);
    conn->release();
    st.cadence.set_long_poll_cohort_members(targets);
    std::uint64_t workspaces = 0, shares = 0;
    for (const auto& t : targets) ++(t.kind == Kind::Workspace ? workspaces : shares);
    logger.info("Starting long-poll tasks", {{"workspaces", workspaces}, {"shares", shares}});
    for (const auto& t : targets)
        rt::spawn_detached(app.executor, run_long_poll_loop(app, t, map, cancel, deps), "long_poll");
}

rt::Task<void> replace_long_poll_cohort(SyncApp app, db::DbConnection& conn, std::string stamp, std::shared_ptr<const LongPollDeps> deps) {
    auto& cadence = app.state->cadence;
    // The old loops are told to stop but not awaited; they leave at their next race or sleep.
    cadence.cancel_long_poll_cohort();
    auto reseed = cadence.rebuild_activity_map(std::move(stamp), conn);
    co_await std::move(reseed);
    // The old token stays cancelled, and loops started with it would end in their first sleep.
    auto token = cadence.renew_long_poll_cancel_token();
    start_long_poll_cohort(app, cadence.last_activity_map(), std::move(token), std::move(deps));
}

}  // namespace quilta::sync
