/*
 * Puts together one report from a user's problem description and a snapshot of the client. What
 * comes from outside the app state is reached through the inputs struct, so a caller can replace
 * the settings and log lookups. The log directory is resolved before the histories and the event
 * are built, and its failure is the only error return. Trimming comes last, because the budget has
 * to measure the finished payload.
 */
#include "bugsnag/user_report.hpp"

#include "base/log.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "bugsnag/builder.hpp"
#include "bugsnag/trim.hpp"
#include "state/app_state.hpp"

namespace quilta::bugsnag {
namespace {

const log::Logger logger("quilta_desktop_lib::bugsnag::user_report");

}  // namespace

std::string_view report_context(ReportSource source) {
    switch (source) {
        case ReportSource::Login: return "Login: report a problem";
        case ReportSource::Troubleshooting: return "Troubleshooting page";
        case ReportSource::FileHistory: return "File history page";
    }
    // Reached only by a value outside the enum.
    return "Troubleshooting page";
}

// `now` is fixed when the struct is made and dates both the transfer history and the event, so
// each report needs a fresh one.
UserReportInputs default_user_report_inputs() {
    UserReportInputs inputs;
    inputs.saved_log_level = []() -> std::optional<std::string> {
        // A failed read and a missing preference both give none, so neither stops the report.
        auto saved = base::read_log_level_preference();
        if (!saved || !*saved) return std::nullopt;
        return (*saved)->level;
    };
    inputs.log_dir = [] { return base::resolve_log_directory(); };
    return inputs;
}

Result<Payload> build_user_report(const state::AppState& state, const ReportingConfig& config,
                                  const UserReportRequest& request, const UserReportInputs& inputs) {
    // A session's identity wins over a typed address; its tokens are not copied anywhere.
    std::optional<User> user;
    if (auto session = state.get_auth_session()) user = User{session->user_id, session->user_email};
    else if (request.reporter_email) user = User{std::nullopt, *request.reporter_email};

    const auto log_level = inputs.saved_log_level ? inputs.saved_log_level() : std::nullopt;
    Json app_state = app_state_section(state, log_level);

    auto log_dir = inputs.log_dir ? inputs.log_dir() : Result<std::filesystem::path>(fail("No log directory"));
    if (!log_dir) {
        logger.error("Failed to resolve app log directory for error report", {{"error", log_dir.error().message}});
        return tl::unexpected(log_dir.error());
    }

    Json transfers = transfer_history_section(state, inputs.now);
    Json file_history = file_history_section(state, request.attached_history);
    auto lines = collect_recent_log_lines(*log_dir);

    Event event = new_event(config, single_exception("UserReport", request.description, "user_report", "submit_error_report", 0),
                            "error", "userSpecifiedSeverity", false, inputs.now);
    event.user = std::move(user);
    // Set after new_event, so it stands whatever stage that put there.
    event.app.release_stage = "production";
    event.meta_data["appState"] = std::move(app_state);
    event.meta_data["logs"] = Json{{"recentLines", log_lines_to_json(lines)}};
    event.meta_data["finderExtensionLogs"] = Json{{"recentLines", Json::array()}};
    event.meta_data["transferHistory"] = std::move(transfers);
    event.meta_data["fileHistory"] = std::move(file_history);
    event.context = std::string(report_context(request.source));
    // A fresh UUID gives each report its own group in Bugsnag, even when two descriptions are
    // identical.
    event.grouping_hash = new_uuid_v4();

    auto payload = wrap_event(config, std::move(event));
    trim_report_payload(payload);
    return payload;
}

}  // namespace quilta::bugsnag
