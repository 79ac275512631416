// A processor run that the kernel ends at one point of a job's life: it runs one turn over the
// database with the API pointed at the fake service, and raises SIGKILL when the job reaches the
// named point ("claimed", "answered" or "between"). Exits 3 when the point was never reached.
#include <csignal>
#include <iostream>
#include <string>

#include "db/database.hpp"
#include "mutations/processor.hpp"
#include "quilta/api/context.hpp"
#include "state/app_state.hpp"

int main(int argc, char** argv) {
    using namespace quilta;
    if (argc != 4) {
        std::cerr << "usage: mutation_crash_child DB BASE_URL POINT\n";
        return 2;
    }
    const std::string point = argv[3];
    api::ApiConfig config;
    config.api_base_url = argv[2];
    config.web_base_url = argv[2];
    api::install_api_context(std::make_shared<api::ApiContext>(config, rt::Clock::system()));
    auto pool = db::init_database(argv[1], db::PoolConfig{});
    if (!pool) {
        std::cerr << pool.error().message << "\n";
        return 2;
    }
    auto state = std::make_shared<state::AppState>();
    state->set_db_pool(*pool);
    state->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", {}, "user-1", "u@example.com", "r"});
    mutations::MutationProcessor processor;
    processor.app.state = state;
    processor.connectivity = state->connectivity;
    processor.config.at = [&](std::string_view at, const mutations::MutationJob&) {
        if (at == point) std::raise(SIGKILL);
    };
    (void)rt::block_on(mutations::run_mutation_turn(processor));
    return 3;
}
