/*
 * Decides whether an upload that replaces a file may overwrite the service's copy, and redirects
 * the job to a renamed copy when it may not. The service's record of the file is fetched first,
 * then weighed against the base hash stored in the job; where the two hashes use different
 * algorithms, the remote bytes are downloaded and hashed. A conflict verdict is then carried out
 * by rewriting the job's target and file name in the database and noting the outcome in the file's
 * history. The functions share no mutable state of their own; what lasts is in the job and its
 * database rows.
 */
#include "upload/conflict.hpp"

#include <ctime>
#include <memory>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/helpers/diverted_edits.hpp"
#include "db/helpers/file_nodes.hpp"
#include "quilta/api/request.hpp"
#include "quilta/api/response.hpp"
#include "quilta/storage/download.hpp"
#include "quilta/storage/operations.hpp"
#include "state/app_state.hpp"
#include "upload/support.hpp"

namespace quilta::upload {

// Unlike the listing's record, an absent hash stays absent: it means the service knows none.
inline auto describe_json(json::type_tag<NodeContent>) {
    using json::field;
    // The algorithm and the size may be missing from an answer and then take their defaults, so
    // code that reads them must cope with an empty algorithm and a size of 0.
    return json::record("ContentNode", field("id", &NodeContent::id), field("hash", &NodeContent::hash),
                        field("hash_algo", &NodeContent::hash_algo).or_default(), field("size", &NodeContent::size).or_default());
}

namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline::conflict");

// The service wraps the file's record in an outer object under "node"; this type exists to unwrap
// it.
struct NodeContentAnswer {
    NodeContent node;
    static auto describe() {
        using namespace quilta::json;
        return record("ContentEnvelope", field("node", &NodeContentAnswer::node));
    }
};

// The pointer leads into the target itself, so it is good only while that target lives unchanged.
// Null means the target replaces nothing, which callers use as their test for an add.
const std::string* replaced_file_id(const UploadTarget& target) {
    if (const auto* w = target.get<UploadTarget::ReplaceInWorkspace>()) return &w->file_id;
    if (const auto* s = target.get<UploadTarget::ReplaceInShare>()) return &s->file_id;
    return nullptr;
}

// The stamp becomes part of a file name, so the time is written without colons: 14:07:09 gives
// 140709. With a four-digit year the text is 17 characters, well inside the buffer.
std::string local_stamp(const state::AppState& app) {
    const std::time_t t = std::chrono::system_clock::to_time_t(app.clock().wall_now());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    return stamp;
}

// The two columns needed from either the share or the workspace table, so that callers need not
// care which one the row came from.
struct NodeRow {
    std::string name, parent;
};

// Whatever is not a share replacement is looked up among the workspace files, so add targets must
// be ruled out beforehand. A missing connection and a missing row both come back as nullopt.
std::optional<NodeRow> load_node_row(const state::AppState& app, const UploadTarget& target, std::string_view node_id) {
    auto conn = app.get_db_connection();
    if (!conn) return std::nullopt;
    if (target.get<UploadTarget::ReplaceInShare>()) {
        auto row = db::load_share_file_by_file_or_server_id(*conn, node_id);
        if (!row) return std::nullopt;
        return NodeRow{row->name, row->parent};
    }
    auto row = db::load_workspace_file_by_file_or_server_id(*conn, node_id);
    if (!row) return std::nullopt;
    return NodeRow{row->name, row->parent};
}

}  // namespace

// With no default label the compiler can warn when an enumerator is added without a name. The
// empty text is returned for a value outside the enumeration.
std::string_view conflict_reason_name(ConflictReason reason) {
    switch (reason) {
        case ConflictReason::ServerMovedOn: return "ServerMovedOn";
        case ConflictReason::BaseUnknown: return "BaseUnknown";
        case ConflictReason::CannotCompare: return "CannotCompare";
    }
    return "";
}

