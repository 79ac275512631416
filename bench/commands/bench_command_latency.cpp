// Command latency under load: how long a trivial command (get_fast_path_health) waits for its
// answer from the program's dispatcher on the program's runtime, probed every 10 ms, first with
// nothing else running (the reference), then while the sync-activity view of an account whose
// first sync recorded 100,000 new files this week (five workspaces, a fifth of the files still
// listed) is reloaded every second, as the page's timer and events reload it. Prints the slowest
// answer of each phase and their ratio (aim: the loaded one under 100 ms), and what the reloads
// cost: their count, their slowest answer and the size of one.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "bench/support/bench_database.hpp"
#include "commands/org_sync_activity.hpp"
#include "commands/sync.hpp"
#include "db/helpers/db_time.hpp"
#include "db/transaction.hpp"
#include "history/records.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace {

using namespace quilta;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100'000;
constexpr int kWorkspaces = 5;
constexpr auto kPhase = 10s;
constexpr auto kProbeEvery = 10ms;
constexpr auto kReloadEvery = 1s;
constexpr std::uint32_t kPage = 200;  // what the page asks for at first

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Account {
    bench::BenchDatabase database{"command-latency"};
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
    Account() {
        auto conn = database.pool->get();
        if (!conn) std::abort();
        auto filled = db::run_immediate_transaction(*conn, [&](db::DbConnection& c) -> VoidResult {
            if (auto ok = bench::insert_org_with_workspaces(c, kWorkspaces); !ok) return ok;
            auto file = c.prepare(bench::kInsertWorkspaceFile);
            const auto now = db::wall_now();
            for (int n = 0; n < kFiles; ++n) {
                const auto id = "f" + std::to_string(n);
                const auto ws = "w" + std::to_string(n % kWorkspaces);
                const auto name = "file " + std::to_string(n) + ".txt";
                if (n % 5 == 0) {
                    file->bind(1, id);
                    file->bind(2, ws);
                    file->bind(3, name);
                    file->bind(4, ws);
                    file->exec();
                    file->reset();
                }
                history::record_file_history(c, {id, "s" + id, ws, std::nullopt, std::nullopt, false}, history::Origin::Remote,
                                             history::CreatedData{history::CreatedReason::RemoteAdd, name, ws, "h", std::nullopt,
                                                                  std::nullopt},
                                             now - std::chrono::seconds(kFiles - n));
            }
            return {};
        });
        if (!filled) std::abort();
        conn->release();
        app->set_db_pool(*database.pool);
        app->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"t", db::wall_now() + 1h, "u", "e", "r"});
    }
    ~Account() { app->clear_db_pool(); }
};

struct NoShell : ipc::AppHandle {
    void exit(int) override {}
    void emit(std::string_view, const ipc::Json&) override {}
};

// Counts the answers still owed and wakes whoever waits for one.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    int owed = 0;
    double slowest_ms = 0;
    std::size_t bytes = 0;
};

struct Channel : ipc::ReplyChannel {
    std::shared_ptr<Answers> answers;
    Clock::time_point sent = Clock::now();
    explicit Channel(std::shared_ptr<Answers> a) : answers(std::move(a)) {}
    void resolve(std::string json) override { done(json); }
    void reject(std::string json) override { done(json); }
    void done(const std::string& json) {
        const double took = ms(Clock::now() - sent);
        std::lock_guard lock(answers->mu);
        --answers->owed;
        answers->slowest_ms = std::max(answers->slowest_ms, took);
        answers->bytes = json.size();
        answers->cv.notify_all();
    }
};

void send(ipc::Dispatcher& dispatcher, const std::shared_ptr<Answers>& answers, const std::string& command, ipc::Json args) {
    {
        std::lock_guard lock(answers->mu);
        ++answers->owed;
    }
    ipc::IpcCall call{command, std::move(args), ipc::Reply(std::make_shared<Channel>(answers), command)};
    if (!dispatcher.dispatch(call)) std::abort();
}

void wait_all(Answers& a) {
    std::unique_lock lock(a.mu);
    a.cv.wait(lock, [&] { return a.owed == 0; });
}

// The slowest answer of the probe over one phase; `reload`, when set, runs once a second beside it.
double probe_phase(ipc::Dispatcher& dispatcher, const std::function<void()>& reload) {
    auto probe = std::make_shared<Answers>();
    const auto end = Clock::now() + kPhase;
    auto next_reload = Clock::now();
    while (Clock::now() < end) {
        if (reload && Clock::now() >= next_reload) {
            reload();
            next_reload += kReloadEvery;
        }
        const auto tick = Clock::now() + kProbeEvery;
        send(dispatcher, probe, "get_fast_path_health", ipc::Json::object());
        wait_all(*probe);
        std::this_thread::sleep_until(tick);
    }
    return probe->slowest_ms;
}

}  // namespace

int main() {
    Account account;
    ipc::ManagedState managed;
    managed.manage(account.app);
    NoShell shell;
    auto executor = rt::Runtime::global().executor();
    ipc::Dispatcher dispatcher(managed, shell, [executor](ipc::Task<void> task, std::string name) {
        rt::spawn_detached(executor, std::move(task), std::move(name));
    });
    commands::register_sync_commands(dispatcher);
    commands::register_org_sync_activity_commands(dispatcher);

    const double idle = probe_phase(dispatcher, nullptr);
    auto loads = std::make_shared<Answers>();
    int reloads = 0;
    const double loaded = probe_phase(dispatcher, [&] {
        ++reloads;
        send(dispatcher, loads, "get_org_sync_activity", {{"orgId", "o1"}, {"tab", "recent"}, {"limit", kPage}});
    });
    const auto drain = Clock::now();
    wait_all(*loads);
    std::printf("command latency under load: %d files' first sync in the week, the sync-activity view reloaded every %lld ms\n",
                kFiles, static_cast<long long>(std::chrono::milliseconds(kReloadEvery).count()));
    std::printf("  slowest get_fast_path_health, nothing else running (reference): %.1f ms\n", idle);
    std::printf("  slowest get_fast_path_health, view reloading:                   %.1f ms (aim: under 100 ms)\n", loaded);
    std::printf("  ratio loaded / reference: %.1fx\n", idle > 0 ? loaded / idle : 0.0);
    std::printf("  reloads: %d, slowest answered in %.1f ms, %zu bytes each, the last one answered %.1f ms after the phase\n",
                reloads, loads->slowest_ms, loads->bytes, ms(Clock::now() - drain));
    return 0;
}
