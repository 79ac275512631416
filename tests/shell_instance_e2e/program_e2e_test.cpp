// The built program itself, started under Xvfb with a temporary HOME, its base URLs pointing at
// the fake service through the environment and a login stored in auth.json: it restores the
// login, makes its start-up calls to the fake and no other service, and quits cleanly on SIGTERM,
// its last log line being "Quilta exiting".
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "authorization/stored_auth.hpp"
#include "base/paths.hpp"
#include "platform/credentials/memory_store.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"

extern char** environ;

namespace quilta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls `done` (bounded, real time) while the program runs in its own process.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<nlohmann::json> log_lines(const fs::path& home) {
    std::vector<nlohmann::json> lines;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(home / ".local/state/com.quilta.desk/logs", ec)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object()) lines.push_back(std::move(value));
        }
    }
    return lines;
}

std::string message_of(const nlohmann::json& line) { return line["fields"].value("message", ""); }

TEST(Program, RestoresTheStoredLoginAgainstTheConfiguredServiceAndQuitsOnSigterm) {
    const auto home = testing::make_temp_home("quilta-program-e2e-");
    fake::FakeService service;
    auto account = fake::install_account_handlers(service);
    testing::use_fake_service(service);  // the environment the program inherits

    credentials::MemoryCredentialStore unused;
    authorization::AuthStorage storage{unused, base::resolve_app_data_path()};
    const authorization::StoredAuth login{"access-0", UtcTime::from(std::chrono::system_clock::now() + 2h), "u1",
                                          "ada@example.com", "refresh-0"};
    ASSERT_TRUE(authorization::persist_auth_to_file_store(storage, login));
    // Trace shows every API call's address in the log.
    fs::create_directories(base::resolve_app_data_path());
    std::ofstream(base::resolve_app_data_path({"settings.json"})) << R"({"log_level":{"level":"trace"}})";

    char program[] = QUILTA_DESKTOP_PATH;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);

    // The restored login's first call: the install registration, with the stored token. The signal comes
    // once the first cycle listed the shares, so the exit meets the cycle's last steps (the icon pass).
    const bool registered = eventually([&] { return service.count("v1.0/user/apps/install") > 0; });
    eventually([&] { return service.count("v1.0/user/me/list/shares/") > 0; });
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(registered);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(service.requests_to("v1.0/user/apps/install").at(0).bearer(), "access-0");
    EXPECT_EQ(service.count("v1.0/oauth/token"), 0u);  // still valid: no refresh

    const auto lines = log_lines(home);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> messages;
    std::size_t calls = 0;
    for (const auto& line : lines) {
        messages.push_back(message_of(line));
        if (messages.back() == "Service base URLs") {
            EXPECT_EQ(line["fields"]["api_base_url"], service.base_url());
            EXPECT_EQ(line["fields"]["web_base_url"], service.base_url());
        }
        if (messages.back() == "Making API Call") {
            ++calls;
            EXPECT_EQ(line["fields"]["to"].get<std::string>().rfind(service.base_url(), 0), 0u) << line.dump();
        }
    }
    EXPECT_GT(calls, 0u);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Restored auth session"), messages.end());
    // Every task and timer ended before the program said it was leaving.
    EXPECT_EQ(messages.back(), "Quilta exiting");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Background tasks still running at exit"), 0);
    fs::remove_all(home);
}

}  // namespace
}  // namespace quilta
