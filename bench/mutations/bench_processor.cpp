// The mutation processor draining queued renames against the fake service (in a child process)
// and a real database file, against the same rename calls made in a plain loop on the same
// client in the same run. The processor's waits are out of the way (turns run back to back, no
// debounce): what is measured is what a job costs beyond its request. A turn and a loop of as
// many calls take turns, so a change in the machine's load weighs on both alike. Prints the
// ratio, the requests and connections the service saw, and the peak resident memory above the
// start of a drain of 1,000 and of 10,000 jobs (which should match: a drain holds one batch at a
// time). Then the same drain as the program runs it, with its default waits, in real time.
#include <signal.h>
#include <sys/wait.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/logging_pipeline.hpp"
#include "bench/support/child_service.hpp"
#include "bench/support/memory.hpp"
#include "bench/support/process.hpp"
#include "db/database.hpp"
#include "db/helpers/db_time.hpp"
#include "mutations/processor.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/operations.hpp"
#include "state/app_state.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 10'000;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

fs::path make_folder() {
    if (fs::is_directory("/dev/shm")) {
        std::string tmpl = "/dev/shm/quilta-bench-processor-XXXXXX";
        if (::mkdtemp(tmpl.data())) return tmpl;
    }
    return bench::make_temp_folder("quilta-bench-processor");
}

// The rename requests to `name` the service has seen, and over how many connections.
struct Seen {
    std::size_t requests = 0, connections = 0;
};
Seen seen(const std::string& name) {
    auto request = api::build_json_api_request("bench/requests");
    request.query("name", name);
    auto answer = rt::block_on(api::send_api_request(std::move(request)));
    if (!answer) return {};
    auto body = rt::block_on(answer->response.text());
    Seen out;
    if (body) std::sscanf(body->c_str(), "%zu %zu", &out.requests, &out.connections);
    return out;
}

struct Drain {
    double drain_ms = 0, loop_ms = 0;
    long peak_above_start = 0;
};

// `count` renames to `name` queued (old enough for every gate), then turns until none is left.
// After every turn, as many plain rename calls (to "loop-" and the name) as a turn runs jobs, timed apart, until
// `count` were made: both sides see the same load of the machine.
// `count` renames to `name` queued with the time `queued_at`, in place of any queued before.
void queue_renames(db::DbPool& pool, int count, const std::string& name, const std::string& queued_at) {
    auto c = pool.get();
    (void)c->exec("DELETE FROM mutation_jobs");
    const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(count - 1) +
                            ") INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, "
                            "node_id, payload_json, state_json, status_category, created_at, updated_at) SELECT "
                            "'rename', 'workspace', 'W1', 'file', 'N' || i, '{\"Rename\":{\"old_name\":\"x\",\"new_name\":\"" +
                            name + "\"}}', '\"Pending\"', 'active', '" + queued_at + "', '" + queued_at + "' FROM n";
    if (auto ok = c->exec(sql); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().message.c_str());
        std::exit(1);
    }
}

// Whether any is left, not how many: counting would walk the queue every time.
bool any_due(db::DbPool& pool) {
    auto c = pool.get();
    SQLite::Statement q(c->db(), "SELECT EXISTS (SELECT 1 FROM mutation_jobs WHERE status_category IN ('active', 'retrying'))");
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
}

Drain drain(mutations::MutationProcessor& p, db::DbPool& pool, int count, const std::string& name) {
    queue_renames(pool, count, name, "2020-01-01T00:00:00+00:00");
    Drain out;
    int calls = 0;
    auto loop = [&](int n) {
        const auto start = Clock::now();
        for (; n > 0 && calls < count; --n, ++calls)
            (void)rt::block_on(storage::rename("tok", storage::ContainerRef::workspace("W1"), "N" + std::to_string(calls), "loop-" + name));
        out.loop_ms += ms_since(start);
    };
    bench::reset_peak_rss();
    const long start_rss = bench::current_rss_kib();
    for (;;) {
        const auto start = Clock::now();
        (void)rt::block_on(mutations::run_mutation_turn(p));
        const bool done = !any_due(pool);
        out.drain_ms += ms_since(start);
        if (done) break;
        loop(static_cast<int>(p.config.batch_size));
    }
    loop(count);
    out.peak_above_start = bench::peak_rss_kib() - start_rss;
    return out;
}

