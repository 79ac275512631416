// Child processes and temp folders for benchmarks that time a reference tool next to our code.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quilta::bench {

struct ChildRun {
    bool ok = false;  // exited with status 0
    double wall_ms = 0;
    long peak_kib = 0;  // the child's own largest resident set
};

// Runs argv (no shell) and waits for it. `stdout_fd` becomes the child's standard output when
// given; -1 keeps ours.
inline ChildRun run_child(std::vector<std::string> argv, int stdout_fd = -1) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ChildRun r;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        if (stdout_fd >= 0 && ::dup2(stdout_fd, 1) < 0) std::_Exit(126);
        ::execvp(args[0], args.data());
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.peak_kib = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Runs argv with its output thrown away; true when it exited with status 0.
inline bool run_quietly(std::vector<std::string> argv) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool ok = run_child(std::move(argv), null).ok;
    if (null >= 0) ::close(null);
    return ok;
}

// Seconds `fn` took; `ok` stays true only while every run succeeds.
inline double seconds_of(const std::function<bool()>& fn, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = fn() && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A fresh folder under the system temp folder, or an empty path.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

// A fresh folder in /dev/shm when it is there (on a disk, commits' flushes hide what the code
// costs), else under the system temp folder; an empty path when neither works.
inline std::filesystem::path make_memory_temp_folder(const std::string& prefix) {
    if (std::filesystem::is_directory("/dev/shm")) {
        std::string tmpl = "/dev/shm/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data())) return tmpl;
    }
    return make_temp_folder(prefix);
}

// Why a FUSE mount cannot be benchmarked here, or empty when /dev/fuse is usable.
inline std::string fuse_missing_reason() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 ? std::string() : "/dev/fuse is not available here";
}

}  // namespace quilta::bench
