// Downloads one large file from the fake service through stream_download into a fresh download
// cache (4 MiB ranged requests, a few in flight), next to `curl -o` of the same read URL and
// curl making the same ranged requests one after another, in the same run. Reports wall time, throughput and peak
// memory.
//
// - On disk: the cache flushes its partial file before publishing, so curl's figures are also
//   given with a flush of its output afterwards. With a cache in memory (tmpfs, when /dev/shm is
//   one) no disk is involved, which shows the client's own cost apart from the disk's.
// - Memory: the client's peak above the resident set before each download, for a small and the
//   large file, so a peak that grows with the file shows. The fake service runs in a forked child
//   and curl is started by a launcher forked before anything else, so neither the service's
//   memory nor a copy of this process is counted in the other figures.
// - The log lines of the download go to standard output too; the table starts at the line
//   "=== results".
//
//   bench_storage [--mib N] [--small-mib N] [--rounds N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/memory.hpp"
#include "bench/support/child_service.hpp"
#include "bench/support/process.hpp"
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
    std::uint64_t small_mib = 256;
    int rounds = 3;
};

using bench::current_rss_kib;
using bench::peak_rss_since_reset_kib;
using bench::reset_peak_rss;

constexpr std::uint32_t kTmpfsMagic = 0x01021994;

// The fake service with the files "SMALL" and "BIG" in workspace W1, in a child process.
pid_t start_service(const Options& o, int& port) {
    fake::ServiceOptions so;
    so.keep_alive_secs = 5;
    return bench::start_child_service(so, [&](fake::FakeService& service) {
        auto storage = fake::install_storage_handlers(service);
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "SMALL", "small.bin", o.small_mib << 20, "s1");
        storage->add_file("workspace", "W1", "root", "BIG", "big.bin", o.mib << 20, "b1");
    }, port);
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
    double with_sync() const { return wall_ms + sync_ms; }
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

