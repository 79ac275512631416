/*
 * Drives a container's folder tree from "root" to an outcome that says how much was listed and
 * stored. Detached listing coroutines push their results into a mutex-guarded queue and wake the
 * walk; the folder queue, the visited set and the counters belong to the walk coroutine alone.
 * Each turn launches listings, takes a group of finished ones, stores them, queues their children
 * and commits. Only after that commit are parents recorded as listed and operations released, so
 * nothing is reported for rows that were rolled back.
 */
#include "sync/node_sync/walk.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/container_sync_health.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/settings.hpp"
#include "db/helpers/shares.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "json/time.hpp"
#include "quilta/api/rate_limit.hpp"
#include "runtime/sync.hpp"
#include "sync/api.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::node_sync");

// Listings finish in any order, so each result carries the folder it belongs to.
struct FinishedListing {
    std::string folder_id;
    ListingResult result;
};

// What the listings in flight share with the walk; they may outlive it when it is dropped.
struct WalkShared {
    std::mutex mutex;
    std::deque<FinishedListing> done;  // guarded by mutex
    rt::WakeSignal wake;
    // One breaker for the whole walk: every listing reports to it, and once it trips the walk
    // launches nothing more.
    storage::ListingBreaker breaker{kListingBreakerThreshold};
    rt::CancellationToken cancel;
};

// The coroutine owns a share of `shared`, so its queue and token stay valid after the walk has
// returned. When cancellation wins the race it ends without pushing, which leaves `in_flight`
// uncorrected; that is harmless only because the token is cancelled when the walk itself is over.
rt::Task<void> run_listing(state::AppState& app, std::shared_ptr<WalkShared> shared, storage::ContainerRef container,
                           std::string folder_id) {
    auto op = list_folder_with_auth_retry(app, container, folder_id, shared->breaker);
    auto result = co_await rt::race(shared->cancel, std::move(op));
    if (!result) co_return;
    {
        std::lock_guard lock(shared->mutex);
        shared->done.push_back({std::move(folder_id), std::move(*result)});
    }
    // Notified after the push, so a woken walk finds the entry, and outside the lock, so it need
    // not wait for the mutex.
    shared->wake.notify();
}

// Whether the container completed a walk before (its row carries a sync activity stamp). A row
// that cannot be read counts as walked: no history is left out on a guess.
bool walked_before(db::DbConnection& conn, const storage::ContainerRef& container) {
    if (container.kind == storage::ContainerKind::Share) {
        auto row = db::load_share_by_id(conn, container.id);
        return !row || row->last_sync_activity.has_value();
    }
    auto row = db::load_workspace_by_id(conn, container.id);
    return !row || row->last_sync_activity.has_value();
}

// The listings of one turn of the walk, stored in one transaction when there are several: each
// stores in a savepoint of it, and a failed commit leaves every one of them unstored.
class GroupCommit {
public:
    struct Outcome {
        std::vector<std::pair<std::string, std::string>> listed;  // (folder id, local parent id)
        std::vector<db::FaultRow> unstored;
        std::vector<stored::PlaceholderOp> ops;  // what the stored listings pushed
    };

    // Failed listings store nothing and are not counted: three finished with one failure open a
    // transaction, two with one failure do not. If the connection is already in a transaction or
    // BEGIN fails, `open_` stays false and the listings are stored without a surrounding
    // transaction.
    GroupCommit(db::DbConnection& conn, const std::vector<FinishedListing>& finished) : conn_(conn) {
        const auto listed = std::count_if(finished.begin(), finished.end(), [](const auto& f) { return f.result.has_value(); });
        open_ = listed > 1 && !conn_.in_transaction() && static_cast<bool>(conn_.exec("BEGIN IMMEDIATE"));
    }
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;
    // Reached with `open_` still set only when the turn is left before commit(), for example by an
    // exception or a dropped walk.
    ~GroupCommit() {
        if (open_) (void)conn_.exec("ROLLBACK");
    }

    // Only notes the folder; whether it ends up as listed or as unstored is decided in commit().
    void stored(const std::string& folder_id, std::string local_parent) {
        out_.listed.emplace_back(folder_id, std::move(local_parent));
    }

