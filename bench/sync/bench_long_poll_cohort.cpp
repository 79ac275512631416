// The long-poll cohort of 1,000 joined workspaces held at the fake service (in a forked child with
// 1,100 threads), in the same run as its references:
// - memory: the client's peak resident set above idle while the 1,000 polls are held, beside
//   `curl --parallel` holding the same requests (aim under 50 MB);
// - connections (HTTP/1.1): the most open at once and how many were opened over 10 rounds of
//   answered and resent polls, against one per poll in flight (aim 1.0x, none new per round);
// - latency: from a change at the service to its folder mark (CLOCK_MONOTONIC on both sides),
//   p50 and p99, against a cohort of one open poll (aim <= 2x).
// HTTP/2 through a local TLS front is measured only where that front can be run and trusted.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/child_service.hpp"
#include "bench/support/memory.hpp"
#include "bench/support/process.hpp"
#include "db/database.hpp"
#include "quilta/api/context.hpp"
#include "state/app_state.hpp"
#include "state/dirty_marks.hpp"
#include "sync/long_poll/long_poll.hpp"
#include "tests/support/fake_service/change_feed.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;

constexpr int kWorkspaces = 1000, kRounds = 10, kReferenceRounds = 100;
constexpr unsigned kServiceThreads = 1100;
// Changes of one round come this far apart, so each is answered on its own.
constexpr int kChangeSpacingUs = 2000;
constexpr const char* kPollPrefix = "v1.0/activity/poll/";

std::string workspace_id(int w) { return fmt::format("W{:04}", w); }
std::string folder_id(int w) { return workspace_id(w) + "d"; }
std::string file_id(int w) { return workspace_id(w) + "f"; }

std::int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_long_poll_cohort: %s\n", what.c_str());
    std::exit(1);
}

// What the parent asks the child over a pipe; each answer is a run of int64s.
enum class Op : int { Change = 1, Held = 2, Connections = 3 };
struct Command {
    Op op;
    int first = 0, count = 0;
};

struct Child {
    pid_t pid = -1;
    int port = 0;
    int to_child = -1, from_child = -1;

    std::vector<std::int64_t> ask(Command c, std::size_t answers) const {
        if (::write(to_child, &c, sizeof(c)) != sizeof(c)) fail("command pipe");
        std::vector<std::int64_t> out(answers);
        auto* p = reinterpret_cast<char*>(out.data());
        std::size_t left = answers * sizeof(std::int64_t);
        while (left > 0) {
            const auto n = ::read(from_child, p, left);
            if (n <= 0) fail("answer pipe");
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return out;
    }
};

// In the child: serves commands until the parent goes.
void serve_commands(fake::FakeService& service, std::shared_ptr<fake::ChangeFeed> feed, int in, int out) {
    auto reply = [out](const std::vector<std::int64_t>& v) {
        const auto bytes = v.size() * sizeof(std::int64_t);
        if (::write(out, v.data(), bytes) != static_cast<ssize_t>(bytes)) std::_Exit(1);
    };
    Command c{};
    while (::read(in, &c, sizeof(c)) == sizeof(c)) {
        if (c.op == Op::Change) {
            std::vector<std::int64_t> at;
            for (int w = c.first; w < c.first + c.count; ++w) {
                if (w > c.first) std::this_thread::sleep_for(std::chrono::microseconds(kChangeSpacingUs));
                at.push_back(mono_ns());
                feed->storage_change("workspace", workspace_id(w), file_id(w), folder_id(w), "file_renamed");
            }
            reply(at);
            continue;
        }
        // Held: the polls that sent a time; Connections: the client ports of the polls logged from
        // index `first` on, and the log's length.
        std::int64_t held = 0;
        std::set<int> ports;
        const auto log = service.requests();
        for (std::size_t i = 0; i < log.size(); ++i) {
            const auto& r = log[i];
            if (r.path.rfind(kPollPrefix, 0) != 0) continue;
            if (r.query_value("lastactivity")) ++held;
            if (i >= static_cast<std::size_t>(c.first)) ports.insert(r.remote_port);
        }
        if (c.op == Op::Held) reply({held});
        else reply({static_cast<std::int64_t>(ports.size()), static_cast<std::int64_t>(log.size())});
    }
    std::_Exit(0);
}

Child start_child() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) fail("pipe");
    fake::ServiceOptions so;
    so.threads = kServiceThreads;
    so.keep_alive_secs = 120;  // past the cooldown between a poll's answer and its next request
    Child child;
    child.pid = bench::start_child_service(so, [&](fake::FakeService& service) {
        ::close(down[1]);
        ::close(up[0]);
        auto storage = fake::install_storage_handlers(service);
        auto account = fake::install_account_handlers(service);
        auto feed = fake::install_change_feed(service, storage, account);
        feed->record = fake::ChangeFeed::Record::ActivityOnly;
        // A first activity each, so the first answer carries a time the next poll is held on.
        for (int w = 0; w < kWorkspaces; ++w)
            feed->storage_change("workspace", workspace_id(w), folder_id(w), "root", "folder_created");
        std::thread([&service, feed, in = down[0], out = up[1]] { serve_commands(service, feed, in, out); }).detach();
    }, child.port);
    ::close(down[0]);
    ::close(up[1]);
    child.to_child = down[1];
    child.from_child = up[0];
    return child;
}

