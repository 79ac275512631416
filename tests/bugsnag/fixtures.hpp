// Shared pieces of the reporting tests: temporary folders, small files, a minimal report, and the
// crash-reporting endpoint faked on loopback with a wall clock the test moves.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bugsnag/config.hpp"
#include "bugsnag/outbox.hpp"
#include "bugsnag/payload.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/support/fake_service/fake_service.hpp"

namespace quilta::bugsnag::testing {

inline constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef";
inline const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'323'045));  // 2026-01-02T03:04:05Z

using db::testing::TempDir;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// File names directly in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline Payload small_payload(std::string message = "m") {
    Payload p;
    p.api_key = kApiKey;
    p.notifier = {"Quilta Desktop", "0.6.1", "https://quilta.com"};
    Event e;
    e.exceptions = {Exception{"UserReport", std::move(message), {StackFrame{"f", "m", 0}}}};
    e.severity = "error";
    e.severity_reason = {"userSpecifiedSeverity"};
    e.app = {"0.6.1", "production"};
    e.device = {"linux", "test", std::nullopt, "2026-01-02T03:04:05+00:00"};
    p.events.push_back(std::move(e));
    return p;
}

// A configuration of this build writing into `dir`: logs in dir/logs (one line there), the outbox
// in dir/pending_reports.
inline ReportingConfig config_in(const std::filesystem::path& dir) {
    ReportingConfig c;
    c.log_dir = dir / "logs";
    c.outbox_dir = dir / "pending_reports";
    c.api_key = kApiKey;
    c.app_version = "0.6.1";
    c.release_stage = "production";
    c.commit = "abc1234";
    c.notifier_url = "https://quilta.com";
    write_text(c.log_dir / "quilta.2026-01-02.log", "a line\n");
    return c;
}

// The event endpoint on loopback, a wall clock that moves only when told, and options to send there.
struct Endpoint {
    fake::FakeService service;
    std::shared_ptr<rt::ManualClock> clock =
        std::make_shared<rt::ManualClock>(rt::Runtime::global().executor());
    SendOptions options() const {
        SendOptions o;
        o.notify_url = service.base_url();
        o.timeout = std::chrono::milliseconds(5000);
        o.clock = clock;
        return o;
    }
    FlushSummary flush(const std::filesystem::path& outbox) const {
        return rt::block_on(flush_report_outbox(outbox, options()));
    }
    std::size_t posts() const { return service.requests_to("").size(); }
};

}  // namespace quilta::bugsnag::testing
