// The built program as a process of its own for the end-to-end tests: a login stored for it in
// the temporary HOME, its start, its end (the mount let go of when it was killed), what it logged,
// and a bounded real-time wait on a condition while it works.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "authorization/stored_auth.hpp"
#include "base/paths.hpp"
#include "platform/credentials/memory_store.hpp"

extern char** environ;

namespace quilta::testing {

// Polls `done` until `deadline` (real time): the program's quiet periods and waits are its own.
inline bool eventually_by(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return eventually_by(std::chrono::steady_clock::now() + limit, done);
}

// A login the program restores at start, valid for two hours, kept in auth.json under HOME.
inline bool store_login() {
    credentials::MemoryCredentialStore unused;
    authorization::AuthStorage auth{unused, base::resolve_app_data_path()};
    const authorization::StoredAuth login{"access-0",
                                          UtcTime::from(std::chrono::system_clock::now() + std::chrono::hours(2)), "u1",
                                          "ada@example.com", "refresh-0"};
    return authorization::persist_auth_to_file_store(auth, login).has_value();
}

// What the program logged under `home`, for a failure seen only on a loaded machine: its last
// lines of every level but debug and trace.
inline void print_program_log(const std::filesystem::path& home) {
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(home / ".local" / "state", ec)) {
        if (f.path().extension() != ".log") continue;
        std::ifstream in(f.path());
        std::deque<std::string> tail;
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"level\":\"DEBUG\"") != std::string::npos || line.find("\"level\":\"TRACE\"") != std::string::npos)
                continue;
            tail.push_back(std::move(line));
            if (tail.size() > 80) tail.pop_front();
        }
        std::cerr << "--- the program's log, " << f.path().filename().string() << ", last lines:\n";
        for (const auto& l : tail) std::cerr << l.substr(0, 400) << "\n";
    }
    // The failures once more, after the log: a report that keeps only an output's ends keeps them.
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
        std::cerr << "--- the failures of " << test->name() << ", again:\n";
        const auto& result = *test->result();
        for (int i = 0; i < result.total_part_count(); ++i) {
            const auto& part = result.GetTestPartResult(i);
            if (part.failed())
                std::cerr << (part.file_name() ? part.file_name() : "?") << ":" << part.line_number() << ": "
                          << std::string(part.summary()).substr(0, 1500) << "\n";
        }
    }
}

// The program binary with the test's environment, serving its mount at `mount`; stopped when it goes.
class ProgramProcess {
public:
    ProgramProcess() = default;
    ~ProgramProcess() { stop(); }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    // `through` (say setpriv and its options) runs the program in its place, keeping its pid.
    bool start(std::filesystem::path mount, std::vector<std::string> through = {}) {
        mount_ = std::move(mount);
        through.emplace_back(QUILTA_DESKTOP_PATH);
        std::vector<char*> argv;
        for (auto& a : through) argv.push_back(a.data());
        argv.push_back(nullptr);
        return ::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    }
    // SIGKILL: its mount stays as a killed program leaves it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    // Killed if still running, and then its mount let go of.
    void stop() {
        if (pid_ <= 0) return;
        kill();
        std::system(("fusermount3 -uz '" + mount_.string() + "' 2>/dev/null").c_str());
    }
    // SIGTERM; the wait status it ended with.
    int terminate() {
        int status = -1;
        ::kill(pid_, SIGTERM);
        if (::waitpid(pid_, &status, 0) == pid_) pid_ = 0;
        return status;
    }

private:
    std::filesystem::path mount_;
    pid_t pid_ = 0;
};

}  // namespace quilta::testing
