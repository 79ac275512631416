// One full sync cycle with a Trigger over 24 workspaces of 2,000 nodes each (20 folders of 99
// files), from the fake service into a fresh database, against the same 24 node syncs run one
// after another into another fresh database, in the same run. The cycle runs at most six node
// syncs at once, which pays where listings wait on the network: measured with the fake answering
// at once and with 30 ms before each listing's answer. Prints both times and the speed-up.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "bench/support/child_service.hpp"
#include "bench/support/process.hpp"
#include "db/database.hpp"
#include "quilta/api/context.hpp"
#include "state/app_state.hpp"
#include "sync/mod.hpp"
#include "sync/tree_services.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using Clock = std::chrono::steady_clock;

// A workspace holds 20 folders plus 20 * 99 files, so 2,000 rows, and all 24 together make 48,000.
// The row check in measure() is computed from these same constants.
constexpr int kWorkspaces = 24, kFolders = 20, kFilesPerFolder = 99;

// Used for both the database seed and the fake service, so the two sides agree on the ids, which
// run from W00 to W23.
std::string workspace_id(int w) { return fmt::format("W{:02}", w); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Opens a database at `path` with a session, one org and the workspace rows, but inserts no folder
// or file, so each timed run has the whole tree to store. A failed open or seed ends the process.
std::shared_ptr<state::AppState> fresh_app(const fs::path& path) {
    auto pool = db::init_database(path);
    if (!pool) {
        std::fprintf(stderr, "database: %s\n", pool.error().message.c_str());
        std::exit(1);
    }
    auto app = std::make_shared<state::AppState>();
    app->set_db_pool(std::move(*pool));
    state::AuthSession session{"tok", std::chrono::system_clock::now() + std::chrono::hours(1), "u", "u@example.com", "r"};
    // The state was created just above, so the session expected to be in place is none.
    app->replace_auth_session_if_unchanged(std::nullopt, session);
    auto conn = app->get_db_connection();
    std::string seed = "INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1);";
    for (int w = 0; w < kWorkspaces; ++w)
        seed += fmt::format("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
                            "intelligence, user_status, org_domain) VALUES ('{0}', 'r', 'f{0}', 'Space {0}', 'p', 'p', 0, "
                            "'joined', 'acme.example');",
                            workspace_id(w));
    if (auto ok = conn->exec(seed); !ok) {
        std::fprintf(stderr, "seed: %s\n", ok.error().message.c_str());
        std::exit(1);
    }
    return app;
}

// Counts over all workspaces at once. A SELECT of two scalar subqueries yields exactly one row,
// even when both tables are empty, so the single step needs no check.
std::size_t stored_nodes(state::AppState& app) {
    auto conn = app.get_db_connection();
    SQLite::Statement q(conn->db(), "SELECT (SELECT COUNT(*) FROM workspace_files) + (SELECT COUNT(*) FROM workspace_folders)");
    q.executeStep();
    return static_cast<std::size_t>(q.getColumn(0).getInt64());
}

// The fake holding the 24 workspaces; every listing answers after `latency`.
pid_t start_service(std::chrono::milliseconds latency, int& port) {
    fake::ServiceOptions so;
    so.keep_alive_secs = 5;
    return bench::start_child_service(so, [&](fake::FakeService& service) {
        auto storage = fake::install_storage_handlers(service);
        auto account = fake::install_account_handlers(service);
        nlohmann::json list = nlohmann::json::array();
        // Held until the setup callback returns, so the whole tree is filled in under one lock.
        std::lock_guard lock(storage->mutex);
        for (int w = 0; w < kWorkspaces; ++w) {
            const auto id = workspace_id(w);
            list.push_back({{"id", id}, {"folder_name", "f" + id}, {"name", "Space " + id}, {"perm_join", "member"},
                            {"perm_member_manage", "admin"}, {"intelligence", false}, {"user_status", "joined"},
                            {"org_domain", "acme.example"}});
            // The folders whose listings may be delayed: the root and its 20 folders, 21 per
            // workspace. At 30 ms each that is 630 ms of waiting per workspace if they are fetched
            // one by one, or about 15 s over 24 workspaces.
            std::vector<std::string> listed{"root"};
            for (int d = 0; d < kFolders; ++d) {
                // The workspace id is part of each folder and file id, as in W03d5 and W03d5f7,
                // which keeps them distinct across workspaces. File names such as doc-7.txt do
                // repeat from folder to folder.
                const auto folder = fmt::format("{}d{}", id, d);
                listed.push_back(folder);
                storage->add_folder("workspace", id, "root", folder, fmt::format("Folder {}", d));
                for (int f = 0; f < kFilesPerFolder; ++f)
                    storage->add_file("workspace", id, folder, fmt::format("{}f{}", folder, f), fmt::format("doc-{}.txt", f), 7, "h");
            }
            // By now the workspace is in `list` and its tree is stored, so skipping here leaves
            // out only the delay.
            if (latency.count() == 0) continue;
            for (const auto& folder : listed) {
                fake::Script slow;
                // One service answers both the sequential run and the cycle, so the delay has to
                // outlast the first listing of a folder.
                slow.times = -1;
                slow.delay = latency;
                service.script(fmt::format("v1.0/workspace/{}/storage/{}/list", id, folder), slow);
            }
        }
        std::lock_guard account_lock(account->mutex);
        account->workspaces = list;
    }, port);
}

struct Timing {
    double sequential = 0, cycle = 0;
    bool same_rows = false;
};

// Runs both syncs against the service on `port`, each into its own database. `tag` keeps the file
// names apart between latencies, as in 0-cycle.db and 30-cycle.db, so no run starts on rows stored
// by an earlier one.
Timing measure(const fs::path& dir, int port, const std::string& tag) {
    api::ApiConfig config;
    config.api_base_url = fmt::format("http://127.0.0.1:{}/", port);
    config.web_base_url = config.api_base_url;
    api::install_api_context(std::make_shared<api::ApiContext>(config));
    Timing t;

    // The reference: the same node syncs, one after another.
    auto one_by_one = fresh_app(dir / (tag + "-sequential.db"));
    // Started after fresh_app() returns, so creating and seeding the database is not timed.
    const auto sequential_start = Clock::now();
    {
        auto conn = one_by_one->get_db_connection();
        // block_on finishes one workspace before the next begins, which is what makes this the
        // reference without overlap.
        for (int w = 0; w < kWorkspaces; ++w) rt::block_on(sync::sync_workspace_nodes(*one_by_one, *conn, workspace_id(w)));
    }
    t.sequential = seconds_since(sequential_start);

    auto cycled = fresh_app(dir / (tag + "-cycle.db"));
    auto services = sync::make_sync_services();
    sync::install_tree_sync_services(*services);
    cycled->cadence.request_full_walk("benchmark");
    // The database, the services and the full walk request are all prepared before the clock
    // starts.
    const auto cycle_start = Clock::now();
    rt::block_on(sync::sync_task(sync::SyncApp{cycled, services, rt::Runtime::global().executor()}));
    t.cycle = seconds_since(cycle_start);
    // Comparing the two databases alone would accept two equally incomplete ones, so the cycle's
    // count must also be 24 * 20 * 100 = 48,000. The + 1 counts the folder itself beside its 99
    // files.
    t.same_rows = stored_nodes(*cycled) == stored_nodes(*one_by_one) &&
                  stored_nodes(*cycled) == static_cast<std::size_t>(kWorkspaces * kFolders * (kFilesPerFolder + 1));
    api::install_api_context(nullptr);
    return t;
}

}  // namespace

int main() {
    const fs::path dir = bench::make_temp_folder("quilta-bench-cycle");
    bool ok = true;
    // Each latency gets its own service process, which is stopped and waited for before the next
    // one starts, so the two never compete for the machine.
    for (const auto latency : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
        int port = 0;
        const pid_t child = start_service(latency, port);
        const auto t = measure(dir, port, std::to_string(latency.count()));
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        std::printf("listing latency %lld ms: one after another %.2f s, cycle with a Trigger %.2f s, speed-up %.2fx "
                    "(aim >= 3x)%s\n",
                    static_cast<long long>(latency.count()), t.sequential, t.cycle, t.sequential / t.cycle,
                    t.same_rows ? "" : " ROWS DIFFER");
        // Only differing or missing rows make the exit code 1. A speed-up below the aim is printed
        // but does not fail the run.
        ok = ok && t.same_rows;
    }
    // With an error_code, a failed removal does not throw, so the result of the measurement still
    // decides the exit code.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
