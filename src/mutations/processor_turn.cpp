// The turn (the gates, then the due jobs oldest first, one at a time, each node's in order) and
// the task that runs a turn after every wake or regular wait.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "db/sql.hpp"
#include "json/time.hpp"
#include "mutations/processor_shared.hpp"
#include "quilta/api/rate_limit.hpp"
#include "runtime/clock.hpp"

namespace quilta::mutations {

using namespace processing;

namespace {
constexpr const log::Logger& logger = processor_logger;
}

Result<std::int64_t> move_mutation_jobs_category(db::DbConnection& conn, std::string_view from, std::string_view to,
                                                 WallTime now) {
    return db::exec_changes(conn, "UPDATE mutation_jobs SET status_category = ?, updated_at = ? WHERE status_category = ?",
                            {to, db::rfc3339(now), from});
}

Result<std::vector<MutationJob>> load_processable_mutation_jobs(db::DbConnection& conn, std::int32_t after_id,
                                                                std::size_t limit, std::span<const HeldContainer> held) {
    // One category at a time: its index then yields the rows in id order and the read stops at
    // the limit. Both in one read sorted every queued job through a temporary tree at each load.
    // A held container's rows are passed over in the engine, not read, decoded and held one by one.
    std::string sql = std::string("SELECT ") + db::kMutationJobColumns + " FROM mutation_jobs WHERE status_category = ? AND id > ?";
    for (std::size_t i = 0; i < held.size(); ++i) sql += " AND NOT (container_type = ? AND container_id = ?)";
    sql += " ORDER BY id ASC LIMIT ?";
    auto read = [&](const char* category) {
        return db::db_try([&] {
            auto s = conn.prepare(sql);
            int i = 1;
            s->bind(i++, category);
            s->bind(i++, after_id);
            for (const auto& h : held) {
                s->bind(i++, h.type);
                s->bind(i++, h.id);
            }
            s->bind(i++, static_cast<std::int64_t>(limit));
            return db::collect_rows<MutationJob>(*s, db::read_mutation_job_row);
        });
    };
    auto active = read("active");
    if (!active) return active;
    auto retrying = read("retrying");
    if (!retrying) return retrying;
    std::vector<MutationJob> merged;
    merged.reserve(std::min(limit, active->size() + retrying->size()));
    auto a = active->begin(), r = retrying->begin();
    while (merged.size() < limit && (a != active->end() || r != retrying->end())) {
        const bool take_active = r == retrying->end() || (a != active->end() && a->id < r->id);
        merged.push_back(std::move(take_active ? *a++ : *r++));
    }
    return merged;
}

namespace {

std::optional<WallTime> read_time(std::string_view text) {
    auto parsed = parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    return parsed->time_point();
}

std::chrono::seconds backoff_for(std::uint32_t count, const ProcessorConfig& c) {
    std::chrono::seconds b = c.backoff_base;
    for (std::uint32_t i = 0; i < count && b < c.backoff_cap; ++i) b *= 2;
    return std::min(b, c.backoff_cap);
}

// Holds the job while less than `threshold` passed since `updated_at`; the whole seconds left.
std::optional<std::int64_t> held_for(const MutationJob& job, WallTime now, std::chrono::seconds threshold) {
    auto since = read_time(job.updated_at);
    if (!since) return std::nullopt;
    const auto elapsed = now - *since;
    if (elapsed >= threshold) return std::nullopt;
    return threshold.count() - std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

using NodeKey = std::tuple<std::string, std::string, std::string>;

// Whether any of the jobs a turn ran is no longer due (pushed, failed, paused or gone). Jobs that
// all came back due unchanged (moves waiting for their folder) must not turn the queue round at
// once and for ever.
bool some_left_the_queue(MutationProcessor& p, std::span<const std::int32_t> ran) {
    auto conn = mutation_db_connection(p.app);
    if (!conn) return false;
    auto due = db::db_try([&] {
        SQLite::Statement s(conn->db(), "SELECT COUNT(*) FROM mutation_jobs WHERE status_category IN ('active', 'retrying') AND " +
                                            db::in_condition("id", ran.size()));
        int i = 1;
        for (auto id : ran) s.bind(i++, id);
        return s.executeStep() ? s.getColumn(0).getInt64() : std::int64_t{0};
    });
    return due && *due < static_cast<std::int64_t>(ran.size());
}

// Binds a turn to the login it begins under, for the turn's length.
struct LoginBinding {
    explicit LoginBinding(MutationApp& app) : app(app) { app.login = app.state->db_generation(); }
    ~LoginBinding() { app.login.reset(); }
    LoginBinding(const LoginBinding&) = delete;
    LoginBinding& operator=(const LoginBinding&) = delete;
    MutationApp& app;
};

}  // namespace

rt::Task<TurnEnd> run_mutation_turn(MutationProcessor& p) {
    auto& state = *p.app.state;
    LoginBinding bound(p.app);
    if (!mutation_db_connection(p.app)) {
        logger.debug("MutationProcessor idle \u2014 no DB pool");
        co_return TurnEnd::NoDatabase;
    }
    if (!p.connectivity->online.load()) {
        if (auto conn = mutation_db_connection(p.app)) {
            auto paused = move_mutation_jobs_category(*conn, "active", "paused", now_of(p));
            if (!paused) logger.error("Failed to pause active mutations", {{"error", paused.error().message}});
            else if (*paused > 0) logger.info("Paused active mutations due to connectivity loss", {{"count", *paused}});
            p.offline_mark->store(true);
        }
        co_return TurnEnd::Done;
    }
    if (p.offline_mark->load()) {
        auto conn = mutation_db_connection(p.app);
        auto back = conn ? move_mutation_jobs_category(*conn, "paused", "active", now_of(p))
                         : Result<std::int64_t>(tl::unexpected(Error("No DB connection")));
        // Kept for the next turn when the statement did not run.
        if (back) p.offline_mark->store(false);
        else logger.warn("Failed to take paused mutation jobs up", {{"error", back.error().message}});
    }
    if (state.cadence.sync_running.load()) {
        logger.debug("MutationProcessor: skipping batch, sync in progress");
        co_return TurnEnd::Done;
    }
    if (auto remaining = api::rate_limit_remaining()) {
        logger.debug("Rate limited \u2014 skipping mutation batch",
                     {{"remaining_secs", std::chrono::duration_cast<std::chrono::seconds>(*remaining).count()}});
        co_return TurnEnd::Done;
    }

    // Held-back jobs do not fill the turn: it reads on until a batch ran or none is left. A job
    // waits while an older job of its node is held back or unsettled, so changes keep their order.
    std::set<NodeKey> waiting;
    // The last job run this turn per node: whether it settled is read only once a newer job of
    // the node comes up, so a turn of distinct nodes reads no row back.
    std::map<NodeKey, std::int32_t> ran_of_node;
    // Found blocked once, a container's jobs are left out of the reads for the rest of the turn.
    std::vector<HeldContainer> held;
    std::vector<std::int32_t> ran_ids;
    std::int32_t after = 0;
    while (ran_ids.size() < p.config.batch_size) {
        std::vector<MutationJob> batch;
        {
            auto conn = mutation_db_connection(p.app);
            if (!conn) {
                logger.debug("MutationProcessor: no DB connection");
                co_return TurnEnd::Done;
            }
            auto loaded = load_processable_mutation_jobs(*conn, after, p.config.batch_size, held);
            if (!loaded) {
                logger.error("Failed to load processable mutation jobs", {{"error", loaded.error().message}});
                co_return TurnEnd::Done;
            }
            batch = std::move(*loaded);
        }
        if (batch.empty()) break;
        for (auto& job : batch) {
            after = job.id;
            if (ran_ids.size() >= p.config.batch_size) break;
            if (auto remaining = api::rate_limit_remaining()) {
                logger.debug("Rate limited \u2014 pausing mutation dispatch for the rest of this batch",
                             {{"remaining_secs", std::chrono::duration_cast<std::chrono::seconds>(*remaining).count()}});
                co_return TurnEnd::Done;
            }
            const HeldContainer container{job.container_type, job.container_id};
            if (std::find(held.begin(), held.end(), container) != held.end()) continue;
            NodeKey key{job.container_type, job.container_id, job.node_id};
            if (auto older = ran_of_node.find(key); older != ran_of_node.end() && !waiting.contains(key)) {
                // Only a settled job lets the node's next job go this turn.
                auto conn = mutation_db_connection(p.app);
                auto row = conn ? db::load_mutation_job_by_id(*conn, older->second)
                                : Result<std::optional<MutationJob>>(tl::unexpected(Error("No DB connection")));
                const bool settled = row && (!*row || (*row)->status_category == "pushed" ||
                                             (*row)->status_category == "failed");
                if (!settled) waiting.insert(key);
            }
            if (waiting.contains(key)) {
                logger.trace("Mutation job waits for an older job of its node", {{"job_id", job.id}});
                continue;
            }
            // A paused or billing-blocked container (or its organisation) sends nothing, as for uploads.
            bool allowed = true;
            if (job.container_type == "share") allowed = state.container_state.is_share_upload_allowed(job.container_id);
            else if (job.container_type == "workspace") allowed = state.container_state.is_workspace_upload_allowed(job.container_id);
            if (!allowed) {
                logger.debug("Skipping mutation \u2014 container state blocked",
                             {{"job_id", job.id}, {"container_type", job.container_type}, {"container_id", job.container_id}});
                held.push_back(container);
                continue;
            }
            const WallTime now = now_of(p);
            auto job_state = parse_mutation_state(job.state_json);
            if (job_state && job_state->is<MutationState::Pending>())
                if (auto left = held_for(job, now, p.config.debounce)) {
                    logger.trace("Mutation job still in debounce period", {{"job_id", job.id}, {"remaining_secs", *left}});
                    waiting.insert(key);
                    continue;
                }
            if (job_state)
                if (const auto* r = std::get_if<MutationState::Retrying>(&job_state->value))
                    if (auto left = held_for(job, now, backoff_for(static_cast<std::uint32_t>(r->retry_count), p.config))) {
                        logger.trace("Mutation job still in backoff", {{"job_id", job.id}, {"remaining_secs", *left}});
                        waiting.insert(key);
                        continue;
                    }
            const std::int32_t id = job.id;
            ran_ids.push_back(id);
            auto run = process_mutation_job(p, std::move(job));
            auto result = co_await std::move(run);
            if (!result) logger.error("Error processing mutation job", {{"job_id", id}, {"error", result.error().message}});
            ran_of_node[std::move(key)] = id;
        }
    }
    co_return ran_ids.size() >= p.config.batch_size && some_left_the_queue(p, ran_ids) ? TurnEnd::FullBatch : TurnEnd::Done;
}

rt::Task<void> mutation_processor_run(std::shared_ptr<MutationProcessor> p, rt::CancellationToken token) {
    logger.info("MutationProcessor starting");
    auto& clock = p->app.state->clock();
    while (!p->app.state->get_db_connection()) {
        logger.debug("MutationProcessor waiting for DB pool...");
        auto pause = clock.sleep_for(p->config.pool_wait, token);
        const bool slept = co_await std::move(pause);
        if (!slept || token.is_cancelled()) {
            logger.info("MutationProcessor stopped before DB pool was ready");
            co_return;
        }
    }
    recover_incomplete_mutation_jobs(*p);
    TurnEnd end = TurnEnd::Done;
    for (;;) {
        // A full batch is followed by the next at once: a bulk change drains at the service's
        // pace, not a batch every few seconds.
        if (end != TurnEnd::FullBatch) {
            auto woken = p->wake->wait(token);
            auto waited = rt::with_timeout(clock, p->config.regular_wait, std::move(woken));
            const std::optional<bool> reason = co_await std::move(waited);
            if (token.is_cancelled()) {
                logger.info("MutationProcessor stopping");
                co_return;
            }
            if (reason) logger.debug("MutationProcessor woken by notify");
            else logger.trace("MutationProcessor poll interval");
        } else if (token.is_cancelled()) {
            logger.info("MutationProcessor stopping");
            co_return;
        }
        auto turn = run_mutation_turn(*p);
        end = co_await std::move(turn);
        if (end == TurnEnd::NoDatabase) {
            auto idle_woken = p->wake->wait(token);
            auto idle = rt::with_timeout(clock, p->config.idle_wait, std::move(idle_woken));
            (void)co_await std::move(idle);
            if (token.is_cancelled()) co_return;
        }
    }
}

}  // namespace quilta::mutations