// Fetches the file range by range and feeds one running digest, so the whole file is not held in
// memory at once. An unknown algorithm, a target that replaces nothing, or a failed download gives
// nullopt, which the caller treats as "cannot compare". The arguments are taken by value because
// the coroutine uses them after it has been suspended.
rt::Task<std::optional<std::string>> hash_remote_content(std::string access_token, UploadTarget target, std::uint64_t size,
                                                         std::string algorithm) {
    // The cast to unsigned char matters: std::tolower on a negative char is undefined.
    for (auto& c : algorithm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const EVP_MD* md = algorithm.empty() ? nullptr : EVP_get_digestbyname(algorithm.c_str());
    const std::string* node_id = replaced_file_id(target);
    if (!md || !node_id) co_return std::nullopt;
    const auto key = upload_target_container(target);
    // The smart pointer frees the digest context on each of the early returns below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) co_return std::nullopt;
    // Rounds up, so a size of two chunks and one byte asks for three ranges. A size of 0 asks for
    // none, and the result is the digest of empty input.
    const std::uint64_t chunks = (size + storage::kChunkSize - 1) / storage::kChunkSize;
    storage::ChunkIntake intake;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const auto range = storage::chunk_range(size, i);
        // Both branches move the intake, but the conditional evaluates just one of them, so it is
        // moved from once per round.
        auto fetch = key.kind == state::ContainerKey::Kind::Share
                         ? storage::download_share_file_content(access_token, key.id, *node_id, range.start, range.length,
                                                                std::nullopt, std::move(intake))
                         : storage::download_workspace_file_content(access_token, key.id, *node_id, range.start, range.length,
                                                                    std::move(intake));
        auto got = co_await std::move(fetch);
        // A short range must end the attempt: a digest over fewer bytes would look like a changed
        // file and report a conflict that was not shown.
        if (!got || got->size() != range.length) {
            logger.debug("Could not read the cloud copy to compare it with this edit's base",
                         {{"node_id", *node_id}, {"error", got ? std::string("short chunk") : storage::chunk_error_text(got.error())}});
            co_return std::nullopt;
        }
        EVP_DigestUpdate(ctx.get(), got->data(), got->size());
        // The buffer just hashed is passed to the next download instead of being dropped. This has
        // to follow the digest update, since the move empties it.
        intake = storage::ChunkIntake{std::move(*got), {}};
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), d, &len) != 1) co_return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // High four bits first, in lower case: the byte 0xA7 becomes "a7".
    for (unsigned i = 0; i < len; ++i) {
        hex.push_back(kHex[d[i] >> 4]);
        hex.push_back(kHex[d[i] & 15]);
    }
    co_return hex;
}

// Asks the service for the file's current record, and passes an error up unchanged so that the
// caller still has its kind and text.
rt::Task<api::ApiResult<NodeContent>> lookup_node_content(std::string access_token, UploadTarget target) {
    // Points into the coroutine's own copy of the target, so it stays valid across the co_await.
    const std::string* node_id = replaced_file_id(target);
    const auto key = upload_target_container(target);
    const auto ref = key.kind == state::ContainerKey::Kind::Share ? storage::ContainerRef::share(key.id)
                                                                  : storage::ContainerRef::workspace(key.id);
    auto builder = api::build_json_api_request(storage::storage_endpoint_path(ref, node_id ? *node_id : "", "details/"));
    builder.bearer_auth(access_token);
    auto sent = api::send_api_call<NodeContentAnswer, api::Members::Unique>(std::move(builder));
    auto answer = co_await std::move(sent);
    if (!answer) {
        // Just the service's own refusals are logged here; other failures travel up in the error.
        if (answer.error().is_api())
            logger.debug("Node content lookup was refused",
                         {{"node_id", node_id ? *node_id : ""}, {"error", answer.error().text()}});
        co_return tl::unexpected(answer.error());
    }
    co_return std::move(answer->node);
}

