/*
 * Answers the callbacks by which the cloud-files layer asks about or reports changes to
 * placeholders. Deletes, renames and dehydrations are checked and acknowledged here, fetches are
 * handed on, and other notices are logged or passed to the completion handler. A check decodes the
 * identity, applies its refusals and only then acknowledges through the request's ticket; a
 * database connection it takes is released before that. A delete spans two callbacks joined by the
 * in-flight set in ProviderState: the check inserts the identity's text, and the completion
 * removes it or hands over to the handler.
 */
#include "cloud_filter/provider/change_callbacks.hpp"

#include <filesystem>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud_filter/delete_in_flight.hpp"
#include "cloud_filter/identity.hpp"
#include "cloud_filter/provider/destination.hpp"
#include "cloud_filter/provider/enumeration.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/shares.hpp"
#include "db/sql.hpp"
#include "skyvane/tickets.hpp"
#include "state/app_state.hpp"

namespace quilta::cloud_filter {
namespace {

namespace fs = std::filesystem;

const log::Logger logger("quilta_desktop_lib::cloud_filter::change_callbacks");

using skyvane::ProviderError;
using skyvane::Request;
using Kind = PlaceholderIdentity::Kind;

// The provider's own clean-up (stale organisation or workspace folders and the desktop.ini
// inside them) must be able to remove what it created; only other processes are refused.
bool from_own_process(const cf::ProcessInfo& process) {
    return process.process_id == static_cast<std::uint32_t>(::getpid());
}

// Logs the reason and turns it into a failed outcome. The ticket is not touched here: the refusal
// travels back as the return value, so callers must co_return it.
skyvane::Outcome refuse(std::string_view denied, const ProviderError& error, const std::string& kind) {
    logger.error(denied, {{"error", error.message()}, {"kind", kind}});
    return skyvane::failed(error);
}

// The container of a note file (workspace or share id); none for any other file, or when the
// row cannot be read (the check never refuses for lack of information).
std::optional<std::string> note_container(db::DbConnection& conn, const PlaceholderIdentity& identity) {
    if (identity.kind == Kind::WorkspaceFile) {
        auto row = db::load_workspace_file_by_file_id(conn, identity.id);
        // Files of other types fall through to none, so the container rule in check_rename does
        // not hold them back.
        if (row && row->node_type == "note") return row->workspace_id;
    } else if (identity.kind == Kind::ShareFile) {
        auto row = db::load_share_file_by_file_id(conn, identity.id);
        if (row && row->node_type == "note") return row->share_id;
    }
    return std::nullopt;
}

// Whether an upload job that has not finished concerns the file: a replace naming one of its
// ids, or the first upload of a file created here (the staged copy is named by its temp id).
skyvane::ProviderResult<bool> upload_pending(db::DbConnection& conn, const PlaceholderIdentity& identity) {
    // A job may name the file by its local id or by the service's id, so the second is looked up
    // first and stays empty when the row has none.
    std::optional<std::string> server_id;
    if (identity.kind == Kind::WorkspaceFile) {
        auto row = db::load_workspace_file_by_file_id(conn, identity.id);
        // A missing row is no error, since the staged copy's name can still match below. Other
        // database errors are passed up, and answer_dehydrate refuses on them.
        if (!row && !db::is_not_found(row.error())) return tl::unexpected(ProviderError::db_query(row.error()));
        if (row) server_id = row->server_file_id;
    } else {
        // This branch takes whatever is not a workspace file for a share file, so callers must
        // pass only these two kinds.
        auto row = db::load_share_file_by_file_id(conn, identity.id);
        if (!row && !db::is_not_found(row.error())) return tl::unexpected(ProviderError::db_query(row.error()));
        if (row) server_id = row->server_file_id;
    }
    struct Job {
        std::string temp_path;
        std::string target;
    };
    auto jobs = db::lookup_rows(conn,
                                "SELECT temp_file_path, target_json FROM upload_jobs WHERE status_category != 'completed' "
                                "AND status_category != 'failed'",
                                {}, [](SQLite::Statement& s) {
                                    // The two reads follow the column order of the SELECT, so
                                    // change them together.
                                    db::RowReader r(s);
                                    Job j;
                                    j.temp_path = r.text();
                                    j.target = r.text();
                                    return j;
                                });
    if (!jobs) return tl::unexpected(ProviderError::db_query(jobs.error()));
    for (const auto& job : *jobs) {
        // A staged copy "/tmp/ab12.docx" has the stem "ab12" and matches the id "ab12". Jobs
        // without a staged copy are passed over first, because an empty path has an empty stem.
        if (!job.temp_path.empty() && fs::path(job.temp_path).stem() == identity.id) return true;
        // With exceptions turned off, malformed text gives a discarded value. That is no object,
        // so the job is skipped by the next test instead of ending the search.
        auto target = nlohmann::json::parse(job.target, nullptr, false);
        // The expected form is an object with one member whose key names the variant, such as
        // {"ReplaceInShare": {"file_id": "ab12"}}.
        if (!target.is_object() || target.size() != 1) continue;
        const auto member = target.cbegin();  // an iterator, not the proxy `items()` gives
        const std::string& variant = member.key();
        const nlohmann::json& fields = member.value();
        if ((variant != "ReplaceInWorkspace" && variant != "ReplaceInShare") || !fields.is_object()) continue;
        auto id = fields.find("file_id");
        if (id == fields.end() || !id->is_string()) continue;
        const auto text = id->get<std::string>();
        if (text == identity.id || (server_id && text == *server_id)) return true;
    }
    return false;
}

}  // namespace

rt::Task<skyvane::Outcome> check_delete(ProviderState& state, const Request<cf::DeleteParams>& r) {
    const auto identity = parse_placeholder_identity_blob(r.identity_blob());
    const auto kind = log_placeholder_identity(identity);
    logger.info("delete", {{"kind", kind}, {"is_dir", (r.params.flags & 1u) != 0}});
    if (identity.is_structural() && !from_own_process(r.process_info())) {
        logger.warn("denying delete of structural placeholder", {{"kind", kind}});
        co_return refuse("delete denied", ProviderError::not_permitted(), kind);
    }
    // Insertion and removal must use the same printed form. The deleted callback prints the parsed
    // identity again in the same way, so it arrives at the same key.
    const auto text = fmt_placeholder_identity(identity);
    const bool node = !identity.is_structural();
    // Inserted before the acknowledgement, because the delete may go ahead as soon as it is
    // granted, and its completion must find the entry in place. Structural items are left out of
    // the set.
    if (node) state.delete_in_flight().insert(text);
    auto ack = skyvane::execute_ack_delete(r.ticket(), 0, cf::status::kSuccess);
    if (ack) co_return skyvane::Outcome{};
    // The delete was not granted, so the entry is taken back; otherwise the item would go on
    // counting as being deleted.
    if (node) remove_delete_in_flight(state, text);
    co_return refuse("delete denied", ProviderError::mutation_failed("pass(delete): " + ack.error().text()), kind);
}

// The refusals run in order: structural items moved by another process, notes leaving their
// container, then whatever the completion handler objects to. Only a rename that passes all three
// is acknowledged.
rt::Task<skyvane::Outcome> check_rename(ProviderState& state, const Request<cf::RenameParams>& r,
                                        CompletionHandler* completions) {
    const auto identity = parse_placeholder_identity_blob(r.identity_blob());
    const auto kind = log_placeholder_identity(identity);
    const auto& target = skyvane::rename_target_path(r);
    logger.info("rename", {{"kind", kind}, {"target", target}});
    if (identity.is_structural() && !from_own_process(r.process_info())) {
        logger.warn("denying rename of structural placeholder", {{"kind", kind}});
        co_return refuse("rename denied", ProviderError::not_permitted(), kind);
    }
    if (identity.kind == Kind::WorkspaceFile || identity.kind == Kind::ShareFile) {
        bool crosses = false;
        {
            std::optional<db::DbConnection> conn;
            // Without application state or a connection the note check is skipped and the rename
            // goes on. answer_dehydrate decides the other way, since there content could be lost.
            if (state.app().state) conn = state.app().state->get_db_connection();
            if (conn) {
                if (auto container = note_container(*conn, identity)) {
                    // What the destination folder stands for; a failure lets the rename through.
                    auto parent = fs::path(target).parent_path();
                    if (!parent.empty()) {
                        auto dest = resolve_destination_parent(*conn, parent);
                        // Both a failed lookup and an empty result leave `crosses` false. A note
                        // from container A moved into a folder of B sets it, while a move within A
                        // does not.
                        crosses = dest && *dest && (*dest)->container_id != *container;
                    }
                }
            }
        }  // released before the acknowledgement
        if (crosses) {
            logger.warn("denying rename: notes cannot transfer between containers", {{"kind", kind}});
            co_return refuse("rename denied", ProviderError::not_permitted(), kind);
        }
    }
    // Refused now, while the program can still be told: once moved, it would stay where the
    // service never hears of it.
    if (completions) {
        if (auto why = completions->refuse_rename(state, r)) {
            logger.warn("denying rename: the service cannot carry it", {{"kind", kind}, {"reason", *why}});
            // The warning above already carries the reason, so this returns the failure directly
            // instead of logging it a second time through refuse.
            co_return skyvane::failed(ProviderError::not_permitted());
        }
    }
    auto ack = skyvane::execute_ack_rename(r.ticket(), 0, cf::status::kSuccess);
    if (ack) co_return skyvane::Outcome{};
    co_return refuse("rename denied", ProviderError::mutation_failed("pass(rename): " + ack.error().text()), kind);
}

// Only workspace and share files are checked for unfinished uploads. Other kinds go straight to
// the acknowledgement.
rt::Task<skyvane::Outcome> answer_dehydrate(ProviderState& state, const Request<cf::DehydrateParams>& r) {
    const auto identity = parse_placeholder_identity_blob(r.identity_blob());
    const auto kind = log_placeholder_identity(identity);
    const auto info = skyvane::dehydrate_info(r.params);
    logger.info("dehydrate",
                {{"kind", kind},
                 {"info", fmt::format("Dehydrate {{ background: {}, reason: {} }}", info.background,
                                      info.reason ? std::string(skyvane::dehydration_reason_name(*info.reason)) : "None")},
                 {"path", r.full_path()}});
    // Dropping the local content of a file whose upload has not finished could lose the only
    // copy of the user's change.
    if (identity.kind == Kind::WorkspaceFile || identity.kind == Kind::ShareFile) {
        std::optional<db::DbConnection> conn;
        if (state.app().state) conn = state.app().state->get_db_connection();
        // Without a database nobody can tell whether an upload is still waiting, so the content is
        // kept and the request refused.
        if (!conn) {
            logger.error("dehydrate denied", {{"error", ProviderError::db_unavailable().message()}, {"kind", kind}});
            co_return skyvane::failed(skyvane::CallbackFailure::DehydrationDisallowed);
        }
        auto pending = upload_pending(*conn, identity);
        // An error counts like a pending upload: content is dropped only after a lookup that
        // succeeded and found no unfinished job. The first operand must come first, because
        // `*pending` may be read only when there is a value.
        if (!pending || *pending) {
            logger.error("dehydrate denied",
                         {{"error", pending ? std::string("upload not finished") : pending.error().message()}, {"kind", kind}});
            co_return skyvane::failed(skyvane::CallbackFailure::DehydrationDisallowed);
        }
    }
    auto ack = skyvane::execute_ack_dehydrate(r.ticket(), 0, cf::status::kSuccess, {});
    if (ack) co_return skyvane::Outcome{};
    co_return refuse("dehydrate denied", ProviderError::mutation_failed("pass(dehydrate): " + ack.error().text()), kind);
}

// ---- the provider's bodies ------------------------------------------------------------------

rt::Task<skyvane::Outcome> ProviderCallbacks::fetch_data(ProviderState& state, const Request<cf::FetchDataParams>& r) {
    // The namespace is spelled out because the bare name would find this member function instead
    // of the free one. The other forwarding bodies do the same where the names coincide.
    co_return co_await cloud_filter::fetch_data(state, r, hydration_);
}
rt::Task<void> ProviderCallbacks::cancel_fetch_data(ProviderState& state, const Request<cf::CancelFetchDataParams>& r) {
    co_await cloud_filter::cancel_fetch_data(state, r);
}
rt::Task<skyvane::Outcome> ProviderCallbacks::fetch_placeholders(ProviderState& state,
                                                                 const Request<cf::FetchPlaceholdersParams>& r) {
    co_return co_await cloud_filter::fetch_placeholders(state, r);
}
rt::Task<void> ProviderCallbacks::cancel_fetch_placeholders(ProviderState&,
                                                            const Request<cf::CancelFetchPlaceholdersParams>& r) {
    const auto info = skyvane::cancel_fetch_placeholders_info(r.params);
    logger.debug("cancel_fetch_placeholders",
                 {{"path", r.full_path()},
                  {"info", fmt::format("CancelFetchPlaceholders {{ timeout: {}, user_cancelled: {} }}", info.timeout,
                                       info.user_cancelled)}});
    // This statement makes the body a coroutine. Without it the function would have to build and
    // return a task itself.
    co_return;
}
rt::Task<void> ProviderCallbacks::opened(ProviderState&, const Request<cf::OpenCompletionParams>& r) {
    const auto info = skyvane::opened_info(r.params);
    logger.trace("opened", {{"path", r.full_path()},
                            {"info", fmt::format("Opened {{ metadata_corrupt: {}, metadata_unsupported: {} }}",
                                                 info.metadata_corrupt, info.metadata_unsupported)}});
    co_return;
}
rt::Task<void> ProviderCallbacks::closed(ProviderState&, const Request<cf::CloseCompletionParams>& r) {
    logger.trace("closed", {{"path", r.full_path()}, {"deleted", (r.params.flags & 1u) != 0}});
    co_return;
}
rt::Task<skyvane::Outcome> ProviderCallbacks::dehydrate(ProviderState& state, const Request<cf::DehydrateParams>& r) {
    co_return co_await answer_dehydrate(state, r);
}
rt::Task<void> ProviderCallbacks::dehydrated(ProviderState&, const Request<cf::DehydrateCompletionParams>& r) {
    const auto info = skyvane::dehydrated_info(r.params);
    logger.debug("dehydrated", {{"info", fmt::format("Dehydrated {{ background: {}, already_hydrated: {} }}",
                                                     info.background, info.already_hydrated)}});
    co_return;
}
rt::Task<skyvane::Outcome> ProviderCallbacks::delete_(ProviderState& state, const Request<cf::DeleteParams>& r) {
    co_return co_await check_delete(state, r);
}
rt::Task<void> ProviderCallbacks::deleted(ProviderState& state, const Request<cf::DeleteCompletionParams>& r) {
    if (r.params.outcome != cf::status::kSuccess) {
        // Accepted, then not done: the item stays, and nothing is to be sent.
        logger.warn("delete did not complete", {{"path", r.full_path()}, {"status", fmt::format("0x{:08X}", r.params.outcome)}});
        // Undoes what check_delete inserted, since the item still exists and must not be treated
        // as going away.
        remove_delete_in_flight(state, fmt_placeholder_identity(parse_placeholder_identity_blob(r.identity_blob())));
        co_return;
    }
    if (completions_) {
        // With a handler present, this function does not touch the in-flight entry on success;
        // what happens to it is then up to on_deleted.
        co_await completions_->on_deleted(state, r);
        co_return;
    }
    // With no handler nothing more follows the delete, so the entry ends here.
    remove_delete_in_flight(state, fmt_placeholder_identity(parse_placeholder_identity_blob(r.identity_blob())));
}
rt::Task<skyvane::Outcome> ProviderCallbacks::rename(ProviderState& state, const Request<cf::RenameParams>& r) {
    // The handler is only borrowed for the check and may be null, in which case its question is
    // skipped.
    co_return co_await check_rename(state, r, completions_.get());
}
rt::Task<void> ProviderCallbacks::renamed(ProviderState& state, const Request<cf::RenameCompletionParams>& r) {
    // A rename keeps no in-flight entry, so one that was accepted but did not complete leaves
    // nothing to undo. It is logged, and the handler is not told.
    if (r.params.outcome != cf::status::kSuccess) {
        logger.warn("rename did not complete", {{"path", skyvane::rename_source_path(r)},
                                                {"status", fmt::format("0x{:08X}", r.params.outcome)}});
        co_return;
    }
    if (completions_) co_await completions_->on_renamed(state, r);
}

}  // namespace quilta::cloud_filter