    // The sink is drained even without a group transaction, so the next turn starts with an empty
    // one. `open_` is cleared before COMMIT because this method does its own rollback and the
    // destructor must not issue a second. After a failed commit each listed folder moves to
    // `unstored` with the same error.
    Outcome commit(stored::PlaceholderOpSink& sink) {
        out_.ops = stored::drain_placeholder_op_sink(sink);
        if (!open_) return std::move(out_);
        open_ = false;
        auto committed = conn_.exec("COMMIT");
        if (committed) return std::move(out_);
        (void)conn_.exec("ROLLBACK");
        const auto error = db::format_commit_transaction_error(committed.error()).message;
        logger.warn("Folder listings not stored; the pass stays incomplete", {{"folders", out_.listed.size()}, {"error", error}});
        for (auto& [folder, parent] : out_.listed) out_.unstored.push_back({folder, std::nullopt, error});
        out_.listed.clear();
        out_.ops.clear();  // their rows are not there
        return std::move(out_);
    }

private:
    db::DbConnection& conn_;
    bool open_ = false;
    Outcome out_;
};

// An initial import's operations go to the change notice as the walk stores them, so the account
// shows up folder by folder and is never held whole: one batch applied at a time, the operations
// stored meanwhile gathered into the next. Without a hand-off they are kept for the caller.
class ImportHandOff {
public:
    explicit ImportHandOff(HandOff hand_off) : hand_off_(std::move(hand_off)) {}

    // A batch starts only when none is being applied. If 40 operations are still being applied
    // while turns bring 10 and then 25, those 35 wait together. The end of a batch does not start
    // the next by itself; the next take() or finish() does.
    void take(std::vector<stored::PlaceholderOp> ops) {
        waiting_.insert(waiting_.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
        if (hand_off_ && (!applied_ || applied_->is_cancelled()) && !waiting_.empty()) pass();
    }
    // Completes once everything handed off is applied.
    rt::Task<void> finish() {
        // Without a hand-off the gathered operations stay put for kept(). With one, the running
        // batch is awaited first, which keeps batches from overlapping, and then the remainder
        // goes out as a last batch, so kept() afterwards returns nothing.
        if (!hand_off_) co_return;
        if (applied_) co_await applied_->cancelled();
        if (!waiting_.empty()) {
            pass();
            co_await applied_->cancelled();
        }
    }
    std::vector<stored::PlaceholderOp> kept() { return std::move(waiting_); }

private:
    void pass() {
        applied_ = hand_off_(std::move(waiting_));
        // A moved-from vector has unspecified contents; clearing it makes sure no operation is
        // handed off twice.
        waiting_.clear();
    }
    HandOff hand_off_;
    std::optional<rt::CancellationToken> applied_;
    std::vector<stored::PlaceholderOp> waiting_;
};

// A first walk's transactions each dirty most pages of the id indexes: with the engine's small
// default cache they were written out part-way and read back. Put back when the walk ends.
class ImportCache {
public:
    // The old size is read before it is replaced. If it cannot be read, or the new one cannot be
    // set, `restore_` stays empty and the destructor changes nothing.
    ImportCache(db::DbConnection& conn, bool initial_import) : conn_(conn) {
        if (!initial_import) return;
        auto size = db::db_try([&] {
            SQLite::Statement q(conn_.db(), "PRAGMA cache_size");
            return q.executeStep() ? std::optional<std::int64_t>(q.getColumn(0).getInt64()) : std::nullopt;
        });
        if (!size || !*size || !conn_.exec(fmt::format("PRAGMA cache_size = -{}", kImportCacheKib))) return;
        restore_ = **size;
    }
    ImportCache(const ImportCache&) = delete;
    ImportCache& operator=(const ImportCache&) = delete;
    ~ImportCache() {
        // Written back with its sign, since SQLite reads a negative cache_size as KiB and a
        // positive one as pages.
        if (restore_) (void)conn_.exec(fmt::format("PRAGMA cache_size = {}", *restore_));
    }

private:
    static constexpr int kImportCacheKib = 32 * 1024;
    db::DbConnection& conn_;
    std::optional<std::int64_t> restore_;
};

// Cancels the listings in flight when the walk ends or is dropped.
struct CancelOnExit {
    std::shared_ptr<WalkShared> shared;
    ~CancelOnExit() { shared->cancel.cancel(); }
};

}  // namespace