// Returns the hash and then its algorithm as the local database last recorded them. An empty
// stored hash counts as no record. The listing may be out of date, so check_replace_conflict uses
// it to word a note and not to allow an overwrite.
std::optional<std::pair<std::string, std::string>> load_listed_content_state(const state::AppState& app,
                                                                             const UploadTarget& target,
                                                                             std::string_view file_id) {
    auto conn = app.get_db_connection();
    if (!conn) return std::nullopt;
    std::string hash, algo;
    if (target.get<UploadTarget::ReplaceInWorkspace>()) {
        auto row = db::load_workspace_file_by_file_or_server_id(*conn, file_id);
        if (!row) return std::nullopt;
        hash = row->hash;
        algo = row->hash_algo;
    } else if (target.get<UploadTarget::ReplaceInShare>()) {
        auto row = db::load_share_file_by_file_or_server_id(*conn, file_id);
        if (!row) return std::nullopt;
        hash = row->hash;
        algo = row->hash_algo;
    } else {
        return std::nullopt;
    }
    if (hash.empty()) return std::nullopt;
    return std::pair{std::move(hash), std::move(algo)};
}

// Reduces a failed lookup to its text. The failure is kept as a value because
// check_replace_conflict can still reach a verdict without an answer when the job has no base
// hash.
rt::Task<ReplacedContent> read_replaced_content(std::string access_token, UploadTarget target) {
    auto lookup = lookup_node_content(std::move(access_token), std::move(target));
    auto answer = co_await std::move(lookup);
    if (!answer) co_return tl::unexpected(answer.error().text());
    co_return std::move(*answer);
}

