/*
 * Assembles the record from which the upload processor is built. Each service is a small function
 * that turns the pipeline's call into one of a neighbouring area and its result into a type the
 * pipeline knows. They hold the application state themselves but the session only weakly, so a
 * processor does not keep a session alive.
 */
#include "app/upload_link.hpp"

#include "authorization/session.hpp"
#include "mutations/enqueue.hpp"
#include "placeholders/dest.hpp"
#include "state/app_state.hpp"
#include "stored/credits.hpp"
#include "stored/notify.hpp"

namespace quilta::app {

upload::UploadProcessor make_app_upload_processor(const Application& app, std::weak_ptr<authorization::Session> session,
                                                  std::function<void(std::string, upload::CompletionKind)> complete_placeholder) {
    upload::UploadApp up;
    up.state = app.state;
    // Sends events without data, as a null JSON value, and drops them when there is no shell. The
    // credit refresh below uses the same function.
    auto emit = [shell = app.shell](std::string_view event) {
        if (shell) shell->emit(event, ipc::Json());
    };
    up.emit = emit;
    auto& s = up.services;
    s.refresh_auth = [session](std::string token) -> rt::Task<upload::UploadAuthRefresh> {
        auto held = session.lock();
        // Without a session there is no login to refresh, so the answer is the same as for an
        // expired one.
        if (!held) co_return upload::UploadAuthRefresh::NotPossible;
        auto refresh = authorization::refresh_auth_single_flight(held, std::move(token));
        const auto outcome = co_await std::move(refresh);
        switch (outcome) {
            case authorization::RefreshOutcome::Refreshed:
            // A refresh that had already happened serves the upload as well as a new one, so both
            // give Refreshed.
            case authorization::RefreshOutcome::AlreadyRefreshed:
                co_return upload::UploadAuthRefresh::Refreshed;
            case authorization::RefreshOutcome::AuthExpired:
                co_return upload::UploadAuthRefresh::NotPossible;
            case authorization::RefreshOutcome::Failed:
                break;
        }
        // Only Failed gets here: the attempt went wrong but the login was not declared expired, so
        // it is kept apart from NotPossible.
        co_return upload::UploadAuthRefresh::Transient;
    };
    s.enqueue_delete = [](db::DbConnection& conn, std::string_view type, std::string_view container, std::string_view kind,
                          std::string_view node) { return mutations::enqueue_delete_mutation(conn, type, container, kind, node); };
    s.reconcile_placement = [](db::DbConnection& conn, std::string_view type, std::string_view container, std::string_view real_id,
                               std::string_view temp_id, std::string_view name, std::string_view parent) -> VoidResult {
        auto r = placeholders::reconcile_post_placement_rename(conn, type, container, real_id, temp_id, name, parent);
        // The pipeline takes a plain VoidResult, so only the text of the placeholder layer's error
        // is passed on.
        if (!r) return fail(r.error().message());
        return {};
    };
    s.notify_full_resync = [state = app.state] { stored::notify_filesystem_changed(*state, {stored::FilesystemChange::FullResync{}}); };
    s.complete_placeholder = std::move(complete_placeholder);
    s.refresh_org_credits = [state = app.state, emit](std::string org_id) {
        return stored::refresh_org_credit_usage(*state, std::move(org_id), emit);
    };
    return upload::make_upload_processor(std::move(up));
}

}  // namespace quilta::app
