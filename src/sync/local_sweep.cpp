/*
 * Walks the sync root depth first from an explicit stack, reading folders on the blocking pool and
 * judging their entries one at a time. An entry goes through a chain of checks (name and kind,
 * placeholder, container, database row, age) and, once past them, is dispatched to a create
 * handler under its path's lock. Verdicts on containers are cached for the run. Workspaces whose
 * nodes were never synced are collected on the way and marked dirty after the walk.
 * run_local_sweep returns zero counts without a root folder, a connection or a completed initial
 * sync.
 */
#include "sync/local_sweep.hpp"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "db/helpers/settings.hpp"
#include "local/tree.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "state/dirty_marks.hpp"

namespace quilta::sync {

namespace fs = std::filesystem;

namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::sweep");

enum class EntryKind { Directory, File, Skipped };

struct SweepEntry {
    fs::path path;
    EntryKind kind = EntryKind::Skipped;
    std::chrono::system_clock::time_point modified;
};

struct Listing {
    std::vector<SweepEntry> entries;
    std::optional<std::string> open_error;
    std::optional<std::string> next_error;  // the entries read before it are kept
};

std::chrono::system_clock::time_point file_time(const struct timespec& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// The backing folder's entries with what lstat says of each; links are neither followed nor
// dispatched, and neither is anything but a folder or a regular file.
Listing list_backing(const fs::path& dir) {
    Listing out;
    const fs::path backing = local::own_path(dir);
    std::error_code ec;
    fs::directory_iterator it(backing, ec);
    if (ec) {
        out.open_error = ec.message();
        return out;
    }
    // increment(ec) turns the iterator into the end iterator on an error, so the loop can finish
    // normally with ec still set; that is why ec is looked at again after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename();
        SweepEntry e{dir / name};
        // An entry that vanishes before lstat keeps this zeroed record. Its time is then the
        // epoch, which does not matter because Skipped entries are turned away before the age
        // check.
        struct stat st{};
        if (::lstat((backing / name).c_str(), &st) != 0) e.kind = EntryKind::Skipped;
        else if (S_ISDIR(st.st_mode)) e.kind = EntryKind::Directory;
        else if (S_ISREG(st.st_mode)) e.kind = EntryKind::File;
        e.modified = file_time(st.st_mtim);
        out.entries.push_back(std::move(e));
    }
    if (ec) out.next_error = ec.message();
    return out;
}

using Reason = local::NotListedReason;

class Sweep {
public:
    Sweep(state::AppState& app, LocalSweepHooks hooks, db::DbConnection conn, fs::path root)
        : app_(app), hooks_(std::move(hooks)), conn_(std::move(conn)), root_(std::move(root)) {}

    rt::Task<LocalSweepCounts> run() {
        std::vector<std::pair<fs::path, std::size_t>> stack{{root_, 0}};
        while (!stack.empty()) {
            auto [dir, depth] = std::move(stack.back());
            stack.pop_back();
            auto list = [dir = dir] { return list_backing(dir); };
            auto listing = co_await rt::run_blocking(list);
            if (listing.open_error) {
                logger.debug("sweep: read_dir failed", {{"path", dir.string()}, {"error", *listing.open_error}});
                continue;
            }
            for (const auto& entry : listing.entries) {
                // A folder's handler has finished before the folder goes on the stack, so its
                // children are judged after it has had its chance to become a placeholder.
                auto walk = co_await judge(entry);
                // A folder at depth 63 puts its subfolders on the stack at 64; those are still
                // listed and their entries judged, but nothing below them is pushed.
                if (walk && depth < kSweepMaxDepth) stack.emplace_back(entry.path, depth + 1);
            }
            if (listing.next_error)
                logger.debug("sweep: next_entry failed", {{"path", dir.string()}, {"error", *listing.next_error}});
        }
        ask_for_listings();
        if (counts_ == LocalSweepCounts{})
            logger.trace("sweep: no unprocessed local items");
        else
            logger.info("sweep: re-dispatched local items the watcher had not processed",
                        {{"dispatched", counts_.dispatched},
                         {"skipped_busy", counts_.skipped_busy},
                         {"skipped_not_ready", counts_.skipped_not_ready}});
        co_return counts_;
    }

private:
    // Whether the entry is to be walked.
    rt::Task<bool> judge(const SweepEntry& entry) {
        if (!hooks_.is_syncable_local_name(entry.path) || entry.kind == EntryKind::Skipped) co_return false;
        const bool dir = entry.kind == EntryKind::Directory;
        // Placeholder folders are walked because unprocessed items may lie inside them. A
        // placeholder file is dispatched just when both optional hooks are set and it is reported
        // as unsent.
        if (hooks_.is_already_placeholder(entry.path)) {
            if (!dir && hooks_.is_unsent_placeholder_file && hooks_.take_in_unsent_file &&
                hooks_.is_unsent_placeholder_file(entry.path))
                co_await dispatch(entry.path, hooks_.take_in_unsent_file, true);
            co_return dir;
        }
        auto container = local::path_container_root(root_, entry.path);
        if (!container) co_return false;
        // A reason here means the container's rows cannot show that an item is new. The info line
        // and the listing request come once per container, but the count rises per entry: three
        // non-placeholder items at the top of one such container add 3, and what lies inside them
        // is not looked at.
        if (auto reason = classify(*container)) {
            if (reported_.insert(*container).second) {
                logger.info("sweep: skipping this container \u2014 an absent row is not evidence of an absent file",
                            {{"container", container->string()}, {"reason", local::not_listed_reason_text(*reason)}});
                if (*reason == Reason::WorkspaceNeverNodeSynced) listing_requests_.push_back(*container);
            }
            ++counts_.skipped_not_ready;
            logger.debug("sweep: container not listed \u2014 leaving the subtree alone",
                         {{"path", entry.path.string()}, {"reason", local::not_listed_reason_text(*reason)}});
            co_return false;
        }
        // A known item needs no dispatch, but a known folder is still walked, since something new
        // may sit below it.
        if (local::resolve_local_path_identity(conn_, entry.path)) co_return dir;
        // A folder changed within the last minute is left out with its whole subtree; a later
        // sweep judges it afresh.
        if (!is_older_than_60s(entry.modified, app_.clock().wall_now())) {
            ++counts_.skipped_busy;
            co_return false;
        }
        co_await dispatch(entry.path, dir ? hooks_.on_create_directory : hooks_.on_create_file, false);
        co_return dir;
    }