// There are three outcomes: an error means the upload waits and tries again, an empty optional
// means the overwrite may go ahead, and a verdict means the local version must be saved as a copy.
// The job, target and remote content are references, so the caller must keep them alive until the
// task has ended.
rt::Task<Result<std::optional<ConflictVerdict>>> check_replace_conflict(const UploadProcessor& processor,
                                                                        const db::UploadJob& job, const UploadTarget& target,
                                                                        const ReplacedContent& remote) {
    using Verdict = Result<std::optional<ConflictVerdict>>;
    const std::string* node_id = replaced_file_id(target);
    // An upload that adds a file overwrites nothing, so it cannot conflict.
    if (!node_id) co_return Verdict(std::nullopt);
    // Tested before the lookup's error on purpose: waiting for the service could not supply the
    // missing base, so such a job is diverted even when the service did not answer.
    if (job.base_hash.empty()) {
        // Kept beside whatever the service holds; the note names what it or the last listing says.
        std::optional<std::string> remote_hash;
        // The listing is asked only when the lookup failed; an answer that names no hash leaves
        // the note's hash absent.
        if (remote) remote_hash = remote->hash;
        else if (auto listed = load_listed_content_state(processor.state(), target, *node_id)) remote_hash = listed->first;
        logger.warn("This edit records no base version, so it cannot be shown to supersede the cloud copy; saving it alongside rather than overwriting",
                    {{"job_id", job.id}, {"node_id", *node_id}, {"created_at", job.created_at}});
        co_return Verdict(ConflictVerdict{ConflictReason::BaseUnknown, remote_hash});
    }
    // An overwrite is placed only over a copy it was compared with: until the service says what
    // it holds, the replace waits and tries again.
    if (!remote) {
        logger.warn("Could not read the server's content state before replacing it; the upload waits and tries again",
                    {{"job_id", job.id}, {"node_id", *node_id}, {"error", remote.error()}});
        co_return Verdict(fail("Could not read the server's content state before replacing it: " + remote.error()));
    }
    // Past this check the service's hash is present, so each verdict below can carry it.
    if (!remote->hash) {
        logger.warn("The server names no content hash for this node; the upload waits and tries again",
                    {{"job_id", job.id}, {"node_id", *node_id}});
        co_return Verdict(fail("The server named no content hash for the file it would replace"));
    }
    const records::RemoteContentState state{remote->hash, remote->hash_algo};
    switch (records::compare_content_state(job.base_hash, job.base_hash_algo, state)) {
        case records::ContentComparison::Same:
            co_return Verdict(std::nullopt);
        case records::ContentComparison::Incomparable: {
            // An overwrite on a guess could replace a cloud edit: the service's bytes decide, or
            // both versions are kept.
            auto token = processor.state().require_access_token();
            if (token) {
                // The bytes are hashed with the base's algorithm, not the service's. If the base
                // is SHA-256 and the service reports another kind, this yields a SHA-256 of the
                // cloud copy that can be set against the base.
                auto hashing = hash_remote_content(*token, target, remote->size, job.base_hash_algo);
                auto hashed = co_await std::move(hashing);
                if (hashed) {
                    // Anything other than Same counts as changed here, so an overwrite needs a
                    // positive match.
                    const bool same = records::compare_content_state(job.base_hash, job.base_hash_algo,
                                                                     {*hashed, job.base_hash_algo}) ==
                                      records::ContentComparison::Same;
                    logger.info("Compared the cloud copy's bytes with this edit's base",
                                {{"job_id", job.id}, {"node_id", *node_id}, {"base_hash_algo", job.base_hash_algo},
                                 {"remote_algo", remote->hash_algo}, {"same", same}});
                    if (same) co_return Verdict(std::nullopt);
                    // The verdict names the hash the service reported, not the one computed here
                    // for the comparison.
                    co_return Verdict(ConflictVerdict{ConflictReason::ServerMovedOn, remote->hash});
                }
            }
            // Reached when there is no access token or the cloud copy could not be read and
            // hashed. Unlike a failed lookup this does not wait: both versions are kept.
            logger.warn("Cannot compare the server's content hash with this edit's base — different algorithms; saving it alongside rather than overwriting",
                        {{"job_id", job.id}, {"node_id", *node_id}, {"base_hash_algo", job.base_hash_algo},
                         {"remote_algo", remote->hash_algo}});
            co_return Verdict(ConflictVerdict{ConflictReason::CannotCompare, remote->hash});
        }
        // These leave the switch for the ServerMovedOn verdict below. Differs is the ordinary
        // case, since an empty base and an absent remote hash have returned earlier.
        case records::ContentComparison::NoBase:
        case records::ContentComparison::NoRemoteHash:
        case records::ContentComparison::Differs:
            break;
    }
    co_return Verdict(ConflictVerdict{ConflictReason::ServerMovedOn, remote->hash});
}

// Adds both hashes, shortened, to a conflict's note; any other change, or a conflict without a
// note, is returned as it came. An empty hash is written as "unknown", so two empty ones give
// "(edited from unknown, cloud had unknown)".
history::ChangeData annotate_conflict_note(history::ChangeData change, std::string_view base_hash, std::string_view remote_hash) {
    auto* data = std::get_if<history::ConflictResolvedData>(&change);
    if (!data || !data->note) return change;
    auto cut = [](std::string_view h) { return h.empty() ? std::string("unknown") : std::string(history::truncate_to_12_chars(h)); };
    data->note = fmt::format("{} (edited from {}, cloud had {})", *data->note, cut(base_hash), cut(remote_hash));
    return change;
}

