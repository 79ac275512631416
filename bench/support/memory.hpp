// The benchmark process's memory as the kernel reports it, in KiB.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace quilta::bench {

// The largest resident set so far.
inline long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The resident set now.
inline long current_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Starts a new peak: the kernel resets the high-water mark on this write.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The largest resident set since the last `reset_peak_rss`.
inline long peak_rss_since_reset_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return peak_rss_kib();
}

// A "Name:" field of another process's /proc status (VmRSS, VmHWM, Threads ...), or 0.
inline long process_status_field(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::size_t n = std::strlen(name);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return 0;
}

}  // namespace quilta::bench
