// The calls each kind of job makes to the service once it is claimed, one function a variant:
// what they answered, not yet written.
#include <utility>

#include "db/helpers/node_tombstones.hpp"
#include "db/sql.hpp"
#include "json/time.hpp"
#include "mutations/processor_shared.hpp"
#include "quilta/storage/folder_list.hpp"

namespace quilta::mutations::processing {

namespace {
// Shares the processor's logger under a short local name. It is a reference, so it costs no second
// logger object and lines from here carry the processor's name.
constexpr const log::Logger& logger = processor_logger;
}

namespace {

constexpr std::string_view kHeldHere = "The folder was made here again and is in use";

// An error that carries no status counts as not gone, so execute_transfer takes a node as missing
// only on an explicit 404 or 410.
bool gone_status(const api::ApiCallError& e) {
    const auto status = e.status();
    return status && (*status == 404 || *status == 410);
}

// nullopt stands for "no failure" in Outcome::failed, so a successful answer clears the field and
// a failed one fills it with the general form of its error.
Step from_call(const api::ApiVoidResult& r) {
    if (r) return std::nullopt;
    return r.error().into_general();
}

// The access token and the container the calls name.
Result<std::pair<std::string, storage::ContainerRef>> access(const MutationProcessor& p, const MutationJob& job) {
    // The token is asked for before the container is parsed, so when both are bad the token's
    // error is the one reported. Nothing is sent to the service here.
    auto token = p.app.state->require_access_token();
    if (!token) return tl::unexpected(token.error());
    auto container = parse_job_container(job);
    if (!container) return tl::unexpected(container.error());
    return std::make_pair(std::move(*token), std::move(*container));
}

bool is_note(const MutationJob& job) { return job.node_type == "note"; }

// Whether the folder row and the creation job are both still here.
bool creation_still_wanted(MutationProcessor& p, const MutationJob& job, const MutationPayload::Mkdir& mkdir) {
    auto conn = mutation_db_connection(p.app);
    // Without a connection nothing can be checked, so the creation counts as wanted and
    // execute_mkdir skips the ownership question.
    if (!conn) return true;
    auto job_row = db::lookup_row(*conn, "SELECT id FROM mutation_jobs WHERE id = ?", {std::to_string(job.id)},
                                  [](SQLite::Statement& s) { return db::RowReader(s).i32(); });
    auto row = db::lookup_row(*conn, std::string("SELECT folder_id FROM ") + folder_table(job) + " WHERE folder_id = ?",
                              {mkdir.temp_id}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    // Only two lookups that both worked can show the creation as unwanted. If either query failed
    // the answer is true, even when the other one found its row missing.
    return !job_row || !row || (*job_row && *row);
}

// The service answers createfolder with a same-named folder that already exists, so the answer
// alone does not show that this request made it: only a folder created no earlier than the
// request was sent and still empty is taken as ours.
rt::Task<bool> made_by_this_request(const std::string& token, const storage::ContainerRef& container,
                                    const storage::CreatedFolder& made, WallTime sent_at) {
    // The request's time is cut down to whole seconds before comparing. Sent at 12:00:05.800 and
    // created at 12:00:05 passes, while 12:00:04 does not; without the cut the first would be
    // refused. A creation time that cannot be parsed refuses the claim.
    const auto created = parse_utc_time(made.created);
    if (!created || created->seconds < std::chrono::floor<std::chrono::seconds>(sent_at)) co_return false;
    storage::ListingBreaker breaker;
    auto listed = storage::folder_list(container, token, made.id, breaker);
    auto listing = co_await std::move(listed);
    // A listing that failed gives false, so a folder is not claimed without proof that it is
    // empty.
    co_return listing && listing->files.empty() && listing->folders.empty();
}

}  // namespace

// Ends in one of three ways: failed holds an error, settled holds the result of putting the job
// back to Pending, or success.created holds the folder the service answered with. This function
// does not write the service's id into the folder row itself.
rt::Task<Outcome> execute_mkdir(MutationProcessor& p, const MutationJob& job, const MutationPayload::Mkdir& mkdir) {
    Outcome out;
    auto parent = resolve_server_folder_id(p.app, job.container_type, job.container_id, mkdir.parent_id);
    if (!parent) {
        out.failed = general(parent.error());
    } else if (!*parent) {
        // The lookup worked but the parent has no server id yet, so there is nothing to create the
        // folder under. The job returns to Pending without a call, and a failure of that write
        // travels in settled.
        logger.debug("Deferring mkdir: parent server_folder_id not yet populated",
                     {{"job_id", job.id}, {"parent_id", mkdir.parent_id}});
        out.settled = transition_mutation_job_state(p.app, job, MutationState{MutationState::Pending{}}, now_of(p));
    } else if (auto a = access(p, job); !a) {
        out.failed = general(a.error());
    } else {
        // Taken before the request leaves, because made_by_this_request compares the folder's
        // creation time with it. A time read after the answer could make a folder created by this
        // request look older than the request.
        const WallTime sent_at = now_of(p);
        auto call = storage::create_folder(a->first, a->second, **parent, mkdir.name);
        auto made = co_await std::move(call);
        at(p, "answered", job);
        if (!made) {
            out.failed = made.error().into_general();
        } else {
            logger.info("Mkdir API succeeded, populating server_folder_id",
                        {{"job_id", job.id}, {"temp_id", mkdir.temp_id}, {"real_id", made->id}});
            // Ownership matters when the job or the folder row vanished while the call was under
            // way. Otherwise the extra listing is spared and made_by_request keeps its default.
            if (!creation_still_wanted(p, job, mkdir)) {
                auto ours = made_by_this_request(a->first, a->second, *made, sent_at);
                out.success.made_by_request = co_await std::move(ours);
            }
            // Moved out last, since the log line and made_by_this_request still read the folder's
            // id and creation time.
            out.success.created = std::move(*made);
        }
    }
    co_return out;
}

// Picks the call by node type: a note goes through note_update, which takes the bare container id,
// and other nodes go through storage::rename with the parsed container. A note in a share is
// refused before any call is made.
rt::Task<Outcome> execute_rename(MutationProcessor& p, const MutationJob& job, const MutationPayload::Rename& rename) {
    Outcome out;
    const bool note = is_note(job);
    if (auto a = access(p, job); !a) {
        out.failed = general(a.error());
    } else if (a->second.kind == storage::ContainerKind::Share && note) {
        out.failed = api::GeneralError("Renaming notes is not supported on shares");
    } else {
        auto call = note ? storage::note_update(a->first, job.container_id, job.node_id, rename.new_name)
                         : storage::rename(a->first, a->second, job.node_id, rename.new_name);
        auto answer = co_await std::move(call);
        at(p, "answered", job);
        out.failed = from_call(answer);
    }
    co_return out;
}

rt::Task<Outcome> execute_move(MutationProcessor& p, const MutationJob& job, const MutationPayload::Move& move) {
    Outcome out;
    if (auto a = access(p, job); !a) {
        out.failed = general(a.error());
    } else {
        // The new parent id is sent just as the payload holds it, so it must be one the service
        // knows by the time the job gets here. The payload's old parent is not used.
        auto call = storage::move_node(a->first, a->second, job.node_id, move.new_parent_id);
        auto answer = co_await std::move(call);
        at(p, "answered", job);
        out.failed = from_call(answer);
    }
    co_return out;
}

rt::Task<Outcome> execute_rename_and_move(MutationProcessor& p, const MutationJob& job,
                                          const MutationPayload::RenameAndMove& both) {
    Outcome out;
    const bool note = is_note(job);
    // Tested before access, so a note on a share fails with this message even when no token is
    // available, and the node is not moved first.
    if (note && job.container_type == "share") {
        out.failed = api::GeneralError("Renaming notes is not supported on shares");
    } else if (auto a = access(p, job); !a) {
        out.failed = general(a.error());
    } else {
        auto call = storage::move_node(a->first, a->second, job.node_id, both.new_parent_id);
        auto moved = co_await std::move(call);
        out.failed = from_call(moved);
        // The rename is sent only once the move has succeeded, so a failed move leaves the name
        // alone. A rename error becomes the failure of the whole job while the move stands.
        if (!out.failed) {
            at(p, "between", job);
            auto second = note ? storage::note_update(a->first, job.container_id, job.node_id, both.new_name)
                               : storage::rename(a->first, a->second, job.node_id, both.new_name);
            auto renamed = co_await std::move(second);
            out.failed = from_call(renamed);
        }
        at(p, "answered", job);
    }
    co_return out;
}

// Decides in a fixed order: a folder in use here again, a tombstone, missing access, and last the
// call itself. With no database connection the first two stay false and the delete goes to the
// service.
rt::Task<Outcome> execute_delete(MutationProcessor& p, const MutationJob& job, std::string_view named_as) {
    Outcome out;
    bool tombstoned = false, held_here = false;
    if (auto conn = mutation_db_connection(p.app)) {
        auto live = db::has_live_node_tombstone(*conn, {job.container_type, job.container_id, job.node_id}, now_of(p));
        // A failed tombstone lookup counts as no tombstone, so the service is asked rather than
        // the delete being assumed done.
        tombstoned = live && *live;
        // Another folder row holding it: a folder made here again under the same name, which
        // the service answered with this one.
        if (job.node_type == "folder") {
            // named_as is the folder id left out of the search; without it the job's own row could
            // be taken for another holder. A failed lookup leaves held_here false.
            auto bound = db::lookup_row(*conn, std::string("SELECT folder_id FROM ") + folder_table(job) +
                                                   " WHERE server_folder_id = ? AND folder_id <> ? LIMIT 1",
                                        {job.node_id, named_as}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
            held_here = bound && bound->has_value();
        }
    }
    if (held_here) {
        logger.warn("Delete target is a folder in use here again \u2014 not deleting it", {{"job_id", job.id}, {"node_id", job.node_id}});
        fail_mutation_job(p, job, std::string(kHeldHere));
        // The failure was already handed to fail_mutation_job with its reason, so the outcome is
        // marked settled and not failed.
        out.settled = VoidResult{};
    } else if (tombstoned) {
        // Nothing is set in the outcome here: one with neither failed nor settled filled stands
        // for success.
        logger.info("Delete target is tombstoned as deleted server-side \u2014 skipping the API call",
                    {{"job_id", job.id}, {"node_id", job.node_id}});
    } else if (auto a = access(p, job); !a) {
        out.failed = general(a.error());
    } else {
        auto call = storage::delete_node(a->first, a->second, job.node_id);
        auto answer = co_await std::move(call);
        at(p, "answered", job);
        // This one API code means the work is already done, as the log line says, so repeating a
        // delete that took effect earlier does not fail the job. Any other answer goes through
        // from_call.
        if (!answer && answer.error().api() && answer.error().api()->code == 185566) {
            logger.info("Delete target was already deleted server-side \u2014 treating as success",
                        {{"job_id", job.id}, {"node_id", job.node_id}});
        } else {
            out.failed = from_call(answer);
        }
    }
    co_return out;
}

rt::Task<Outcome> execute_transfer(MutationProcessor& p, const MutationJob& job, const MutationPayload::Transfer& transfer,
                                   bool sent_before) {
    Outcome out;
    if (auto a = access(p, job); !a) {
        out.failed = general(a.error());
    } else {
        auto call = storage::transfer(a->first, a->second, job.node_id, transfer.dest_container_id, transfer.dest_parent_id);
        auto answer = co_await std::move(call);
        at(p, "answered", job);
        if (answer) {
            logger.info("Transfer API succeeded",
                        {{"job_id", job.id}, {"source_container_type", job.container_type},
                         {"source_container_id", job.container_id},
                         {"dest_container_type", transfer.dest_container_type},
                         {"dest_container_id", transfer.dest_container_id}, {"new_node_id", answer->id},
                         {"new_name", answer->name}, {"new_parent", answer->parent}});
            out.success.transferred = true;
        } else {
            out.failed = answer.error().into_general();
            // Sent before without a recorded outcome: a node gone from its source was moved then.
            if (sent_before && gone_status(answer.error())) {
                // The transfer names both a source and a destination, so its status alone does not
                // tell which was missing. The source node is asked for by itself, and only a
                // second 404 or 410 turns the failure into a success; any other answer keeps the
                // transfer's own error.
                auto ask = storage::node_details(a->first, a->second, job.node_id);
                auto details = co_await std::move(ask);
                if (!details && gone_status(details.error())) {
                    logger.info("Transfer source node is gone after an earlier attempt \u2014 treating as transferred",
                                {{"job_id", job.id}, {"node_id", job.node_id}});
                    out.failed.reset();
                    out.success.transferred = true;
                }
            }
        }
    }
    co_return out;
}

}  // namespace quilta::mutations::processing