// Turns the same job from a replace into an add beside the original, under a new name. The
// failures that return an error all come before or at the job update, so the diverted edit and the
// history entry are written only once the job has its new target.
VoidResult divert_to_conflicted_copy(const UploadProcessor& processor, const db::UploadJob& job, const UploadTarget& target,
                                     const ConflictVerdict& verdict) {
    state::AppState& app = processor.state();
    const std::string* node_id = replaced_file_id(target);
    if (!node_id) return fail("Conflict copy asked for on a non-replace target");
    auto row = load_node_row(app, target, *node_id);
    if (!row) return fail("No local row for conflicted node " + *node_id);
    const auto key = upload_target_container(target);
    // A file at the top level has its container's id as parent, while the add target calls that
    // place "root": in container "w1", parent "w1" becomes "root" and parent "d5" stays "d5".
    const std::string parent = row->parent == key.id ? std::string("root") : row->parent;
    const std::string copy_name = cloud_filter::conflicted_copy_name(row->name, local_stamp(app));
    const bool share = key.kind == state::ContainerKey::Kind::Share;
    const UploadTarget next = share ? UploadTarget{UploadTarget::AddToShare{key.id, parent}}
                                    : UploadTarget{UploadTarget::AddToWorkspace{key.id, parent}};
    const std::string remote_hash = verdict.remote_hash.value_or("");
    logger.warn("Refusing to overwrite the cloud copy; saving the local version alongside it",
                {{"job_id", job.id}, {"node_id", *node_id}, {"file_name", row->name}, {"copy_name", copy_name},
                 {"reason", std::string(conflict_reason_name(verdict.reason))},
                 {"base_hash", std::string(history::truncate_to_12_chars(job.base_hash))},
                 {"remote_hash", std::string(history::truncate_to_12_chars(remote_hash))}});
    auto conn = app.get_db_connection();
    if (!conn) return fail("No DB connection for conflict copy");
    // Target and name change in one call, so the job is not left adding a file under the
    // original's name.
    auto updated = db::update_upload_job_target_and_file_name(*conn, job.id, serialize_upload_target_json(next), copy_name,
                                                              app.clock().wall_now());
    if (!updated) return tl::unexpected(updated.error());
    // The file's own refresh, when it finds these bytes on disk, takes the service's version:
    // they are kept here, as the copy.
    if (!job.file_hash.empty()) {
        // The edit is identified by its content hash, so a job without one has nothing to record.
        // A failure is just logged, because the job has already been redirected.
        if (auto recorded = db::record_diverted_edit(*conn, share ? "share" : "workspace", *node_id, job.file_hash, copy_name,
                                                     app.clock().wall_now());
            !recorded)
            logger.warn("Could not record the edit saved as a conflicted copy", {{"job_id", job.id}, {"error", recorded.error().message}});
    }

    history::HistoryTarget subject;
    // The job's target knows the file by one id, so it serves as both the local and the server id.
    subject.local_id = *node_id;
    subject.server_id = *node_id;
    (share ? subject.share_id : subject.workspace_id) = key.id;
    history::ConflictResolvedData data;
    data.resolution = history::ConflictResolution::Renamed;
    const bool moved_on = verdict.reason == ConflictReason::ServerMovedOn;
    const bool base_unknown = verdict.reason == ConflictReason::BaseUnknown;
    // History has no separate reason for CannotCompare: it is stored like BaseUnknown, and the
    // note's wording tells them apart.
    data.reasons = {moved_on ? history::ConflictReason::ContentChangedRemotely : history::ConflictReason::ContentBaseUnknown};
    data.note = fmt::format(
        "{} The cloud version was kept here and your version was saved alongside it as \"{}\".",
        moved_on       ? "This file was also edited in the cloud while your change was uploading."
        : base_unknown ? "This upload had been waiting since before the app recorded which version your change started from, "
                         "so it could not be shown to be newer than the cloud copy."
                       : "The cloud copy could not be compared with the version your change started from, so it could not "
                         "be shown that the cloud copy was unchanged.",
        copy_name);
    // For an unknown base the empty text is passed deliberately, so that the note reads "edited
    // from unknown".
    auto change = annotate_conflict_note(history::ChangeData{std::move(data)}, base_unknown ? std::string() : job.base_hash,
                                         remote_hash);
    history::record_file_history(*conn, subject, history::Origin::Local, change, app.clock().wall_now());
    // Given up here so that this function holds no connection during the calls that follow.
    conn.reset();
    release_pending_content(app, job, false);
    // Comes last, so that whoever is woken finds the job's new target and name already stored.
    processor.wake->notify();
    return {};
}

}  // namespace quilta::upload
