// A process that runs only the upload processor over a database file and the service at a given
// address, as the program would, and exits once no upload job is left. The test kills it midway
// and starts it again.
#include <cstdlib>
#include <iostream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/database.hpp"
#include "db/helpers/upload_job.hpp"
#include "quilta/api/context.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "upload/scheduler.hpp"

using namespace quilta;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: crash_child DB API_URL CONCURRENCY\n";
        return 2;
    }
    auto pool = db::init_database(argv[1]);
    if (!pool) {
        std::cerr << pool.error().message << "\n";
        return 1;
    }
    api::ApiConfig config;
    config.api_base_url = argv[2];
    config.web_base_url = argv[2];
    api::install_api_context(std::make_shared<api::ApiContext>(config));
    auto app = std::make_shared<state::AppState>(rt::Clock::system(), static_cast<std::uint32_t>(std::atoi(argv[3])));
    app->set_db_pool(*pool);
    app->replace_auth_session_if_unchanged(
        std::nullopt, state::AuthSession{"tok", std::chrono::system_clock::now() + std::chrono::hours(24), "u", "e", "r"});
    auto processor = upload::make_upload_processor({app, {}});
    rt::CancellationToken stop;
    rt::spawn_detached(rt::Runtime::global().executor(), processor.run(stop), "upload processor");
    // Done when the job table is empty; the processor wakes itself on every change.
    for (;;) {
        rt::block_on([](std::shared_ptr<state::AppState> a) -> rt::Task<void> {
            auto nap = a->clock().sleep_for(std::chrono::milliseconds(100));
            co_await std::move(nap);
        }(app));
        auto conn = app->get_db_connection();
        if (!conn) continue;
        SQLite::Statement q(conn->db(), "SELECT COUNT(*) FROM upload_jobs");
        if (q.executeStep() && q.getColumn(0).getInt64() == 0) break;
    }
    stop.cancel();
    (void)rt::wait_for_detached_tasks(std::chrono::seconds(15));
    return 0;
}