    // `placeholder`: the handler takes in a placeholder, which it checks again itself.
    rt::Task<void> dispatch(const fs::path& path, const std::function<tl::expected<SweepCreate, std::string>(const fs::path&)>& handler,
                            bool placeholder) {
        auto lock = hooks_.local_path_lock(path);
        auto locking = lock->lock();
        auto guard = co_await std::move(locking);
        // Asked again under the lock, because judge's answer dates from before the wait for it.
        if (!placeholder && hooks_.is_already_placeholder(path)) co_return;  // the watcher got there first
        auto create = [&handler, path] { return handler(path); };
        // The guard stays in the coroutine frame until the handler has returned, so the lock
        // covers the whole creation.
        auto outcome = co_await rt::run_blocking(create);
        if (!outcome) {
            logger.warn("sweep: dispatch failed", {{"path", path.string()}, {"error", outcome.error()}});
        } else if (*outcome == SweepCreate::Deferred) {
            logger.debug("sweep: parent not yet a placeholder \u2014 leaving for the next cycle", {{"path", path.string()}});
        } else {
            logger.info("sweep: dispatched a local item the watcher never processed", {{"path", path.string()}});
            ++counts_.dispatched;
        }
    }

    // An empty result means the container can be judged. It is cached too, so the database is
    // asked once per container and the verdict holds for the whole run.
    std::optional<Reason> classify(const fs::path& container) {
        auto found = cache_.find(container.string());
        if (found != cache_.end()) return found->second;
        auto reason = local::classify_sweep_container(conn_, container);
        cache_.emplace(container.string(), reason);
        return reason;
    }

    void ask_for_listings() {
        for (const auto& container : listing_requests_) {
            auto resolved = local::resolve_local_container(conn_, container);
            if (!resolved) continue;
            const auto* ws = std::get_if<local::LocalContainer::Workspace>(&resolved->value);
            if (!ws) continue;
            logger.info("sweep: asking for a listing of a container holding unswept local items",
                        {{"container", container.string()}, {"workspace_id", ws->row.workspace_id}});
            app_.dirty_marks->mark_container_dirty({state::LongPollTarget::Kind::Workspace, ws->row.workspace_id});
        }
    }

    state::AppState& app_;
    LocalSweepHooks hooks_;
    db::DbConnection conn_;
    fs::path root_;
    LocalSweepCounts counts_;
    std::unordered_map<std::string, std::optional<Reason>> cache_;
    std::set<fs::path> reported_;
    std::vector<fs::path> listing_requests_;
};

}  // namespace

bool is_older_than_60s(std::chrono::system_clock::time_point last_write, std::chrono::system_clock::time_point now) {
    const auto age = now - last_write;
    // An item written at 12:00:00 is skipped at 12:00:59 and taken at 12:01:00.
    return age >= std::chrono::seconds(60);
}

rt::Task<LocalSweepCounts> run_local_sweep(state::AppState& app, LocalSweepHooks hooks) {
    const fs::path root = base::default_sync_root_path();
    std::error_code ec;
    if (!fs::is_directory(local::own_path(root), ec)) co_return LocalSweepCounts{};
    auto conn = app.get_db_connection();
    if (!conn) {
        logger.debug("sweep: no DB connection this cycle \u2014 nothing can be judged");
        co_return LocalSweepCounts{};
    }
    // Before the first complete sync, items the database has no rows for yet would look like new
    // local files.
    if (!db::load_setting_value(*conn, db::kInitialSyncCompleteKey)) {
        logger.info("sweep: initial sync has not completed \u2014 declining to judge anything on disk");
        co_return LocalSweepCounts{};
    }
    Sweep sweep(app, std::move(hooks), std::move(*conn), root);
    auto run = sweep.run();
    co_return co_await std::move(run);
}

}  // namespace quilta::sync
