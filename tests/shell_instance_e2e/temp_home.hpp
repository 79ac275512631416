// The end-to-end set-up. A private HOME for one run: the XDG folders fall back below it, the runtime folder
// (single-instance lock and socket) is its "run", and the login is kept in auth.json.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quilta/api/base_urls.hpp"
#include "tests/support/fake_service/fake_service.hpp"

namespace quilta::testing {

inline std::filesystem::path make_temp_home(const std::string& prefix) {
    auto home = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("USE_FILE_STORE", "1", 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    return home;
}

// Points the program's service client at the fake service, as a tester would: through the
// environment, which start-up reads (and for the test's own calls before that).
inline void use_fake_service(const fake::FakeService& service) {
    setenv(std::string(api::kApiBaseUrlEnv).c_str(), service.base_url().c_str(), 1);
    setenv(std::string(api::kWebBaseUrlEnv).c_str(), service.base_url().c_str(), 1);
    api::install_api_context(std::make_shared<api::ApiContext>(api::configured_api_config()));
}

}  // namespace quilta::testing
