// The start-up recovery: what a previous run left Executing becomes a counted retry, and jobs a
// connectivity pause left behind are taken up again.
#include "mutations/processor_shared.hpp"

namespace quilta::mutations {

using namespace processing;

namespace {
constexpr const log::Logger& logger = processor_logger;
}

namespace {

constexpr std::string_view kInterrupted = "Interrupted before the outcome was recorded";

}  // namespace

void recover_incomplete_mutation_jobs(MutationProcessor& p) {
    logger.info("MutationProcessor: recovering incomplete jobs from previous run");
    std::vector<MutationJob> jobs;
    {
        auto conn = mutation_db_connection(p.app);
        if (!conn) {
            logger.warn("No DB connection for mutation startup recovery");
            return;
        }
        // Jobs a connectivity pause left behind load again; their states stay as they are.
        if (auto back = move_mutation_jobs_category(*conn, "paused", "active", now_of(p)); !back)
            logger.error("Failed to take paused mutation jobs up on recovery", {{"error", back.error().message}});
        auto loaded = load_incomplete_mutation_jobs(*conn, "active", "retrying", "paused", "pushed");
        if (!loaded) {
            logger.error("Failed to load incomplete mutation jobs for recovery", {{"error", loaded.error().message}});
            return;
        }
        jobs = std::move(*loaded);
    }
    for (const auto& job : jobs) {
        auto state = parse_mutation_state(job.state_json);
        if (!state) {
            logger.error("Failed to parse mutation state on recovery", {{"job_id", job.id}, {"error", state.error().message}});
            continue;
        }
        if (state->is<MutationState::Executing>()) {
            // Its outcome was never recorded: the service may have made the change. Sent again as a
            // counted retry, so a job that kills the program does not rerun at every start.
            logger.info("Requeueing interrupted mutation job on recovery",
                        {{"job_id", job.id}, {"state", mutation_state_log_form(*state)}});
            const std::int32_t n = job.retry_count + 1;
            if (n >= job.max_retries) {
                fail_mutation_job(p, job, "Max retries exceeded: " + std::string(kInterrupted));
                continue;
            }
            auto conn = mutation_db_connection(p.app);
            if (!conn) continue;
            const WallTime now = now_of(p);
            (void)write_counted_retry(*conn, job, MutationState{MutationState::Retrying{std::string(kInterrupted), n}}, now);
        } else if (state->is<MutationState::Paused>()) {
            logger.debug("Paused mutation job taken up on recovery", {{"job_id", job.id}});
        } else if (state->is<MutationState::Retrying>()) {
            logger.debug("Retrying mutation job kept as-is on recovery", {{"job_id", job.id}});
        } else if (state->is<MutationState::Pushed>()) {
            logger.debug("Pushed mutation job kept as-is on recovery", {{"job_id", job.id}});
        } else {
            logger.debug("No special recovery needed for mutation job",
                         {{"job_id", job.id}, {"state", mutation_state_log_form(*state)}});
        }
    }
}

}  // namespace quilta::mutations