// Takes a run from the front and never skips ahead, so finishing order is kept. The `taken > 0`
// test lets an oversized first listing through, as otherwise the walk could never get past it.
// With a row limit of L, {L/2, L/2, 1} gives 2 and {L+1, 0} gives 1: even a failed listing waits
// behind an oversized one.
std::size_t listings_for_one_commit(std::span<const std::size_t> rows) {
    std::size_t taken = 0, total = 0;
    for (const std::size_t more : rows) {
        if (taken == kListingsPerCommit || (taken > 0 && total + more > kRowsPerCommit)) break;
        total += more;
        ++taken;
    }
    return taken;
}

rt::Task<NodeSyncOutcome> run_node_sync_walk(state::AppState& app, db::DbConnection& conn, WalkBindings bindings) {
    const std::string container_id = bindings.container.id;
    const std::string label = bindings.kind_label;
    logger.debug(fmt::format("Starting node sync for {}", bindings.container.word()),
                 {{std::string(bindings.container.word()) + "_id", container_id}});

    auto pending = mutations::load_pending_set(conn, bindings.container.word(), container_id);
    if (!pending) {
        // Without the set a listing could undo queued changes it cannot see.
        logger.warn("Failed to load pending mutation jobs; node sync not started",
                    {{"container_id", container_id}, {"error", pending.error().message}});
        NodeSyncOutcome unclean;
        unclean.container_id = container_id;
        co_return unclean;
    }
    NodeSyncOutcome outcome{container_id, std::move(*pending), {}, {}, false, false, {}};

    stored::PlaceholderOpSink sink;
    // Decided once, before anything is stored, so the cache size and the hand-off follow the same
    // answer for the whole walk.
    const bool initial_import = !walked_before(conn, bindings.container);
    const ImportCache cache(conn, initial_import);
    const std::uint64_t start_anchor = db::read_sync_anchor(conn);
    const auto started = app.clock().now();
    auto shared = std::make_shared<WalkShared>();
    CancelOnExit cancel_on_exit{shared};
    const auto executor = co_await rt::asio::this_coro::executor;

    std::deque<std::string> queue{"root"};
    // Filled when a listing is launched, not when it is queued. It stops cycles and folders listed
    // under two parents from being fetched twice.
    std::unordered_set<std::string> visited;
    std::map<std::string, std::uint32_t> attempts;
    // Listings launched whose results have not yet been taken from `shared->done`; a result
    // waiting there still occupies a slot.
    std::size_t in_flight = 0;
    NodeSyncStats stats;
    std::uint64_t files = 0, subfolders = 0;
    std::uint32_t folders_processed = 0;
    bool incomplete = false;
    std::vector<db::FaultRow> unstored;  // listed folders whose rows could not be stored
    enum class End { Normal, Billing, Expired } end = End::Normal;
    ImportHandOff hand_off(initial_import ? bindings.hand_off : HandOff{});

    while (true) {
        // A rate-limit pause only holds back new launches; listings already in flight are still
        // collected and stored below.
        const auto pause = api::rate_limit_remaining();
        const bool paused = pause && *pause > rt::Clock::Duration::zero();
        if (!paused && !shared->breaker.tripped.load()) {
            while (in_flight < kMaxListingsInFlight && !queue.empty()) {
                std::string folder_id = std::move(queue.front());
                queue.pop_front();
                if (!visited.insert(folder_id).second) {
                    logger.warn("Folder already visited, skipping", {{"folder_id", folder_id}});
                    continue;
                }
                ++in_flight;
                rt::spawn_detached(executor, run_listing(app, shared, bindings.container, std::move(folder_id)),
                                   "node sync listing");
            }
        }
        // With nothing in flight no wake can come, so the walk must end, sleep or try again here.
        // The breaker is tested before the empty queue, so a tripped walk counts as incomplete
        // even with nothing left to list. After a sleep the pause is read afresh, as it may have
        // been extended.
        if (in_flight == 0) {
            if (shared->breaker.tripped.load()) {
                logger.warn(fmt::format("{} node sync abandoned \u2014 listing breaker tripped", label),
                            {{"container_id", container_id}, {"queued", queue.size()}});
                incomplete = true;
                break;
            }
            if (queue.empty()) break;
            if (paused) {
                auto wait = app.clock().sleep_for(*pause);
                co_await std::move(wait);
            }
            continue;
        }

        // The listings finished by now are stored in one transaction, up to kRowsPerCommit rows: a
        // commit per listing wrote each index page the listing touched once per listing.
        std::vector<FinishedListing> finished;
        // The lock is released before the wait, so listings can push while the walk is suspended.
        // The loop checks again after each wake because an earlier turn may already have taken the
        // entry that caused it. Entries beyond this commit's limit stay queued and are found next
        // turn without waiting.
        while (finished.empty()) {
            {
                std::lock_guard lock(shared->mutex);
                std::vector<std::size_t> rows;
                for (const auto& done : shared->done)
                    rows.push_back(done.result ? done.result->files.size() + done.result->folders.size() : 0);
                for (std::size_t n = listings_for_one_commit(rows); n > 0; --n) {
                    finished.push_back(std::move(shared->done.front()));
                    shared->done.pop_front();
                }
            }
            if (finished.empty()) co_await shared->wake.wait();
        }
        in_flight -= finished.size();
        GroupCommit group(conn, finished);
        for (auto& done : finished) {
            const std::string& folder_id = done.folder_id;
            if (done.result) {
                const storage::FolderListing& listing = *done.result;
                files += listing.files.size();
                subfolders += listing.folders.size();
                ++folders_processed;
                const auto now = app.clock().wall_now();
                const std::string refreshed = format_rfc3339(now);
                // The listing names the top folder "root", while its children are stored under the
                // container id.
                const std::string parent_id = folder_id == "root" ? container_id : folder_id;
                auto local_parent = bindings.resolve_parent(conn, container_id, parent_id);
                const ListedBatch batch{container_id, parent_id, refreshed, outcome.pending_set, stats, now};
                // Both the store and the parent lookup must succeed; a folder stored without a
                // known local parent could not be entered in `listed_parents`.
                if (auto stored = bindings.store_listing(conn, batch, listing, sink); stored && local_parent) {
                    group.stored(folder_id, *local_parent);
                } else {
                    // Its rows kept their old stamps: a sweep after this pass would strike live nodes.
                    const std::string error = stored ? local_parent.error().message : stored.error().message;
                    logger.warn("Folder listing not stored; the pass stays incomplete",
                                {{"folder_id", folder_id}, {"error", error}});
                    unstored.push_back({folder_id, std::nullopt, error});
                }
                // Children are queued even if this folder's rows were not stored: the listing
                // itself is good, so `all_listed` can still hold while `complete` does not.
                const auto skipped = collect_pending_delete_folders(listing.folders, outcome.pending_set);
                for (const auto& child : listing.folders) {
                    if (std::find(skipped.begin(), skipped.end(), child.id) != skipped.end()) {
                        logger.debug("Skipping traversal into folder with a pending delete", {{"folder_id", child.id}});
                    } else if (!visited.contains(child.id)) {
                        queue.push_back(child.id);
                    }
                }
                if (folders_processed % 10 == 0)
                    logger.debug(fmt::format("{} sync progress", label), {{"folders_processed", folders_processed}});
                continue;
            }

            const auto& error = done.result.error();
            // Billing and expired sign-in concern the whole container and end the walk. The break
            // leaves only this loop, so listings stored earlier in the turn are still committed
            // below, while later ones in the group are dropped.
            if (const auto* billing = std::get_if<api::BillingError>(&error.value)) {
                logger.warn(fmt::format("{} billing error \u2014 {}", label, billing->message),
                            {{"container_id", container_id}, {"kind", api::billing_error_kind_name(billing->kind)}});
                outcome.billing_error = *billing;
                end = End::Billing;
                break;
            }
            if (std::holds_alternative<storage::FolderListError::AuthExpired>(error.value)) {
                logger.warn(fmt::format("{} auth expired \u2014 aborting node sync", label), {{"container_id", container_id}});
                end = End::Expired;
                break;
            }
            if (const auto* api_error = std::get_if<storage::FolderListError::Api>(&error.value)) {
                logger.warn("API error fetching folder", {{"folder_id", folder_id}, {"error", api_error->text}});
                incomplete = true;
                continue;
            }
            // Tested before counting an attempt, since a re-queued folder would never be launched
            // once the breaker has tripped.
            if (shared->breaker.tripped.load()) {
                logger.warn("Abandoning folder \u2014 listing breaker tripped", {{"folder_id", folder_id}, {"error", error.text()}});
                incomplete = true;
                continue;
            }
            // A folder gets two tries: the first failure makes `attempt` 1 and re-queues it, the
            // second makes it 2 and leaves the pass incomplete.
            const std::uint32_t attempt = ++attempts[folder_id];
            if (attempt >= 2) {
                logger.warn("Failed to fetch folder", {{"folder_id", folder_id}, {"attempts", attempt}, {"error", error.text()}});
                incomplete = true;
            } else {
                logger.warn("Failed to fetch folder, re-queuing",
                            {{"folder_id", folder_id}, {"attempt", attempt}, {"error", error.text()}});
                // Without this the retry would be skipped as already visited, and the folder would
                // be missing without the pass being marked incomplete.
                visited.erase(folder_id);
                queue.push_back(folder_id);
            }
        }
        // Must come before the parents are recorded and the operations handed off, because a
        // failed commit empties both lists.
        auto committed = group.commit(sink);
        for (auto& [folder, parent] : committed.listed) stats.listed_parents.insert(std::move(parent));
        for (auto& fault : committed.unstored) unstored.push_back(std::move(fault));
        hand_off.take(std::move(committed.ops));
        if (end != End::Normal) break;
    }

    if (end == End::Normal) {
        const std::uint64_t end_anchor = db::read_sync_anchor(conn);
        const auto duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now() - started).count();
        logger.info(fmt::format("Completed {} node sync", label),
                    {{"folders", folders_processed},
                     {"files", files},
                     {"subfolders", subfolders},
                     {"duration_ms", duration_ms},
                     {"anchor_bumps", end_anchor > start_anchor ? end_anchor - start_anchor : 0},
                     {"rows_changed", stats.rows_changed},
                     {"rows_written", stats.rows_written},
                     {"rows_refreshed", stats.rows_refreshed},
                     {"listed_parents", stats.listed_parents.size()}});
        // If every folder is fetched but one cannot be stored, `all_listed` is true and `complete`
        // is false. A walk ended by billing or expired sign-in never gets here.
        outcome.all_listed = !incomplete;
        outcome.complete = !incomplete && unstored.empty();
        // A folder whose rows can never be stored shows here instead of only in the log.
        const std::string listing = fmt::format("{} {}", bindings.container.word(), container_id);
        if (!unstored.empty()) {
            // The full count is taken before the list is cut to the recording limit, so the fault
            // still reports how many folders failed.
            const auto count = unstored.size();
            unstored.resize(std::min(count, db::MAX_RECORDED_ROWS));
            db::record_container_sync_fault(conn, listing, stats.listed_parents.size(), count, std::move(unstored),
                                            app.clock().wall_now());
        } else if (outcome.all_listed) {
            // An incomplete walk without store failures keeps the earlier fault, because the
            // folder behind it may not have been reached this time.
            db::clear_container_sync_fault(conn, listing);
        }
    }
    outcome.auth_expired = end == End::Expired;
    outcome.listed_parents = std::move(stats.listed_parents);
    // Awaited after an early end too, so operations of listings already stored are applied before
    // the caller gets the outcome. Listings still in flight then are cancelled only when this
    // coroutine's locals are destroyed, and their results are ignored.
    auto last = hand_off.finish();
    co_await std::move(last);
    outcome.placeholder_ops = hand_off.kept();
    co_return outcome;
}

}  // namespace quilta::sync