bool read_all(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Runs curl from a small process forked at start: a child forked from this process later would
// count this process's resident set as its own peak. A request is the argument list and the
// output path; curl writes its standard output there when the path is not one of its arguments.
class CurlLauncher {
public:
    CurlLauncher() {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) std::exit(1);
        pid_ = fork();
        if (pid_ == 0) {
            close(to[1]);
            close(from[0]);
            serve(to[0], from[1]);
            std::_Exit(0);
        }
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    ~CurlLauncher() {
        close(to_);
        close(from_);
        waitpid(pid_, nullptr, 0);
    }

    Run run(const std::vector<std::string>& args, const fs::path& out, bool out_is_stdout) {
        std::string packed;
        for (const auto& a : args) packed += a + '\0';
        packed += out.string() + '\0';
        packed += out_is_stdout ? '1' : '0';
        const auto size = static_cast<std::uint32_t>(packed.size());
        Run r;
        if (!write_all(to_, &size, sizeof(size)) || !write_all(to_, packed.data(), packed.size()) ||
            !read_all(from_, &r, sizeof(r)))
            r.ok = false;
        return r;
    }

private:
    static void serve(int in, int out) {
        for (;;) {
            std::uint32_t size = 0;
            if (!read_all(in, &size, sizeof(size))) return;
            std::string packed(size, '\0');
            if (!read_all(in, packed.data(), size)) return;
            std::vector<std::string> parts;
            for (std::size_t at = 0; at < packed.size();) {
                auto end = packed.find('\0', at);
                if (end == std::string::npos) end = packed.size();
                parts.push_back(packed.substr(at, end - at));
                at = end + 1;
            }
            const bool to_stdout = parts.back() == "1";
            parts.pop_back();
            const fs::path path = parts.back();
            parts.pop_back();
            Run r = launch(parts, path, to_stdout);
            if (!write_all(out, &r, sizeof(r))) return;
        }
    }

    static Run launch(std::vector<std::string> args, const fs::path& out, bool to_stdout) {
        ::sync();  // each run starts with no earlier run's writes still going to disk
        args.insert(args.begin(), "curl");
        int fd = to_stdout ? ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
        Run r;
        if (to_stdout && fd < 0) return r;
        const auto child = bench::run_child(std::move(args), fd);
        if (fd >= 0) ::close(fd);
        r.wall_ms = child.wall_ms;
        r.peak_kib = child.peak_kib;
        r.ok = child.ok;
        r.sync_ms = fsync_ms(out);
        return r;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

Run run_curl(CurlLauncher& launcher, const std::string& url, const fs::path& out) {
    return launcher.run({"-sS", "-L", "-H", "authorization: Bearer tok", "-o", out.string(), url}, out, false);
}

// The same 4 MiB ranged requests as stream_download makes, one after another by one curl process,
// the bodies appended to one file: what the fake service's per-request cost is.
Run run_curl_ranges(CurlLauncher& launcher, const std::string& url, std::uint64_t size, const fs::path& out) {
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
    Run r = launcher.run({"-K", config.string()}, out, true);
    fs::remove(config);
    return r;
}

// The download's wall time, and its peak resident set above the one before it.
Run run_client(const std::string& id, std::uint64_t size, const fs::path& cache_dir) {
    storage::DownloadAuth auth{[] { return std::optional<std::string>("tok"); },
                               [](std::string) -> rt::Task<storage::RefreshOutcome> { co_return storage::RefreshOutcome::Failed; }};
    storage::DownloadRequest request{storage::WorkspaceFile{"W1", id}, id == "BIG" ? "b1" : "s1", id + ".bin", size};
    Run r;
    ::sync();
    reset_peak_rss();
    const long before = current_rss_kib();
    auto start = steady_clock::now();
    auto got = rt::block_on(storage::stream_download(auth, request, cache_dir));
    r.wall_ms = duration<double, std::milli>(steady_clock::now() - start).count();
    r.peak_kib = peak_rss_since_reset_kib() - before;
    if (!got) std::fprintf(stderr, "download failed: %s\n", got.error().message.c_str());
    r.ok = got && spot_check(*got, id, size);
    if (got) fs::remove(*got);
    return r;
}

// Keeps the fastest run (by `key`) and the largest peak of all.
struct Best {
    Run run;
    long max_peak_kib = 0;
    bool any = false;
    bool all_ok = true;
    void add(const Run& r, double (Run::*key)() const) {
        if (!any || (r.*key)() < (run.*key)()) run = r;
        max_peak_kib = std::max(max_peak_kib, r.peak_kib);
        all_ok = all_ok && r.ok;
        any = true;
    }
};

std::optional<fs::path> tmpfs_dir() {
    struct statfs s {};
    if (::statfs("/dev/shm", &s) != 0 || static_cast<std::uint32_t>(s.f_type) != kTmpfsMagic) return std::nullopt;
    return fs::path("/dev/shm");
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
    CurlLauncher launcher;
    int port = 0;
    pid_t service = start_service(o, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string url = base + "v1.0/workspace/W1/storage/BIG/read";
    const std::string tag = "bench_storage_" + std::to_string(getpid());
    const fs::path dir = fs::temp_directory_path() / tag;
    fs::create_directories(dir);
    const auto shm = tmpfs_dir();
    const std::optional<fs::path> mem_dir = shm ? std::optional<fs::path>(*shm / tag) : std::nullopt;
    if (mem_dir) fs::create_directories(*mem_dir);

    api::ApiConfig config;
    config.api_base_url = base;
    api::install_api_context(std::make_shared<api::ApiContext>(config));
    const std::uint64_t big = o.mib << 20;

    Run small = run_client("SMALL", o.small_mib << 20, dir / "cache");
    Best curl, ranges, ours, mem_ranges, mem_ours;
    for (int round = 0; round < o.rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round + 1, o.rounds);
        const fs::path out = dir / "curl.out";
        Run c = run_curl(launcher, url, out);
        c.ok = c.ok && spot_check(out, "BIG", big);
        fs::remove(out);
        curl.add(c, &Run::with_sync);
        Run cr = run_curl_ranges(launcher, url, big, out);
        cr.ok = cr.ok && spot_check(out, "BIG", big);
        fs::remove(out);
        ranges.add(cr, &Run::with_sync);
        ours.add(run_client("BIG", big, dir / "cache"), &Run::with_sync);
        if (mem_dir) {
            const fs::path mem_out = *mem_dir / "curl.out";
            Run mr = run_curl_ranges(launcher, url, big, mem_out);
            mr.ok = mr.ok && spot_check(mem_out, "BIG", big);
            fs::remove(mem_out);
            mem_ranges.add(mr, &Run::with_sync);
            mem_ours.add(run_client("BIG", big, *mem_dir / "cache"), &Run::with_sync);
        }
    }
    const bool ok = small.ok && curl.all_ok && ranges.all_ok && ours.all_ok && mem_ranges.all_ok && mem_ours.all_ok;

    auto row = [&](const char* name, double ms, long peak) {
        std::printf("  %-44s %9.0f %9.0f", name, ms, static_cast<double>(o.mib) / (ms / 1000.0));
        if (peak >= 0) std::printf(" %14ld", peak);
        std::printf("\n");
    };
    std::printf("=== results\n%llu MiB file from the fake service over loopback HTTP/1.1, best of %d rounds\n",
                static_cast<unsigned long long>(o.mib), o.rounds);
    std::printf("  %-44s %9s %9s %14s\n", "", "wall ms", "MiB/s", "peak KiB");
    std::printf("on disk (%s):\n", dir.parent_path().c_str());
    row("curl -o (one whole-file GET)", curl.run.wall_ms, curl.run.peak_kib);
    row("curl -o, then fsync of its file", curl.run.with_sync(), -1);
    row("curl, the same ranges, then fsync", ranges.run.with_sync(), ranges.run.peak_kib);
    row("stream_download into the cache", ours.run.wall_ms, ours.max_peak_kib);
    if (mem_dir) {
        std::printf("in memory (%s, tmpfs: no disk):\n", shm->c_str());
        row("curl, the same ranges", mem_ranges.run.wall_ms, mem_ranges.run.peak_kib);
        row("stream_download into the cache", mem_ours.run.wall_ms, mem_ours.max_peak_kib);
    }
    std::printf("ratio stream_download/curl wall time, on disk: %.2f against curl -o, %.2f against curl -o with the "
                "flush the cache makes, %.2f against curl making the same ranged requests and the flush\n",
                ours.run.wall_ms / curl.run.wall_ms, ours.run.wall_ms / curl.run.with_sync(),
                ours.run.wall_ms / ranges.run.with_sync());
    if (mem_dir)
        std::printf("ratio stream_download/curl wall time, in memory: %.2f against curl making the same ranged "
                    "requests\n",
                    mem_ours.run.wall_ms / mem_ranges.run.wall_ms);
    std::printf("client peak resident set above the start of the download: %ld KiB for the %llu MiB file, %ld KiB "
                "(largest of all rounds) for the %llu MiB file; curl's own peak %ld KiB\n",
                small.peak_kib, static_cast<unsigned long long>(o.small_mib), std::max(ours.max_peak_kib, mem_ours.max_peak_kib),
                static_cast<unsigned long long>(o.mib), curl.run.peak_kib);
    std::printf("content checks: %s\n", ok ? "passed" : "FAILED");

    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (mem_dir) fs::remove_all(*mem_dir, ec);
    return ok ? 0 : 1;
}
