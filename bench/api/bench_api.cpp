// 200 long requests (each held 2 s by the fake service) and 1,000 short GETs at once through one
// client, next to the same requests made by the curl command line in parallel. Reports wall time,
// peak memory and the TCP connections each used. The fake service runs in a forked child so the
// memory figures are the client's own.
//
//   bench_api [--long N] [--short N] [--hold-ms N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/memory.hpp"
#include "bench/support/child_service.hpp"
#include "bench/support/process.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/request.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "tests/support/fake_service/fake_service.hpp"

namespace {

using namespace std::chrono;
using namespace quilta;

struct Options {
    int long_requests = 200;
    int short_requests = 1000;
    // With at least one long request, this hold is a floor under the wall time of both runs.
    int hold_ms = 2000;
};

using bench::current_rss_kib;
using bench::peak_rss_kib;
using bench::run_child;

// Runs the fake service in a child process; returns its pid and port.
pid_t start_service(const Options& o, int& port) {
    fake::ServiceOptions so;
    // One thread more than every request needs at once, with 100 to spare: 200 + 1000 + 100 = 1300
    // by default.
    so.threads = static_cast<unsigned>(o.long_requests + o.short_requests + 100);
    so.keep_alive_secs = 5;
    return bench::start_child_service(so, [&](fake::FakeService& service) {
        // The same child serves the curl run and then the client run, so this answer has to last
        // for twice long_requests.
        auto held = fake::Script::answer(fake::FakeResponse::ok({{"kind", "long"}})).repeat(-1);
        held.delay = milliseconds(o.hold_ms);
        service.script("bench/long/", held);
        service.route("GET", "bench/short/", [](const fake::FakeRequest&, fake::FakeAccount&) {
            return fake::FakeResponse::ok({{"kind", "short"}});
        });
    }, port);
}

// Filled by both runs, but base_kib stays 0 for curl, whose peak_kib covers its whole process.
struct RunResult {
    double wall_ms = 0;
    long peak_kib = 0;
    long base_kib = 0;
    std::uint64_t connections = 0;
    int failures = 0;
};

RunResult run_client(const Options& o, const std::string& base) {
    api::ApiConfig config;
    config.api_base_url = base;
    auto ctx = std::make_shared<api::ApiContext>(config);
    // Must precede the requests: send_api_request is given no context, only the request.
    api::install_api_context(ctx);
    auto client = ctx->shared_client();
    RunResult r;
    // Taken once the context and client exist, so main's peak minus base leaves their setup out.
    r.base_kib = current_rss_kib();
    // Holds the full total before the first spawn, so early finishers cannot bring it to zero
    // while others are still being started.
    std::atomic<int> left{o.long_requests + o.short_requests};
    std::atomic<int> failures{0};
    rt::WakeSignal all_done;
    // The path is a by-value parameter because the coroutine outlives the call that made it. The
    // captures are references to this function's locals, and the closure itself must also stay
    // alive until the last task has finished with them.
    auto one = [&](std::string path) -> rt::Task<void> {
        auto sent = co_await api::send_api_request(api::build_json_api_request(path));
        bool ok = sent && sent->response.status() == 200;
        if (ok) ok = (co_await sent->response.text()).has_value();
        // Counted before left is decremented, so the total is complete when the last task wakes
        // the waiter.
        if (!ok) failures.fetch_add(1);
        // fetch_sub returns the value before the subtraction, so exactly one task sees 1 and
        // notifies.
        if (left.fetch_sub(1) == 1) all_done.notify();
    };
    auto start = steady_clock::now();
    auto ex = ctx->executor();
    for (int i = 0; i < o.long_requests; ++i) rt::spawn_detached(ex, one("bench/long/"), "long");
    for (int i = 0; i < o.short_requests; ++i) rt::spawn_detached(ex, one("bench/short/"), "short");
    rt::block_on(all_done.wait());
    r.wall_ms = duration<double, std::milli>(steady_clock::now() - start).count();
    r.peak_kib = peak_rss_kib();
    r.connections = client->connections_opened();
    r.failures = failures.load();
    return r;
}

RunResult run_curl(const Options& o, const std::string& base) {
    char config_path[] = "/tmp/bench_api_curlXXXXXX";
    // mkstemp writes the chosen name into the array, which is why it is a writable buffer and is
    // later passed to curl.
    int fd = mkstemp(config_path);
    {
        std::string text;
        // Each url gets its own output line, which keeps bodies out of stdout, where the -w
        // figures go.
        for (int i = 0; i < o.long_requests; ++i) text += "url = \"" + base + "bench/long/\"\noutput = \"/dev/null\"\n";
        for (int i = 0; i < o.short_requests; ++i) text += "url = \"" + base + "bench/short/\"\noutput = \"/dev/null\"\n";
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
        close(fd);
    }
    char out_path[] = "/tmp/bench_api_outXXXXXX";
    int out = mkstemp(out_path);
    RunResult r;
    // At most 300 transfers run at once, so the holds can queue: 400 long requests of 2 s need two
    // waves, at least 4 s. num_connects is 0 for a transfer that reused a connection, so the sum
    // counts connections opened.
    const auto child = run_child({"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max", "300",
                                  "-H", "accept: application/json", "-w", "%{num_connects} %{http_code}\n", "-K", config_path},
                                 out);
    r.wall_ms = child.wall_ms;
    r.peak_kib = child.peak_kib;
    // Opened by path to read from the start, whatever offset curl's writes left on out.
    std::ifstream results(out_path);
    std::uint64_t connects = 0;
    int code = 0;
    while (results >> connects >> code) {
        r.connections += connects;
        // A transfer without any response prints code 000, which reads as 0 and counts as a
        // failure.
        if (code != 200) ++r.failures;
    }
    close(out);
    unlink(out_path);
    unlink(config_path);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Flags are read in pairs, so a last flag without a value is ignored, as is an unknown pair.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--long")) o.long_requests = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--short")) o.short_requests = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--hold-ms")) o.hold_ms = std::atoi(argv[i + 1]);
    }
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raised before the fork so the service and curl inherit it. Each connection costs a
    // descriptor at both ends, and 1200 at once would exceed a common soft limit of 1024.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    int port = 0;
    pid_t service = start_service(o, port);  // before any thread of this process starts
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";

    std::fprintf(stderr, "curl run...\n");
    auto curl = run_curl(o, base);
    std::fprintf(stderr, "client run...\n");
    auto ours = run_client(o, base);
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);

    std::printf("%d long (held %d ms) + %d short GETs, HTTP/1.1 against the fake service\n", o.long_requests, o.hold_ms,
                o.short_requests);
    std::printf("%-28s %10s %14s %12s %9s\n", "", "wall ms", "peak RSS KiB", "connections", "failures");
    std::printf("%-28s %10.0f %14ld %12llu %9d\n", "curl --parallel (max 300)", curl.wall_ms, curl.peak_kib,
                static_cast<unsigned long long>(curl.connections), curl.failures);
    std::printf("%-28s %10.0f %14ld %12llu %9d\n", "quilta api client", ours.wall_ms, ours.peak_kib - ours.base_kib,
                static_cast<unsigned long long>(ours.connections), ours.failures);
    std::printf("ratio client/curl: wall %.2f, memory %.2f\n", ours.wall_ms / curl.wall_ms,
                static_cast<double>(ours.peak_kib - ours.base_kib) / static_cast<double>(curl.peak_kib));
    std::printf("(client memory is its peak RSS growth over the run; curl's is the whole process's peak)\n");
    // Only the client's failures decide the exit status; curl's are just printed.
    return ours.failures == 0 ? 0 : 1;
}