std::shared_ptr<state::AppState> fresh_app(const fs::path& path, int workspaces) {
    auto pool = db::init_database(path);
    if (!pool) fail("database: " + pool.error().message);
    auto app = std::make_shared<state::AppState>();
    app->set_db_pool(std::move(*pool));
    state::AuthSession session{"tok", std::chrono::system_clock::now() + std::chrono::hours(1), "u", "u@example.com", "r"};
    app->replace_auth_session_if_unchanged(std::nullopt, session);
    auto conn = app->get_db_connection();
    std::string seed = "BEGIN; INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1);";
    for (int w = 0; w < workspaces; ++w)
        seed += fmt::format(
            "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, intelligence, "
            "user_status, org_domain) VALUES ('{0}', 'r', 'f{0}', 'Space {0}', 'p', 'p', 0, 'joined', 'acme.example');"
            "INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, modified, "
            "restricted, dmca, locked) VALUES ('{1}', '{0}', 'r', 'Folder', '{0}', 'v1', 'c', 'm', 0, 0, 0);"
            "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, hash, "
            "hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES ('{2}', '{0}', 'r', 'doc.txt', '{1}', 'v1', "
            "'c', 'm', 7, 'h', 'sha256', 'text/plain', 'document', 0, 0, 0);",
            workspace_id(w), folder_id(w), file_id(w));
    seed += "COMMIT;";
    if (auto ok = conn->exec(seed); !ok) fail("seed: " + ok.error().message);
    return app;
}

// Client sockets connected to the service's port, as the kernel lists them.
std::size_t established_to(int port) {
    std::ifstream tcp("/proc/self/net/tcp");
    std::string line;
    std::getline(tcp, line);
    std::size_t n = 0;
    const std::string want = fmt::format(":{:04X}", port);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, st;
        in >> slot >> local >> remote >> st;
        if (st == "01" && remote.size() >= 5 && remote.compare(remote.size() - 5, 5, want) == 0) ++n;
    }
    return n;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct CohortRun {
    std::vector<double> latency_ms;
    std::size_t peak_connections = 0;
    std::int64_t opened = 0, polls = 0, most_new_in_a_round = 0;
    long idle_kib = 0, held_kib = 0, peak_kib = 0;  // held: all polls in, none answered yet
    bool ok = true;
};