// The program's own loop with its default configuration (debounce, waits, batch size): `count`
// renames queued at once, as a bulk rename queues them, in real time until none is left; then the
// same renames in a plain loop.
Drain drain_default(const std::shared_ptr<state::AppState>& state, db::DbPool& pool, int count, const std::string& name) {
    queue_renames(pool, count, name, db::rfc3339(std::chrono::system_clock::now()));
    auto p = std::make_shared<mutations::MutationProcessor>();
    p->app.state = state;
    p->connectivity = state->connectivity;
    rt::CancellationToken stop;
    Drain out;
    const auto start = Clock::now();
    rt::spawn_detached(rt::Runtime::global().executor(), mutations::mutation_processor_run(p, stop.child()), "bench_drain");
    p->wake->notify();
    while (any_due(pool)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out.drain_ms = ms_since(start);
    stop.cancel();
    (void)rt::wait_for_detached_tasks(std::chrono::seconds(30));
    const auto loop_start = Clock::now();
    for (int i = 0; i < count; ++i)
        (void)rt::block_on(storage::rename("tok", storage::ContainerRef::workspace("W1"), "N" + std::to_string(i), "loop-" + name));
    out.loop_ms = ms_since(loop_start);
    return out;
}

}  // namespace

int main() {
    int port = 0;
    const pid_t child = bench::start_child_service({}, [](fake::FakeService& s) {
        auto storage = fake::install_storage_handlers(s);
        {
            std::lock_guard lock(storage->mutex);
            for (int i = 0; i < kNodes; ++i)
                storage->add_file("workspace", "W1", "root", "N" + std::to_string(i), "x", 1, "h");
        }
        s.route("GET", "bench/requests", [&s](const fake::FakeRequest& r, fake::FakeAccount&) {
            const std::string name = r.query_value("name").value_or("");
            std::size_t requests = 0;
            std::set<int> ports;
            for (const auto& seen : s.requests()) {
                const auto form = seen.form();
                if (auto it = form.find("name"); it == form.end() || it->second != name) continue;
                ++requests;
                ports.insert(seen.remote_port);
            }
            return fake::FakeResponse(200, {}, std::to_string(requests) + " " + std::to_string(ports.size()), "text/plain");
        });
    }, port);
    quilta::log::detail::set_outputs({});

    api::ApiConfig config;
    config.api_base_url = config.web_base_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    api::install_api_context(std::make_shared<api::ApiContext>(config, rt::Clock::system()));

    const fs::path dir = make_folder();
    auto opened = db::init_database(dir / "sync_v1.db");
    if (!opened) return 1;
    std::optional<db::DbPool> pool(std::move(*opened));
    auto state = std::make_shared<state::AppState>();
    state->set_db_pool(*pool);
    state->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", {}, "u", "u@example.com", "r"});
    mutations::MutationProcessor p;
    p.app.state = state;
    p.connectivity = state->connectivity;
    p.config.debounce = std::chrono::seconds(0);

    // Untimed: what the first turns and calls set up once stays out of the figures below.
    (void)drain(p, *pool, 100, "r0");
    const Drain small = drain(p, *pool, 1'000, "r1");
    const Drain large = drain(p, *pool, kNodes, "r2");
    const Seen processor = seen("r2"), loop = seen("loop-r2");
    const Drain real = drain_default(state, *pool, kNodes, "d2");
    const Seen real_processor = seen("d2");

    std::printf("files in %s\n", dir.c_str());
    std::printf("%d queued renames drained (turns back to back, no debounce) against the same calls in a loop,\n"
                "a turn and a loop of as many calls taking turns:\n", kNodes);
    std::printf("  %-44s %9.1f ms  (%zu requests over %zu connections)\n", "plain loop of rename calls", large.loop_ms,
                loop.requests, loop.connections);
    std::printf("  %-44s %9.1f ms  (%zu requests over %zu connections)\n", "mutation processor drain", large.drain_ms,
                processor.requests, processor.connections);
    std::printf("  ratio drain / loop: %.2f (aim: within 1.5)\n", large.drain_ms / large.loop_ms);
    std::printf("  peak resident memory above the start: %ld KiB for 1,000 jobs, %ld KiB for 10,000 (aim: equal, +-2 MiB)\n",
                small.peak_above_start, large.peak_above_start);
    std::printf("%d renames queued at once, drained in real time by the processor's loop with its default configuration\n"
                "(debounce %lld s, regular wait %lld s, batches of %zu), against the same calls in a plain loop:\n",
                kNodes, static_cast<long long>(mutations::ProcessorConfig{}.debounce.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(mutations::ProcessorConfig{}.regular_wait).count()),
                mutations::ProcessorConfig{}.batch_size);
    std::printf("  %-44s %9.1f ms\n", "plain loop of rename calls", real.loop_ms);
    std::printf("  %-44s %9.1f ms  (%zu requests; aim: under 60 s)\n", "default-configuration drain", real.drain_ms,
                real_processor.requests);
    std::printf("  ratio drain / loop: %.2f\n", real.drain_ms / real.loop_ms);

    pool.reset();
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return processor.requests == static_cast<std::size_t>(kNodes) && real_processor.requests == static_cast<std::size_t>(kNodes) ? 0 : 1;
}
