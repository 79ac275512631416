// Runs new seeded histories for as long as asked (scripts/random-histories starts one per core):
//   random_histories_runner --seed S [--stride K] [--count N | --minutes M] [--max-steps K] [--attempts A]
//                           [--out DIR] [--stats FILE] [--no-shrink] [--shrink-budget N] [--history-limit SECS]
//                           [--want INVARIANT]
//   random_histories_runner --replay FILE...
//   random_histories_runner --developer-day   (prints the scripted developer's day)
// Each failure prints its seed and findings; its minimised history goes to DIR/seed-S.history,
// a file the test binary replays once it is moved into the corpus. With --want, only a history
// with a finding of that invariant counts as failed, and its shrink keeps that finding: for
// hunting one fault among others already known.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/random_histories/history.hpp"
#include "tests/random_histories/player.hpp"
#include "tests/random_histories/shrink.hpp"

using namespace quilta::histories;
namespace fs = std::filesystem;

namespace {

std::string describe(const Outcome& o) {
    std::string out;
    for (const auto& f : o.findings) out += fmt::format("  [{}] {}\n", f.invariant, f.detail);
    return out;
}

void add(Counters& total, const Counters& c) {
    for (const auto& [k, v] : c.steps) total.steps[k] += v;
    for (const auto& [k, v] : c.skipped) total.skipped[k] += v;
    for (const auto& [k, v] : c.faults) total.faults[k] += v;
    for (const auto& [k, v] : c.faults_armed) total.faults_armed[k] += v;
}

bool has(const Outcome& o, const std::string& invariant) {
    return std::any_of(o.findings.begin(), o.findings.end(), [&](const auto& f) { return f.invariant == invariant; });
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    std::uint64_t count = 0;
    std::size_t max_steps = 200;
    int attempts = 2;
    std::size_t shrink_budget = 400;
    std::uint64_t stride = 1;
    double history_limit = 600;
    double minutes = 0;
    bool shrinking = true;
    std::string wanted;
    fs::path out_dir = ".", stats;
    std::vector<fs::path> replays;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seed") seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--count") count = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--minutes") minutes = std::strtod(value().c_str(), nullptr);
        else if (a == "--out") out_dir = value();
        else if (a == "--stats") stats = value();
        else if (a == "--no-shrink") shrinking = false;
        else if (a == "--want") wanted = value();
        else if (a == "--developer-day") {
            std::cout << write_history(developer_day());
            return 0;
        }
        else if (a == "--stride") stride = std::max<std::uint64_t>(1, std::strtoull(value().c_str(), nullptr, 10));
        else if (a == "--history-limit") history_limit = std::strtod(value().c_str(), nullptr);
        else if (a == "--shrink-budget") shrink_budget = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--attempts") attempts = std::max(1, std::atoi(value().c_str()));
        else if (a == "--max-steps") max_steps = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--replay") {
            while (i + 1 < argc && argv[i + 1][0] != '-') replays.emplace_back(argv[++i]);
        } else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }
    PlayOptions options;
    options.child = fs::path(argv[0]).parent_path() / "random_histories_child";

    int failures = 0;
    if (!replays.empty()) {
        for (const auto& p : replays) {
            std::string error;
            auto h = read_history(read_file(p), &error);
            if (!h) {
                std::cerr << p << ": " << error << "\n";
                return 2;
            }
            const auto o = play(*h, options);
            std::cout << (o.ok() ? "PASS " : "FAIL ") << p.string() << "\n" << describe(o);
            for (const auto& [op, n] : o.counters.skipped) std::cout << "  skipped " << op << " " << n << "\n";
            if (!o.ok()) {
                std::cout << o.report;
                ++failures;
            }
        }
        return failures ? 1 : 0;
    }

    if (count == 0 && minutes <= 0) count = 1;
    // A history that never ends is a finding too: its seed is told and the run ends, so the
    // script can go on from the next seed.
    std::atomic<std::uint64_t> current{0};
    std::atomic<std::int64_t> since{0};
    std::thread([&] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto began = since.load();
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            if (began && std::chrono::duration<double>(std::chrono::steady_clock::duration(now - began)).count() > history_limit) {
                std::cout << "STUCK seed " << current.load() << " (over " << history_limit << " s)" << std::endl;
                std::_Exit(3);
            }
        }
    }).detach();
    fs::create_directories(out_dir);
    // Every play is watched, those of a shrink too.
    auto watched = [&](const History& h) {
        since = std::chrono::steady_clock::now().time_since_epoch().count();
        auto o = play(h, options);
        since = 0;
        return o;
    };
    Counters total;
    std::uint64_t played = 0, steps = 0;
    double playing = 0;  // seconds spent in new histories
    // Rewritten after every history, so a runner that dies leaves its count behind.
    auto write_stats = [&] {
        if (stats.empty()) return;
        std::ofstream st(stats);
        st << fmt::format("histories {}\nplaying {:.1f}\nfailures {}\n", played, playing, failures);
        for (const auto& [k, v] : total.steps) st << "step " << k << " " << v << "\n";
        for (const auto& [k, v] : total.skipped) st << "skipped " << k << " " << v << "\n";
        for (const auto& [k, v] : total.faults) st << "fault " << k << " " << v << "\n";
        for (const auto& [k, v] : total.faults_armed) st << "armed " << k << " " << v << "\n";
    };
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(minutes * 60));
    for (std::uint64_t s = seed;; s += stride) {
        if (count ? played >= count : std::chrono::steady_clock::now() >= until) break;
        current = s;
        const auto h = generate_history(s, max_steps);
        std::cout << "seed " << s << " (" << h.steps.size() << " steps)" << std::endl;
        const auto began = std::chrono::steady_clock::now();
        const auto o = watched(h);
        playing += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ++played;
        steps += h.steps.size();
        add(total, o.counters);
        write_stats();
        if (o.ok() || (!wanted.empty() && !has(o, wanted))) continue;
        ++failures;
        std::cout << "FAIL seed " << s << "\n" << describe(o) << std::flush;
        History minimal = h;
        std::size_t tried = 0;
        if (shrinking) {
            const auto want = wanted.empty() ? o.signature() : wanted;
            auto same = [&](const Outcome& c) { return wanted.empty() ? c.signature() == want : has(c, want); };
            // A failure that comes back every time needs one play per candidate; one that
            // depends on the interleaving gets a few.
            int again_failed = 0;
            for (int i = 0; i < 2; ++i) again_failed += same(watched(h));
            const int tries = again_failed == 2 ? 1 : attempts;
            // Interleavings vary from run to run: a candidate fails if any of a few plays does.
            auto r = shrink(h, [&](const History& c) {
                for (int attempt = 0; attempt < tries; ++attempt)
                    if (same(watched(c))) return true;
                return false;
            }, shrink_budget);
            minimal = r.history;
            tried = r.played;
        }
        auto again = watched(minimal);
        for (int attempt = 1; again.ok() && attempt < attempts * 2; ++attempt) again = watched(minimal);
        std::string text = fmt::format("# seed {}: {} of {} steps kept after {} candidates\n", s, minimal.steps.size(), h.steps.size(), tried);
        // A finding of many lines stays a comment on each, so the file reads back as a history.
        for (const auto& f : again.findings) {
            std::string detail = f.detail;
            while (!detail.empty() && detail.back() == '\n') detail.pop_back();
            for (std::size_t at = detail.find('\n'); at != std::string::npos; at = detail.find('\n', at + 3)) detail.replace(at, 1, "\n# ");
            text += fmt::format("# [{}] {}\n", f.invariant, detail);
        }
        text += write_history(minimal);
        const auto file = out_dir / fmt::format("seed-{}.history", s);
        std::ofstream(file) << text;
        std::cout << "minimised history: " << file.string() << "\n" << write_history(minimal) << again.report << std::flush;
    }
    write_stats();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << fmt::format("{} histories ({} steps) in {:.1f} s ({:.1f} s of them new histories, the rest shrinking): "
                             "{:.2f} histories/s, {} failed\n",
                             played, steps, secs, playing, playing > 0 ? played / playing : 0.0, failures);
    return failures ? 1 : 0;
}