// Starts the cohort of `app` (its workspaces 0..n-1), runs `rounds` rounds of one change per
// workspace and stops it.
CohortRun run_cohort(const Child& child, const fs::path& db, int n, int rounds) {
    CohortRun run;
    auto app = fresh_app(db, n);
    // A short cooldown, the same for both cohorts, so the one open poll gives enough samples.
    auto cfg = std::make_shared<sync::FastPathConfig>();
    cfg->cooldown = std::chrono::milliseconds(250);
    sync::SyncApp sync_app{app, std::make_shared<sync::SyncServices>(), rt::Runtime::global().executor(), cfg,
                           std::make_shared<sync::UniformSource>(29)};
    const auto before = child.ask({Op::Held}, 1)[0];
    const int log_start = static_cast<int>(child.ask({Op::Connections, 1 << 30}, 2)[1]);
    run.idle_kib = bench::current_rss_kib();
    bench::reset_peak_rss();
    auto token = app->cadence.renew_long_poll_cancel_token();
    sync::start_long_poll_cohort(sync_app, app->cadence.last_activity_map(), token);

    std::int64_t opened_prev = 0;
    for (int r = 0; r < rounds && run.ok; ++r) {
        // Every poll of this round is in and held (the first of each was answered at once).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (child.ask({Op::Held}, 1)[0] < before + static_cast<std::int64_t>(n) * (r + 1)) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "round %d: the polls were not all held within 60 s\n", r);
                run.ok = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!run.ok) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (r == 0) run.held_kib = bench::current_rss_kib();
        run.peak_connections = std::max(run.peak_connections, established_to(child.port));
        const auto opened_now = child.ask({Op::Connections, log_start}, 2)[0];
        if (r > 0) run.most_new_in_a_round = std::max(run.most_new_in_a_round, opened_now - opened_prev);
        opened_prev = opened_now;

        const auto changed_at = child.ask({Op::Change, 0, n}, static_cast<std::size_t>(n));
        std::vector<bool> seen(static_cast<std::size_t>(n), false);
        int left = n;
        const auto mark_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (left > 0) {
            for (int w = 0; w < n; ++w) {
                if (seen[static_cast<std::size_t>(w)]) continue;
                const auto mark = app->dirty_marks->folder_mark(state::workspace_key(workspace_id(w)), folder_id(w));
                if (!mark) continue;
                seen[static_cast<std::size_t>(w)] = true;
                --left;
                const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(mark->first_seen.time_since_epoch()).count();
                run.latency_ms.push_back(static_cast<double>(at - changed_at[static_cast<std::size_t>(w)]) / 1e6);
            }
            if (left == 0) break;
            if (std::chrono::steady_clock::now() > mark_deadline) {
                std::fprintf(stderr, "round %d: %d changes never reached a mark\n", r, left);
                run.ok = false;
                break;
            }
            // The mark carries its own time: looking seldom keeps this loop off the client's cores.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        app->dirty_marks->clear_dirty_marks();
    }
    run.peak_kib = bench::peak_rss_since_reset_kib();
    const auto after = child.ask({Op::Connections, log_start}, 2);
    run.opened = after[0];
    run.polls = after[1] - log_start;
    app->cadence.cancel_long_poll_cohort();
    // Let the cancelled loops end before the next cohort (or the exit) runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return run;
}

// Peak resident set of `curl --parallel` processes holding `count` of the same polls at once
// (curl runs at most 300 transfers in parallel, so several processes share them), and of one
// curl holding a single poll, in KiB.
struct CurlRun {
    long total_kib = 0, idle_kib = 0;
    int processes = 0;
    bool ok = true;
};

