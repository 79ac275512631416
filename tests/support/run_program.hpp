// Runs a real program the way a user would (an argument vector, no shell) and collects what it
// writes, for tests that drive the mount with ordinary tools.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quilta::testing {

struct Run {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out, err;
};

inline std::string drain_fd(int fd) {
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs `argv` in `cwd` (empty: this process's) in the C locale. Stderr goes to a file in
// `scratch` so neither pipe can fill while the other is read.
inline Run run_program(std::vector<std::string> argv, const std::filesystem::path& scratch,
                       const std::filesystem::path& cwd = {}) {
    Run r;
    // Everything the child needs is made before the fork: the child of a process with other
    // threads may not allocate (a lock another thread held at the fork stays held in it).
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text{"LC_ALL=C"};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 7) != "LC_ALL=") env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const auto err_path = scratch / "stderr.txt";
    int out[2];
    if (::pipe(out) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(out[1], 1);
        if (err >= 0) ::dup2(err, 2);
        if (null >= 0) ::dup2(null, 0);
        ::close(out[0]);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execvpe(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    r.out = drain_fd(out[0]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    std::ifstream in(err_path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    return r;
}

}  // namespace quilta::testing
