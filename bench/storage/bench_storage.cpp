// Downloads one large file from the fake service through stream_download into a fresh download
// cache (4 MiB ranged requests, one after another), next to `curl -o` of the same read URL in the
// same run. Reports wall time, throughput and peak memory; the client's memory is measured for a
// small file first and then the large one, so a peak that grows with the file shows. The fake
// service runs in a forked child, its content generated as it is sent.
//
//   bench_storage [--mib N] [--small-mib N] [--rounds N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/memory.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/stream_download.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace {

using namespace std::chrono;
using namespace quilta;
namespace fs = std::filesystem;

struct Options {
    std::uint64_t mib = 1024;
    std::uint64_t small_mib = 64;
    int rounds = 2;
};

using bench::current_rss_kib;
using bench::peak_rss_kib;

// The fake service with the files "SMALL" and "BIG" in workspace W1, in a child process.
pid_t start_service(const Options& o, int& port) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        fake::ServiceOptions so;
        so.keep_alive_secs = 5;
        fake::FakeService service(so);
        auto storage = fake::install_storage_handlers(service);
        {
            std::lock_guard lock(storage->mutex);
            storage->add_file("workspace", "W1", "root", "SMALL", "small.bin", o.small_mib << 20, "s1");
            storage->add_file("workspace", "W1", "root", "BIG", "big.bin", o.mib << 20, "b1");
        }
        int p = service.port();
        if (write(fds[1], &p, sizeof(p)) != sizeof(p)) std::_Exit(1);
        close(fds[1]);
        service.wait();
        std::_Exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port, sizeof(port)) != sizeof(port)) std::exit(1);
    close(fds[0]);
    return pid;
}

// A few ranges of the downloaded file against the content the service generates.
bool spot_check(const fs::path& path, const std::string& id, std::uint64_t size) {
    std::error_code ec;
    if (fs::file_size(path, ec) != size || ec) return false;
    std::ifstream in(path, std::ios::binary);
    for (std::uint64_t at : {std::uint64_t{0}, size / 3, size / 2 + 12345, size - 4096}) {
        std::string got(4096, '\0');
        in.seekg(static_cast<std::streamoff>(at));
        in.read(got.data(), 4096);
        if (got != fake::generated_content(id, at, 4096)) return false;
    }
    return true;
}

struct Run {
    double wall_ms = 0;
    double sync_ms = 0;  // curl only: flushing its output to disk afterwards, as the cache does
    long peak_kib = 0;
    bool ok = false;
};

double fsync_ms(const fs::path& path) {
    auto start = steady_clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return duration<double, std::milli>(steady_clock::now() - start).count();
}

// Runs curl with `args`; its output file is `out` (given in `args`, or its standard output when
// `out_is_stdout`), flushed afterwards and timed apart.
Run run_curl_with(std::vector<std::string> args, const fs::path& out, bool out_is_stdout) {
    ::sync();  // each run starts with no earlier run's writes still going to disk
    std::vector<char*> argv{const_cast<char*>("curl")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Run r;
    auto start = steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (out_is_stdout) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0) std::_Exit(126);
        }
        execvp("curl", argv.data());
        std::_Exit(127);
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    r.wall_ms = duration<double, std::milli>(steady_clock::now() - start).count();
    r.peak_kib = u.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.sync_ms = fsync_ms(out);
    return r;
}

Run run_curl(const std::string& url, const fs::path& out) {
    return run_curl_with({"-sS", "-L", "-H", "authorization: Bearer tok", "-o", out.string(), url}, out, false);
}

// The same 4 MiB ranged requests as stream_download makes, one after another by one curl process,
// the bodies appended to one file: what the fake service's per-request cost is.
Run run_curl_ranges(const std::string& url, std::uint64_t size, const fs::path& out) {
    const fs::path config = out.string() + ".cfg";
    {
        std::ofstream cfg(config);
        for (std::uint64_t start = 0; start < size; start += storage::kChunkSize) {
            const std::uint64_t last = std::min(size, start + storage::kChunkSize) - 1;
            if (start > 0) cfg << "next\n";
            cfg << "url = \"" << url << "\"\nlocation\nsilent\nshow-error\nheader = \"authorization: Bearer tok\"\n"
                << "range = \"" << start << "-" << last << "\"\n";
        }
    }
    Run r = run_curl_with({"-K", config.string()}, out, true);
    fs::remove(config);
    return r;
}