CurlRun run_curl(int port, const fs::path& dir, int count) {
    constexpr int kPerProcess = 250;
    const std::string never = "lastactivity=2999-01-01%2000:00:00.000000%20UTC&wait=3&updated=1&fields=storage";
    auto config = [&](const fs::path& path, int first, int n) {
        std::ofstream out(path);
        for (int w = first; w < first + n; ++w)
            out << fmt::format("url = \"http://127.0.0.1:{}/{}{}/?{}\"\noutput = \"/dev/null\"\n", port, kPollPrefix, workspace_id(w),
                               never);
    };
    auto argv = [](const fs::path& cfg) {
        return std::vector<std::string>{"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max", "300",
                                        "-H", "Authorization: Bearer tok", "-K", cfg.string()};
    };
    CurlRun out;
    config(dir / "one.curl", 0, 1);
    const auto one = bench::run_child(argv(dir / "one.curl"));
    out.ok = one.ok;
    out.idle_kib = one.peak_kib;
    std::vector<pid_t> pids;
    for (int first = 0; first < count; first += kPerProcess) {
        const auto cfg = dir / fmt::format("part{}.curl", first);
        config(cfg, first, std::min(kPerProcess, count - first));
        auto args = argv(cfg);
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execvp(raw[0], raw.data());
            std::_Exit(127);
        }
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        out.ok = out.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        out.total_kib += usage.ru_maxrss;
        ++out.processes;
    }
    return out;
}

}  // namespace

int main() {
    auto child = start_child();
    const fs::path dir = bench::make_memory_temp_folder("quilta-bench-cohort");
    api::ApiConfig config;
    config.api_base_url = fmt::format("http://127.0.0.1:{}/", child.port);
    config.web_base_url = config.api_base_url;
    api::install_api_context(std::make_shared<api::ApiContext>(config));

    const auto curl = run_curl(child.port, dir, kWorkspaces);
    const auto one = run_cohort(child, dir / "one.db", 1, kReferenceRounds);
    const auto cohort = run_cohort(child, dir / "cohort.db", kWorkspaces, kRounds);

    api::install_api_context(nullptr);
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);

    const double client_mb = static_cast<double>(cohort.peak_kib - cohort.idle_kib) / 1024.0;
    const double curl_mb = static_cast<double>(curl.total_kib - static_cast<long>(curl.processes) * curl.idle_kib) / 1024.0;
    std::printf("memory: %d polls held, client peak %.1f MB above idle (aim < 50 MB; %.1f MB while only held), curl "
                "--parallel in %d processes %.1f MB above idle (%.1f MB in all): %.2fx curl%s\n",
                kWorkspaces, client_mb, static_cast<double>(cohort.held_kib - cohort.idle_kib) / 1024.0, curl.processes, curl_mb,
                static_cast<double>(curl.total_kib) / 1024.0, client_mb / curl_mb, curl.ok ? "" : " CURL FAILED");
    std::printf("connections (HTTP/1.1): %zu at peak against %d polls in flight (%.2fx, aim 1.0x); %lld opened over %d rounds "
                "of %lld polls (%.2fx); at most %lld new in a round after the first (aim 0)\n",
                cohort.peak_connections, kWorkspaces, static_cast<double>(cohort.peak_connections) / kWorkspaces,
                static_cast<long long>(cohort.opened), kRounds, static_cast<long long>(cohort.polls),
                static_cast<double>(cohort.opened) / kWorkspaces, static_cast<long long>(cohort.most_new_in_a_round));
    std::printf("connections (HTTP/2): skipped: %s the client verifies TLS peers against the system's trust store "
                "only, with no setting for another authority, so a local front's test certificate could be trusted only "
                "by changing the machine's trust store\n",
                bench::run_quietly({"nghttpx", "--version"}) ? "nghttpx is here, but" : "nghttpx is not installed, and");
    const double p50 = percentile(cohort.latency_ms, 0.5), p99 = percentile(cohort.latency_ms, 0.99);
    const double r50 = percentile(one.latency_ms, 0.5), r99 = percentile(one.latency_ms, 0.99);
    std::printf("change to mark: cohort of %d p50 %.2f ms p99 %.2f ms (%zu changes); one open poll p50 %.2f ms p99 %.2f ms "
                "(%zu changes); ratio p50 %.2fx p99 %.2fx (aim <= 2x)\n",
                kWorkspaces, p50, p99, cohort.latency_ms.size(), r50, r99, one.latency_ms.size(), p50 / r50, p99 / r99);
    return cohort.ok && one.ok && curl.ok ? 0 : 1;
}
