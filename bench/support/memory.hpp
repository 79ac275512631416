// The benchmark process's memory as the kernel reports it, in KiB.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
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

}  // namespace quilta::bench
