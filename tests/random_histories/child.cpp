// The engine's queue and pipeline as a process of their own, over a history's home (the
// database, the staged copies under the same XDG folders) and the service at an address: it
// turns the queue and dispatches uploads until its parent kills it with SIGKILL.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/logging_pipeline.hpp"
#include "db/database.hpp"
#include "mutations/processor.hpp"
#include "quilta/api/context.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "upload/processor.hpp"
#include "upload/recovery.hpp"
#include "upload/scheduler.hpp"

namespace {

// The real clock, with its wall time where the parent's test clock had it: the rows the parent
// wrote then read as just written.
class ShiftedClock : public quilta::rt::Clock {
public:
    explicit ShiftedClock(Wall::duration shift) : shift_(shift) {}
    Mono now() const override { return real_->now(); }
    Wall wall_now() const override { return real_->wall_now() + shift_; }
    quilta::rt::Task<bool> sleep_until(Mono deadline, quilta::rt::CancellationToken token) override {
        return real_->sleep_until(deadline, std::move(token));
    }

private:
    std::shared_ptr<quilta::rt::Clock> real_ = quilta::rt::Clock::system();
    Wall::duration shift_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace quilta;
    if (argc != 4) {
        std::cerr << "usage: random_histories_child DB API_URL WALL_MICROS\n";
        return 2;
    }
    const auto parent_wall = std::chrono::system_clock::time_point(std::chrono::microseconds(std::strtoll(argv[3], nullptr, 10)));
    auto clock = std::make_shared<ShiftedClock>(parent_wall - std::chrono::system_clock::now());
    // It ends with its parent, whatever ends that, and never outlives a history for long.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    log::detail::filter_slot()->replace(log::detail::Filter::parse("off"));
    auto pool = db::init_database(argv[1]);
    if (!pool) {
        std::cerr << pool.error().message << "\n";
        return 1;
    }
    api::ApiConfig config;
    config.api_base_url = argv[2];
    config.web_base_url = argv[2];
    api::install_api_context(std::make_shared<api::ApiContext>(config, clock));
    auto state = std::make_shared<state::AppState>(clock, 2);
    state->set_db_pool(*pool);
    state->replace_auth_session_if_unchanged(
        std::nullopt, state::AuthSession{"tok", clock->wall_now() + std::chrono::hours(24 * 365), "user-1", "user@example.com", "r"});
    mutations::MutationProcessor mutator;
    mutator.app.state = state;
    mutator.connectivity = state->connectivity;
    mutator.config.debounce = std::chrono::seconds(0);
    mutator.config.backoff_base = std::chrono::seconds(0);
    mutations::recover_incomplete_mutation_jobs(mutator);
    auto uploader = upload::make_upload_processor({state, {}, {}});
    rt::block_on(upload::recover_upload_jobs(uploader));
    rt::CancellationToken token;
    while (std::chrono::steady_clock::now() < deadline) {
        (void)rt::block_on(mutations::run_mutation_turn(mutator));
        if (uploader.claims->size() == 0) rt::block_on(upload::dispatch_upload_batch(uploader, token));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}
