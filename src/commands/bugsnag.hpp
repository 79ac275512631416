// submit_error_report: the user's problem report, queued in the outbox, and the background flush
// that tells the window where that report ended up ("error-report-status").
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bugsnag/config.hpp"
#include "bugsnag/outbox.hpp"
#include "bugsnag/user_report.hpp"
#include "runtime/runtime.hpp"

namespace quilta::ipc {
class AppHandle;
class Dispatcher;
}  // namespace quilta::ipc

namespace quilta::commands {

// Emits "error-report-status" {id, state}; a failure to emit is ignored.
void emit_report_status(ipc::AppHandle& app, std::string_view id, std::string_view state);

// Flushes the outbox, then tells the window the state of report `id` ("sent", "failed" or
// "retrying", the last also when another flush was running). `app` must outlive the task.
rt::Task<void> run_report_flush_task(ipc::AppHandle& app, std::filesystem::path outbox, std::string id,
                                     bugsnag::SendOptions options);

// What the command reads; each empty function takes the program's own.
struct ReportCommandEnv {
    std::function<const bugsnag::ReportingConfig*()> config;
    std::function<bugsnag::UserReportInputs()> inputs;
    std::function<bugsnag::SendOptions()> send_options;
};

void register_report_commands(ipc::Dispatcher& dispatcher, ReportCommandEnv env = {});

}  // namespace quilta::commands