Run run_client(const std::string& id, std::uint64_t size, const fs::path& cache_dir) {
    storage::DownloadAuth auth{[] { return std::optional<std::string>("tok"); },
                               []() -> rt::Task<storage::RefreshOutcome> { co_return storage::RefreshOutcome::Failed; }};
    storage::DownloadRequest request{storage::WorkspaceFile{"W1", id}, id == "BIG" ? "b1" : "s1", id + ".bin", size};
    Run r;
    ::sync();
    auto start = steady_clock::now();
    auto got = rt::block_on(storage::stream_download(auth, request, cache_dir));
    r.wall_ms = duration<double, std::milli>(steady_clock::now() - start).count();
    r.peak_kib = peak_rss_kib();
    if (!got) std::fprintf(stderr, "download failed: %s\n", got.error().message.c_str());
    r.ok = got && spot_check(*got, id, size);
    if (got) fs::remove(*got);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) o.mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--small-mib") == 0) o.small_mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--rounds") == 0) o.rounds = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: bench_storage [--mib N] [--small-mib N] [--rounds N]\n");
            return 2;
        }
    }
    if (std::system("which curl > /dev/null 2>&1") != 0) {
        std::fprintf(stderr, "curl is not installed: no reference to compare with\n");
        return 1;
    }
    int port = 0;
    pid_t service = start_service(o, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    const fs::path dir = fs::temp_directory_path() / ("bench_storage_" + std::to_string(getpid()));
    fs::create_directories(dir);

    api::ApiConfig config;
    config.api_base_url = base;
    api::install_api_context(std::make_shared<api::ApiContext>(config));
    const std::uint64_t big = o.mib << 20;
    const long base_kib = current_rss_kib();

    Run small = run_client("SMALL", o.small_mib << 20, dir / "cache");
    const long small_peak = small.peak_kib;
    Run best_curl, best_ranges, best_ours;
    bool ok = small.ok;
    for (int round = 0; round < o.rounds; ++round) {
        std::fprintf(stderr, "round %d: curl...\n", round + 1);
        const fs::path out = dir / "curl.out";
        Run c = run_curl(base + "v1.0/workspace/W1/storage/BIG/read", out);
        c.ok = c.ok && spot_check(out, "BIG", big);
        fs::remove(out);
        std::fprintf(stderr, "round %d: curl, ranged...\n", round + 1);
        Run cr = run_curl_ranges(base + "v1.0/workspace/W1/storage/BIG/read", big, out);
        cr.ok = cr.ok && spot_check(out, "BIG", big);
        fs::remove(out);
        std::fprintf(stderr, "round %d: stream_download...\n", round + 1);
        Run q = run_client("BIG", big, dir / "cache");
        ok = ok && c.ok && cr.ok && q.ok;
        if (round == 0 || cr.wall_ms + cr.sync_ms < best_ranges.wall_ms + best_ranges.sync_ms) best_ranges = cr;
        if (round == 0 || c.wall_ms + c.sync_ms < best_curl.wall_ms + best_curl.sync_ms) best_curl = c;
        if (round == 0 || q.wall_ms < best_ours.wall_ms) best_ours = q;
    }

    std::printf("%llu MiB file from the fake service over loopback HTTP/1.1, best of %d rounds\n",
                static_cast<unsigned long long>(o.mib), o.rounds);
    std::printf("%-34s %10s %10s %14s\n", "", "wall ms", "MiB/s", "peak RSS KiB");
    std::printf("%-34s %10.0f %10.0f %14ld\n", "curl -o (one whole-file GET)", best_curl.wall_ms,
                static_cast<double>(o.mib) / (best_curl.wall_ms / 1000.0), best_curl.peak_kib);
    std::printf("%-34s %10.0f %10.0f %14ld\n", "stream_download (4 MiB ranges)", best_ours.wall_ms,
                static_cast<double>(o.mib) / (best_ours.wall_ms / 1000.0), best_ours.peak_kib - base_kib);
    std::printf("%-34s %10.0f %10.0f %14s\n", "curl -o, then fsync of its file", best_curl.wall_ms + best_curl.sync_ms,
                static_cast<double>(o.mib) / ((best_curl.wall_ms + best_curl.sync_ms) / 1000.0), "");
    std::printf("%-34s %10.0f %10.0f %14ld\n", "curl, the same ranges, then fsync", best_ranges.wall_ms + best_ranges.sync_ms,
                static_cast<double>(o.mib) / ((best_ranges.wall_ms + best_ranges.sync_ms) / 1000.0), best_ranges.peak_kib);
    std::printf("ratio stream_download/curl -o wall time: %.2f (%.2f against curl -o with the flush the cache makes, "
                "%.2f against curl making the same ranged requests)\n",
                best_ours.wall_ms / best_curl.wall_ms, best_ours.wall_ms / (best_curl.wall_ms + best_curl.sync_ms),
                best_ours.wall_ms / (best_ranges.wall_ms + best_ranges.sync_ms));
    std::printf("client peak RSS growth: %ld KiB after the %llu MiB file, %ld KiB after the %llu MiB file\n",
                small_peak - base_kib, static_cast<unsigned long long>(o.small_mib), best_ours.peak_kib - base_kib,
                static_cast<unsigned long long>(o.mib));
    std::printf("content checks: %s\n", ok ? "passed" : "FAILED");

    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
