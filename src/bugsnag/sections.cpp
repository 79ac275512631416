/*
 * Builds the diagnostic parts of a problem report as JSON from the app state and the database. The
 * section functions open their own connection and return their default value when it or the query
 * fails, so one bad read costs one section and not the report. For file history,
 * build_history_entry parses each row's change data and resolve_job swaps the job ids in it for
 * summaries, looked up on the connection that loaded the rows. The two code-to-name functions
 * label the stored numbers, which are kept beside the names.
 */
#include "bugsnag/sections.hpp"

#include <fmt/format.h>

#include "db/helpers/db_time.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "db/helpers/settings.hpp"
#include "db/helpers/upload_job.hpp"
#include "json/messages.hpp"
#include "json/parse.hpp"
#include "json/time.hpp"
#include "state/app_state.hpp"

namespace quilta::bugsnag {
namespace {

// The debug form of a text: quoted, quotes and backslashes escaped.
std::string debug_quoted(std::string_view text) { return json::describe_string(text).substr(std::string_view("string ").size()); }

// An absent value leaves its key out of the object; build_history_entry instead writes null, so
// its entries keep the same keys.
void put_if(Json& out, const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
}

// A whole JSON number within the signed 64-bit range, as its low 32 bits.
std::optional<std::int32_t> job_id(const Json& value) {
    std::int64_t wide = 0;
    // is_number_integer is also true for unsigned values, so those are sent to the range check
    // below; without it a number above INT64_MAX would wrap to a negative one. Fractions and other
    // kinds of value give none.
    if (value.is_number_integer() && !value.is_number_unsigned()) wide = value.get<std::int64_t>();
    else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        wide = static_cast<std::int64_t>(value.get<std::uint64_t>());
    else return std::nullopt;
    // Larger numbers keep only their low 32 bits: 4294967303, which is 2^32 + 7, gives 7, while -1
    // stays -1 through the unsigned casts.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

Json missing_job(std::int32_t id) { return Json{{"id", id}, {"status", "missing"}}; }

Json mutation_job_summary(db::DbConnection& conn, std::int32_t id) {
    auto job = db::load_mutation_job_by_id(conn, id);
    // The outer result is the query, the inner one the row; a failed query and an absent job both
    // give the missing summary with the id asked for.
    if (!job || !*job) return missing_job(id);
    const auto& j = **job;
    return Json{{"id", j.id}, {"type", j.mutation_type}, {"status", j.status_category}, {"nodeType", j.node_type},
                {"nodeId", j.node_id}};
}

Json upload_job_summary(db::DbConnection& conn, std::int32_t id) {
    auto job = db::load_upload_job_by_id(conn, id);
    if (!job) return missing_job(id);
    return Json{{"id", job->id}, {"fileName", job->file_name}, {"status", job->status_category}, {"fileSize", job->file_size}};
}

// Replaces `id_key` holding an integer by `summary_key` with the job's summary.
template <class Summarise>
void resolve_job(Json& data, const char* id_key, const char* summary_key, Summarise summarise) {
    auto it = data.find(id_key);
    if (it == data.end()) return;
    const auto id = job_id(*it);
    // A value that is no usable id stays in the data under its old key, so the report still shows
    // what was stored.
    if (!id) return;
    data.erase(it);
    data[summary_key] = summarise(*id);
}

}  // namespace

std::string mount_state_text(const state::MountState& mount) {
    using Kind = state::MountState::Kind;
    switch (mount.kind) {
        case Kind::Unmounted: return "Unmounted";
        case Kind::Mounting: return "Mounting";
        case Kind::Mounted:
            return fmt::format("Mounted {{ mount_path: {}, mounted_at: {} }}", debug_quoted(mount.mount_path),
                               format_rfc3339_z(mount.mounted_at));
        case Kind::Error: return fmt::format("Error {{ message: {} }}", debug_quoted(mount.message));
    }
    // Reached only when kind holds a value outside the enumerators.
    return "Unmounted";
}

Json app_state_section(const state::AppState& state, const std::optional<std::string>& log_level) {
    // The flags and the mount state are read one after another with no common lock, so they can
    // come from slightly different moments. The two settings fail separately, each giving null
    // alone.
    return Json{{"mountState", mount_state_text(state.read_mount_state())},
                {"logLevel", log_level ? *log_level : std::string("info")},
                {"syncPaused", state.cadence.sync_paused_by_user.load()},
                {"online", state.connectivity->online.load()},
                {"extensionStatus", "n/a"},
                {"fileProviderHealth", nullptr},
                {"lastFullEnumeration", read_setting_json(state, "fp_last_full_enum")},
                {"lastDomainEvent", read_setting_json(state, "fp_last_domain_event")}};
}

Json transfer_object(const db::TransferHistoryRow& row) {
    Json out{{"direction", row.direction},
             {"status", row.status},
             {"fileName", row.file_name},
             {"fileSize", row.file_size},
             {"createdAt", row.created_at}};
    put_if(out, "workspaceId", row.workspace_id);
    put_if(out, "shareId", row.share_id);
    put_if(out, "errorMessage", row.error_message);
    put_if(out, "progressAt", row.progress_at);
    if (row.bytes_transferred) out["bytesTransferred"] = *row.bytes_transferred;
    put_if(out, "operationType", row.operation_type);
    put_if(out, "origin", row.origin);
    put_if(out, "oldFileName", row.old_file_name);
    return out;
}

Json transfer_history_section(const state::AppState& state, std::chrono::system_clock::time_point now) {
    Json out = Json::array();
    auto conn = state.get_db_connection();
    if (!conn) return out;
    // The window is 172,800 seconds, so a report made on Wednesday at noon UTC reaches back to
    // Monday at noon.
    const std::string cutoff = db::micros_z(now - kTransferHistoryWindow);
    auto rows = db::load_recent_transfer_history(*conn, cutoff, kTransferHistoryLimit);
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(transfer_object(row));
    return out;
}

std::string_view change_type_name(std::int64_t code) {
    switch (code) {
        case 1: return "Created";
        case 2: return "Deleted";
        case 3: return "Renamed";
        case 4: return "Moved";
        case 5: return "RenamedAndMoved";
        case 6: return "UploadCompleted";
        case 7: return "DownloadCompleted";
        case 8: return "ConflictResolved";
        default: return "Unknown";
    }
}

std::string_view origin_name(std::int64_t code) {
    if (code == 1) return "Local";
    if (code == 2) return "Remote";
    return "Unknown";
}

Json build_history_entry(const db::FileHistoryEntry& row, db::DbConnection& conn) {
    auto parsed = json::parse(row.change_data);
    Json data = parsed ? std::move(*parsed) : Json(nullptr);
    // Change data that does not parse has become null here, and arrays or plain values pass
    // through unchanged. An object {"upload_job_id": 7} whose job is not found becomes
    // {"uploadJob": {"id": 7, "status": "missing"}}.
    if (data.is_object()) {
        resolve_job(data, "mutation_job_id", "mutationJob", [&](std::int32_t id) { return mutation_job_summary(conn, id); });
        resolve_job(data, "upload_job_id", "uploadJob", [&](std::int32_t id) { return upload_job_summary(conn, id); });
    }
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"id", row.id},
                {"nodeKind", row.node_kind},
                {"localId", row.local_id},
                {"serverId", text_or_null(row.server_id)},
                {"workspaceId", text_or_null(row.workspace_id)},
                {"shareId", text_or_null(row.share_id)},
                {"changeType", change_type_name(row.change_type)},
                {"changeTypeCode", row.change_type},
                {"origin", origin_name(row.origin)},
                {"originCode", row.origin},
                {"changeData", std::move(data)},
                {"currentPath", text_or_null(row.current_path)},
                {"created", row.created}};
}

Json file_history_section(const state::AppState& state, const std::optional<AttachedHistory>& subject) {
    Json out{{"subject", nullptr}, {"entries", Json::array()}};
    if (!subject) return out;
    // Set before the database is opened, so a report without a connection still names the subject
    // beside its empty entries.
    out["subject"] = Json{{"localId", subject->local_id}, {"nodeKind", subject->node_kind}};
    auto conn = state.get_db_connection();
    if (!conn) return out;
    auto rows = db::load_file_history(*conn, subject->local_id, subject->node_kind);
    if (!rows) return out;
    for (const auto& row : *rows) out["entries"].push_back(build_history_entry(row, *conn));
    return out;
}

Json read_setting_json(const state::AppState& state, std::string_view key) {
    auto conn = state.get_db_connection();
    if (!conn) return nullptr;
    auto stored = db::load_setting_value(*conn, key);
    if (!stored) return nullptr;
    auto parsed = json::parse(*stored);
    // A stored JSON null gives the same result as a failed read, so callers cannot tell the two
    // apart.
    return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace quilta::bugsnag
