// The built program as a user runs it, for benchmarks that time it whole: started quietly under
// this X server with a stored login, stopped as the desktop stops it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "authorization/stored_auth.hpp"
#include "base/paths.hpp"
#include "platform/credentials/memory_store.hpp"
#include "quilta/api/base_urls.hpp"

extern char** environ;

namespace quilta::bench {

// Points the program at the service and stores its login in the file store of the current HOME
// (a temp home, see tests/shell_instance_e2e/temp_home.hpp); false when it could not be stored.
inline bool sign_in_for_program(const std::string& base_url, const std::string& access_token) {
    setenv(std::string(api::kApiBaseUrlEnv).c_str(), base_url.c_str(), 1);
    setenv(std::string(api::kWebBaseUrlEnv).c_str(), base_url.c_str(), 1);
    credentials::MemoryCredentialStore unused;
    authorization::AuthStorage storage{unused, base::resolve_app_data_path()};
    const authorization::StoredAuth login{access_token,
                                          UtcTime::from(std::chrono::system_clock::now() + std::chrono::hours(2)), "u1",
                                          "ada@example.com", "refresh-0"};
    return static_cast<bool>(authorization::persist_auth_to_file_store(storage, login));
}

inline bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Starts the program with its output thrown away; its pid, or -1.
inline pid_t spawn_quietly(const std::string& program) {
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Asks the program to quit, kills it after 20 s, and takes down a mount it left behind.
inline void stop_program(pid_t pid, const std::filesystem::path& mount) {
    using namespace std::chrono_literals;
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && ::waitpid(pid, nullptr, WNOHANG) == 0) std::this_thread::sleep_for(20ms);
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::system(("fusermount3 -uz '" + mount.string() + "' 2>/dev/null").c_str());
}

}  // namespace quilta::bench
