// Two costs every crash or problem report pays, each next to a reference in the same run:
//   - the log tail: the newest 1000 lines over five daily files of 40 MiB each, next to
//     `tail -n 1000` of the newest file (the same lines, read by the standard tool); both take
//     the median of the rounds, with the files in the page cache. Aim: within 2x. The bytes the
//     tail read are printed, to show it reads the end of the newest file only.
//   - the size budget: trimming a 4 MB payload (transfer history and log lines) to the service's
//     limit, next to one serialisation of the same payload. Aim: within 8x.
//
//   bench_bugsnag [--rounds N] [--file-mib N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/process.hpp"
#include "bugsnag/trim.hpp"

namespace {

using namespace quilta;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void write_log_file(const std::filesystem::path& path, std::size_t bytes, int day) {
    std::ofstream out(path, std::ios::binary);
    std::string line;
    for (std::size_t written = 0, n = 0; written < bytes; ++n) {
        line = fmt::format(R"({{"timestamp":"2026-03-0{}T10:00:00.{:06}Z","level":"INFO","fields":{{"message":"Sent pending report","n":{}}},"target":"quilta_desktop_lib::bench"}})",
                           day, n % 1000000, n);
        line += '\n';
        out << line;
        written += line.size();
    }
}

bugsnag::Payload four_mb_payload() {
    bugsnag::Payload p;
    p.api_key = "0123456789abcdef0123456789abcdef";
    p.notifier = {"Quilta Desktop", "0.6.1", "https://quilta.com"};
    bugsnag::Event e;
    e.exceptions = {{"UserReport", "bench", {{"user_report", "submit_error_report", 0}}}};
    e.severity = "error";
    e.severity_reason = {"userSpecifiedSeverity"};
    e.app = {"0.6.1", "production"};
    e.device = {"linux", "bench", std::nullopt, "2026-03-01T00:00:00+00:00"};
    e.meta_data = bugsnag::Json::object();
    auto& transfers = e.meta_data["transferHistory"] = bugsnag::Json::array();
    for (int i = 0; i < 2000; ++i)
        transfers.push_back({{"createdAt", fmt::format("2026-03-01T{:02}:{:02}:{:02}.000000Z", i / 3600, i / 60 % 60, i % 60)},
                             {"direction", "upload"},
                             {"fileName", std::string(1400, 'f')},
                             {"fileSize", i},
                             {"status", "completed"}});
    bugsnag::Json lines = bugsnag::Json::array();
    for (int i = 0; i < 1000; ++i) lines.push_back(std::string(1000, 'l'));
    e.meta_data["logs"] = {{"recentLines", lines}};
    e.meta_data["finderExtensionLogs"] = {{"recentLines", bugsnag::Json::array()}};
    p.events.push_back(std::move(e));
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    std::size_t file_mib = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--file-mib") == 0) file_mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    }

    const auto dir = bench::make_temp_folder("quilta-bench-bugsnag");
    if (dir.empty()) return 1;
    for (int day = 1; day <= 5; ++day)
        write_log_file(dir / fmt::format("quilta.2026-03-0{}.log", day), file_mib << 20, day);
    const auto newest = dir / "quilta.2026-03-05.log";

    std::vector<double> ours, tail;
    std::size_t bytes = 0, lines = 0;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        const auto got = bugsnag::collect_recent_log_lines(dir, &bytes);
        ours.push_back(ms_since(start));
        lines = got.size();
        tail.push_back(bench::seconds_of([&] { return bench::run_quietly({"tail", "-n", "1000", newest.string()}); }, ok) * 1000);
    }
    std::printf("=== results\n");
    std::printf("log tail: %zu lines from 5 files of %zu MiB, %zu bytes read\n", lines, file_mib, bytes);
    std::printf("  ours %.2f ms, tail -n 1000 %.2f ms (median of %d), ratio ours/tail %.2f%s\n", median(ours), median(tail),
                rounds, median(ours) / median(tail), ok ? "" : " (tail failed)");

    const auto payload = four_mb_payload();
    std::vector<double> trim, once;
    std::size_t before = 0, after = 0;
    for (int r = 0; r < rounds; ++r) {
        auto copy = payload;
        auto start = Clock::now();
        bugsnag::trim_report_payload(copy);
        trim.push_back(ms_since(start));
        start = Clock::now();
        before = bugsnag::serialize(payload).size();
        once.push_back(ms_since(start));
        after = bugsnag::serialize(copy).size();
    }
    std::printf("size budget: %zu bytes trimmed to %zu\n", before, after);
    std::printf("  trim %.2f ms, one serialisation %.2f ms (median of %d), ratio %.2f\n", median(trim), median(once), rounds,
                median(trim) / median(once));
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
