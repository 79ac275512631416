// The fake service's in-memory account. Endpoint groups keep their state here, each in its own
// member group, so that tests can arrange and inspect it (`FakeService::with_account`).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quilta::fake {

struct FakeAccount {
    // Who is signed in and which access tokens the service accepts (empty: any token).
    std::string user_id = "user-1";
    std::string email = "user@example.com";
    std::set<std::string> valid_access_tokens;

    // Answers of "current/ping/".
    std::uint64_t pings = 0;

    // Crash reports accepted on the root path, as received (the bodies, parsed).
    std::vector<nlohmann::json> crash_reports;

    bool accepts(const std::string& token) const {
        return valid_access_tokens.empty() || valid_access_tokens.count(token) > 0;
    }
};

}  // namespace quilta::fake
