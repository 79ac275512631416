/*
 * Queues a user's problem report on disk, answers with its id, and sends it in the background
 * afterwards. The command handler stores the payload before it answers, so an id in the answer
 * means that the report is in the outbox. The flush waits in the call's after-answer list, and its
 * result reaches the window as an event carrying the same id.
 */
#include "commands/bugsnag.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "ipc/dispatcher.hpp"
#include "json/utf8.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::bugsnag");

bugsnag::ReportSource report_source(ipc::ReportSource source) {
    switch (source) {
        case ipc::ReportSource::Login: return bugsnag::ReportSource::Login;
        case ipc::ReportSource::Troubleshooting: return bugsnag::ReportSource::Troubleshooting;
        case ipc::ReportSource::FileHistory: return bugsnag::ReportSource::FileHistory;
    }
    // Reached only by a value outside the enumerators, which is then reported as Troubleshooting.
    return bugsnag::ReportSource::Troubleshooting;
}

}  // namespace

// Exceptions stop here because the flush task calls this while detached, with no caller to catch
// them.
void emit_report_status(ipc::AppHandle& app, std::string_view id, std::string_view state) {
    try {
        app.emit(bugsnag::kReportStatusEvent, ipc::Json{{"id", id}, {"state", state}});
    } catch (...) {
    }
}

rt::Task<void> run_report_flush_task(ipc::AppHandle& app, std::filesystem::path outbox, std::string id,
                                     bugsnag::SendOptions options) {
    auto summary = co_await bugsnag::flush_report_outbox(outbox, std::move(options));
    (void)summary;
    // The summary is set aside: the page wants the state of this one report, which is looked up by
    // id once the flush is over.
    emit_report_status(app, id, bugsnag::report_state(outbox, id));
}

void register_report_commands(ipc::Dispatcher& dispatcher, ReportCommandEnv env) {
    // Gaps are filled before the handler copies `env`, so it can call all three functions
    // unchecked.
    if (!env.config) env.config = [] { return bugsnag::reporting_config(); };
    if (!env.inputs) env.inputs = [] { return bugsnag::default_user_report_inputs(); };
    if (!env.send_options) env.send_options = [] { return bugsnag::configured_send_options(); };
    dispatcher.handle<ipc::cmd::SubmitErrorReport, state::AppState>(
        [env](ipc::CallContext ctx, std::shared_ptr<state::AppState> state, std::string description,
              ipc::ReportSource source, std::optional<std::string> reporter_email,
              std::optional<ipc::HistorySubject> attached) -> ipc::Task<Result<std::string>> {
            bugsnag::UserReportRequest request;
            request.description = std::move(description);
            request.source = report_source(source);
            if (reporter_email) {
                // An address of nothing but white space counts as not given, and the field stays
                // unset.
                auto trimmed = json::trim_unicode_whitespace(*reporter_email);
                if (!trimmed.empty()) request.reporter_email = std::move(trimmed);
            }
            if (attached) request.attached_history = bugsnag::AttachedHistory{attached->local_id, attached->node_kind};

            const bugsnag::ReportingConfig* config = env.config();
            if (!config) co_return fail("Failed to save report: crash reporting is not set up");
            auto payload = bugsnag::build_user_report(*state, *config, request, env.inputs());
            if (!payload) co_return tl::unexpected(payload.error());

            const auto outbox = config->outbox_dir;
            auto queued = bugsnag::enqueue_report(outbox, std::move(*payload), bugsnag::kUserReportKind);
            if (!queued) {
                logger.error("Failed to persist user error report to disk", {{"error", queued.error().message}});
                co_return fail("Failed to save report: " + queued.error().message);
            }
            logger.info("User error report saved to outbox", {{"report_id", *queued}});
            // Fetched here because the callback below is a plain function and cannot await it.
            auto executor = co_await boost::asio::this_coro::executor;
            // Sent once the id is on its way: the page matches the report's status by that id.
            ctx.after_answer->push_back([executor, &app = ctx.app, outbox, id = *queued, options = env.send_options()]() mutable {
                // The moves empty the callback's captures, so it is good for one call. `app` is
                // held by reference and must outlive the detached task; the send options were
                // already read when the callback was made.
                rt::spawn_detached(executor, run_report_flush_task(app, std::move(outbox), std::move(id), std::move(options)),
                                   "run_report_flush_task");
            });
            co_return *queued;
        });
}

}  // namespace quilta::commands
