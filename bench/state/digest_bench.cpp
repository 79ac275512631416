// hash_local_file with SHA-384 over a 1 GiB file against the system's sha384sum on the same file.
// Reported: the two times and `ratio` = ours / sha384sum (aim: at most 1.10).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "state/digest.hpp"

namespace {

// Writes one file of pseudo-random data, then hashes it in each round, first in this process and
// then with the command, so both read the same bytes. The file is made on first use, and its path
// is kept in `created` for the Cleanup object to remove at exit.
constexpr std::size_t kFileSize = std::size_t(1) << 30;

std::filesystem::path created;  // removed at exit

// The static local runs the lambda once, so later calls return the same file without writing it
// again.
const std::filesystem::path& test_file() {
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / ("quilta-digest-bench-" + std::to_string(::getpid()));
        std::ofstream out(p, std::ios::binary);
        // The fixed seed gives the same content on every run.
        std::mt19937_64 rng(42);
        // 2^17 words of 8 bytes make 1 MiB, so 1,024 writes reach the file size exactly.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::size_t written = 0; written < kFileSize; written += block.size() * 8) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        created = p;
        return p;
    }();
    return path;
}

double seconds_of(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Sha384VersusSha384sum(benchmark::State& state) {
    const auto& file = test_file();
    const std::string command = "sha384sum '" + file.string() + "' > /dev/null";
    // Warm the page cache for both.
    (void)quilta::state::hash_local_file(file, "sha384");
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += seconds_of([&] { benchmark::DoNotOptimize(quilta::state::hash_local_file(file, "sha384")); });
        // Includes starting a shell and the command, a small share next to hashing 1 GiB.
        reference += seconds_of([&] {
            if (std::system(command.c_str()) != 0) state.SkipWithError("sha384sum failed");
        });
    }
    state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
    state.counters["sha384sum_s"] = reference / static_cast<double>(state.iterations());
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
// Real time matters here: the command works in a child process, whose CPU time is not this
// thread's.
BENCHMARK(BM_Sha384VersusSha384sum)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// Declared after `created`, so it is destroyed first, while the path is still valid.
struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        if (!created.empty()) std::filesystem::remove(created, ec);
    }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
