/*
 * Recognises new files whose upload was ended by a delete and starts them over under a new id.
 * Both entry points read the identity from the placeholder and judge it by the file row, the
 * transfer history and the upload jobs. The intake repeats that judgement because things may have
 * changed since the sweep asked. Its order matters: first the new file is recorded, then the
 * placeholder takes the new identity, and only then is the upload processor woken.
 */
#include "local/unsent.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/sql.hpp"
#include "db/temp_ids.hpp"
#include "local/tree.hpp"
#include "state/app_state.hpp"
#include "upload/state.hpp"
#include "upload/temp_uploads.hpp"

namespace quilta::local {

namespace fs = std::filesystem;
using cloud_filter::PlaceholderIdentity;

namespace {

// The same logger name as in watcher.cpp, so the lines of both appear under one source.
const log::Logger logger("quilta_desktop_lib::local::watcher");
constexpr auto kWorkspaceFile = PlaceholderIdentity::Kind::WorkspaceFile;

// A new file of this client's: its identity names a temporary id.
std::optional<PlaceholderIdentity> new_file_identity(const fs::path& path) {
    auto probed = cloud_filter::probe_placeholder_identity(path);
    // A failed probe and a plain file both end here, so a file in doubt is left as it is.
    if (!probed || !*probed) return std::nullopt;
    const auto& id = **probed;
    if ((id.kind != kWorkspaceFile && id.kind != PlaceholderIdentity::Kind::ShareFile) || !db::is_temp_id(id.id)) return std::nullopt;
    return id;
}

// The verdict, with what the intake needs to know about the old row.
struct Unsent {
    bool unsent = false;
    // Decides whether the old id is handed to record_new_file for replacement.
    bool has_row = false;
};

// Its row without a server id and only uploads a delete stopped; or no row, and the history of
// a delete of it. Any other job (under way, or failed for a reason of its own) is left to run or
// to be retried by the user; a row with no job at all may be a carried item the destination's
// listing binds.
Result<Unsent> judge(db::DbConnection& conn, const PlaceholderIdentity& id) {
    const bool ws = id.kind == kWorkspaceFile;
    // The result has two layers: the outer optional tells whether there is a row, the inner one
    // whether its server id is set.
    auto row = db::lookup_row(conn,
                              fmt::format("SELECT server_file_id FROM {} WHERE file_id = ?", ws ? "workspace_files" : "share_files"),
                              {id.id}, [](SQLite::Statement& s) { return db::RowReader(s).opt_text(); });
    if (!row) return tl::unexpected(row.error());
    if (!*row) {
        auto deleted = db::lookup_row(conn, "SELECT 1 FROM transfer_history WHERE local_id = ? AND operation_type = 'delete' LIMIT 1",
                                      {id.id}, [](SQLite::Statement& s) { return db::RowReader(s).i64(); });
        if (!deleted) return tl::unexpected(deleted.error());
        // Without a delete in the history the row is missing for some other reason, and the file
        // is not taken in.
        return Unsent{deleted->has_value(), false};
    }
    // Null and empty text both mean that there is no server id; with one, the service knows the
    // file.
    if (**row && !(**row)->empty()) return Unsent{false, true};
    // A job is found by its staged name, the file id with ".tmp" added: id t1 is looked for as
    // t1.tmp.
    auto jobs = db::lookup_rows(conn,
                                std::string("SELECT status_category, state_json FROM upload_jobs WHERE ") +
                                    db::kUploadStagedNameExpr + " = ?",
                                {id.id + ".tmp"}, [](SQLite::Statement& s) {
                                    db::RowReader r(s);
                                    // Read into a variable first: each text() takes the next
                                    // column, and two calls as arguments of make_pair would have
                                    // no fixed order.
                                    auto category = r.text();
                                    return std::make_pair(category, r.text());
                                });
    if (!jobs) return tl::unexpected(jobs.error());
    bool stopped = false;
    for (const auto& [category, state_json] : *jobs) {
        auto state = upload::parse_upload_state(state_json);
        const auto* failed = state ? state->get<upload::UploadState::Failed>() : nullptr;
        // A single job of another sort settles it: two stopped uploads and one still waiting give
        // false. A state that does not parse counts as such a job.
        if (category != "failed" || !failed || failed->reason != upload::kDeletedBeforeUpload) return Unsent{false, true};
        stopped = true;
    }
    return Unsent{stopped, true};
}

}  // namespace

bool is_unsent_placeholder_file(db::DbConnection& conn, const fs::path& path) {
    auto id = new_file_identity(path);
    if (!id) return false;
    auto judged = judge(conn, *id);
    return judged && judged->unsent;
}

Handled<CreateOutcome> take_in_unsent_file(const cloud_filter::ProviderApp& app, const fs::path& path) {
    auto conn = app.state ? app.state->get_db_connection() : std::nullopt;
    if (!conn) return tl::unexpected(std::string("DB pool unavailable"));
    auto id = new_file_identity(path);
    if (!id) return CreateOutcome::Done;
    auto judged = judge(*conn, *id);
    if (!judged) return tl::unexpected(fmt::format("{}: {}", cloud_filter::fmt_placeholder_identity(*id), judged.error().message));
    // Done here means that nothing is left to do, not that the file was taken in.
    if (!judged->unsent) return CreateOutcome::Done;
    const auto name = path.filename().string();
    if (name.empty() || !base::is_valid_utf8(name)) return tl::unexpected(fmt::format("non-utf8 file name: {}", path.string()));
    std::error_code ec;
    const auto size = fs::file_size(own_path(path), ec);
    if (ec) return tl::unexpected(fmt::format("stat({}): {}", path.string(), ec.message()));
    auto parent = check_create_parent(*conn, path);
    if (!parent) return tl::unexpected(parent.error());
    // Nothing has been written up to this point, so a deferred file keeps its old row and identity
    // for the next attempt.
    if (std::holds_alternative<CreateParent::ParentPending>(parent->value)) return CreateOutcome::Deferred;
    const auto* target = std::get_if<CreateTarget>(&parent->value);
    if (!target) return CreateOutcome::Done;
    // The old id goes along only if its row still exists; otherwise there is nothing to replace.
    auto recorded = record_new_file(*conn, *target, path, name, size, judged->has_row ? std::string_view(id->id) : "");
    if (!recorded) return tl::unexpected(recorded.error());
    const bool ws = target->kind == ContainerKind::Workspace;
    const auto identity = ws ? PlaceholderIdentity::workspace_file(*recorded) : PlaceholderIdentity::share_file(*recorded);
    // If the placeholder keeps its old identity, the new record has to be withdrawn, or an upload
    // would stand for an id that no file on disk carries.
    if (auto set = cloud_filter::set_placeholder_identity(path, identity); !set) {
        logger.warn("watcher: the placeholder of a file whose upload was lost could not take its new identity",
                    {{"path", path.string()}, {"error", set.error().text()}});
        withdraw_new_file(*conn, *target, *recorded, path);
        return CreateOutcome::Done;
    }
    // The connection is given back before the wake, so this call does not hold one while the
    // processor starts.
    conn->release();
    app.state->wake_upload_processor();
    logger.info("watcher: a file the service never got, whose upload was stopped, is taken in again",
                {{"path", path.string()}, {"old_id", id->id}, {"temp_id", *recorded}});
    return CreateOutcome::Done;
}

}  // namespace quilta::local
