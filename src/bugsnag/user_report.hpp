// The problem report a user files from the login, troubleshooting or file-history page: the user's
// text as one event with a snapshot of the client (sections.hpp) and the recent log lines, trimmed
// to the service's limit. The IPC command (commands/bugsnag) queues it and starts a flush.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bugsnag/config.hpp"
#include "bugsnag/payload.hpp"
#include "bugsnag/sections.hpp"
#include "runtime/error.hpp"

namespace quilta::state { class AppState; }

namespace quilta::bugsnag {

enum class ReportSource { Login, Troubleshooting, FileHistory };

// "Login: report a problem", "Troubleshooting page", "File history page".
std::string_view report_context(ReportSource source);

struct UserReportRequest {
    std::string description;
    ReportSource source = ReportSource::Troubleshooting;
    std::optional<std::string> reporter_email;  // trimmed by the command; empty counts as none
    std::optional<AttachedHistory> attached_history;
};

// What the builder reads besides the state: the saved log level (none: "info") and the log
// directory (its error fails the report).
struct UserReportInputs {
    std::function<std::optional<std::string>()> saved_log_level;
    std::function<Result<std::filesystem::path>()> log_dir;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};
// The program's own: the settings store's "log_level" and the resolved log directory.
UserReportInputs default_user_report_inputs();

// The complete, trimmed payload, or the log directory's error text.
Result<Payload> build_user_report(const state::AppState& state, const ReportingConfig& config,
                                  const UserReportRequest& request, const UserReportInputs& inputs);

}  // namespace quilta::bugsnag
