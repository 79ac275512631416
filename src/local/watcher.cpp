/*
 * Carries local changes into the stored tree and marks finished uploads on disk. The consumer
 * filters events and keeps a waiting task for each path, whose deadline later events push back.
 * Once the path is quiet, dispatch takes its lock, reads its state and runs the create or modify
 * handler on the blocking pool. Deferred creates are retried after a pause, and new or moved
 * folders are walked for their items. Completions go the other way, from a stored id up its
 * parents to a path. The sweep hooks hand out the same path locks, so sweep and watcher do not
 * handle one path together.
 */
#include "local/watcher.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/shares.hpp"
#include "local/creates.hpp"
#include "local/tree.hpp"
#include "local/unsent.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"
#include "state/dirty_marks.hpp"

namespace quilta::local {

namespace fs = std::filesystem;
using cloud_filter::CompletionKind;
using cloud_filter::PlaceholderCompletion;
using cloud_filter::ProviderApp;

namespace {

const log::Logger logger("quilta_desktop_lib::local::watcher");

// The locks handed out so far, by path. `mutex` guards only the map and is not held while somebody
// waits for a path's lock.
struct PathLocks {
    std::mutex mutex;
    std::map<fs::path, std::shared_ptr<rt::AsyncMutex>> locks;
};
PathLocks& path_locks() {
    // One instance for the whole process, built at first use, so the watcher and the sweep get the
    // same lock for the same path.
    static PathLocks locks;
    return locks;
}

// Guards g_timing. The record is replaced and copied as a whole under it, so a reader does not see
// half of a change.
std::mutex g_timing_mutex;
WatcherTiming g_timing;

std::shared_ptr<rt::Clock> clock_of(const ProviderApp& app, const WatcherTiming& timing) {
    // A clock set in the timing goes before the application's own, and the system clock is the
    // last resort.
    if (timing.clock) return timing.clock;
    // The application state owns its clock and outlives the tasks that hold it.
    if (app.state) return std::shared_ptr<rt::Clock>(app.state, &app.state->clock());
    return rt::Clock::system();
}

enum class ItemKind { Directory, File, Neither };

// Links are followed; a symbolic link itself is neither a file nor a folder.
ItemKind item_kind(const fs::path& own, std::error_code& ec) {
    // Links on the way to the item are resolved, but one at its end is seen as itself. A link to a
    // folder therefore comes out as Neither and is not walked.
    auto link = fs::symlink_status(own, ec);
    if (ec) return ItemKind::Neither;
    if (fs::is_symlink(link)) return ItemKind::Neither;
    if (fs::is_directory(link)) return ItemKind::Directory;
    if (fs::is_regular_file(link)) return ItemKind::File;
    return ItemKind::Neither;
}

// What one blocking read learns about a path. With `ok` false only `error` is filled in; with `ok`
// true `placeholder` has a value, and dispatch dereferences it without asking.
struct Stat {
    bool ok = false;
    ItemKind kind = ItemKind::Neither;
    std::string error;
    std::optional<skyvane::ProviderResult<bool>> placeholder;
    bool writing = false;  // a file some program still holds open for writing
};

// If the folder could not be opened, only `error` is set. Otherwise `entries` holds what was read,
// even when `entry_error` tells that the reading stopped early.
struct Listing {
    bool opened = false;
    std::string error;
    std::vector<std::pair<std::string, ItemKind>> entries;
    std::optional<std::string> entry_error;
};

Listing list_dir(const fs::path& own) {
    Listing out;
    std::error_code ec;
    fs::directory_iterator it(own, ec);
    if (ec) {
        out.error = ec.message();
        return out;
    }
    out.opened = true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        auto kind = ItemKind::Neither;
        // An entry whose kind cannot be read stays in the list as Neither, which the rescan passes
        // over.
        auto st = it->symlink_status(kind_ec);
        if (!kind_ec) kind = fs::is_directory(st) ? ItemKind::Directory : fs::is_regular_file(st) ? ItemKind::File : ItemKind::Neither;
        out.entries.emplace_back(it->path().filename().string(), kind);
    }
    // Looked at again after the loop, since a failed increment may leave the iterator at its end
    // and the loop then stops without reaching its own check.
    if (ec) out.entry_error = ec.message();
    return out;
}

// Waits for the lock or the cancellation, whichever comes first. No guard means cancelled, and the
// caller has to leave without touching the path.
rt::Task<std::optional<rt::AsyncMutex::Guard>> take_lock(const std::shared_ptr<rt::AsyncMutex>& lock,
                                                         rt::CancellationToken abort) {
    auto locking = lock->lock();
    co_return co_await rt::race(abort, std::move(locking));
}

// Whether a program holds the file open for writing through the mount: what is on disk may be
// only part of it.
bool held_for_writing(const fs::path& path) {
    auto writing = cf::IsOpenForWriting(path.string());
    // A failed query counts as not held; the file would otherwise be left waiting for a close that
    // may not come.
    return writing && *writing;
}

// Creates what a new folder already held when it became a placeholder, depth first. With
// `into_placeholders` it also walks the folders below that are placeholders already: a folder
// moved with items inside still waiting for their dispatch, which looked for them at the old path.
rt::Task<void> rescan_new_directory(ProviderApp app, fs::path dir, rt::CancellationToken abort,
                                    bool into_placeholders = false) {
    std::vector<fs::path> work{dir};
    while (!work.empty()) {
        auto d = work.back();
        work.pop_back();
        auto list = [own = own_path(d)] { return list_dir(own); };
        auto listing = co_await rt::run_blocking(list);
        // A blocking job runs to its end even when the token is cancelled, so the token is checked
        // after it returns.
        if (abort.is_cancelled()) co_return;
        if (!listing.opened) {
            logger.debug("watcher: rescan read_dir failed", {{"path", d.string()}, {"error", listing.error}});
            continue;
        }
        for (const auto& [name, kind] : listing.entries) {
            const auto child = d / name;
            if (!is_syncable_path(child)) continue;
            // This first look spares a lock for items already done. It decides nothing for the
            // others, which are looked at again under their lock.
            if (is_already_handled(child)) {
                if (into_placeholders && kind == ItemKind::Directory) work.push_back(child);
                continue;
            }
            if (kind != ItemKind::Directory && kind != ItemKind::File) continue;
            auto lock = path_lock(child);
            auto guard = co_await take_lock(lock, abort);
            if (!guard) co_return;
            // The dispatch or the sweep may have taken the item in while this walk waited for the
            // lock; without the second look it would be created twice.
            if (is_already_handled(child)) continue;
            if (kind == ItemKind::Directory) {
                auto create = [app, child] { return on_create_directory(app, child); };
                auto made = co_await rt::run_blocking(create);
                // A folder is walked only once it is a placeholder, because the creates of its
                // items depend on a parent that is ready.
                if (!made)
                    logger.warn("watcher: rescan on_create_directory failed", {{"path", child.string()}, {"error", made.error()}});
                else if (is_already_handled(child))
                    work.push_back(child);
            } else {
                // A file a program still writes (cp -r, rsync, an archive being unpacked) is left to
                // its own path, which its last close brings back whole.
                auto create = [app, child]() -> std::optional<Handled<CreateOutcome>> {
                    // Asked in the same blocking job as the create, directly before it, so that
                    // little time is left for a program to open the file in between.
                    if (held_for_writing(child)) return std::nullopt;
                    return on_create_file(app, child);
                };
                auto made = co_await rt::run_blocking(create);
                // The result has two layers: no value at all means the file was left to its
                // writer, and a value may still hold the handler's error.
                if (!made)
                    logger.debug("watcher: file still open for writing; waiting for its last close", {{"path", child.string()}});
                else if (!*made)
                    logger.warn("watcher: rescan on_create_file failed", {{"path", child.string()}, {"error", made->error()}});
            }
        }
        if (listing.entry_error)
            logger.debug("watcher: rescan next_entry failed", {{"path", d.string()}, {"error", *listing.entry_error}});
    }
}

rt::Task<void> retry_deferred_create(ProviderApp app, fs::path path, std::uint32_t attempt) {
    const auto timing = watcher_timing();
    auto clock = clock_of(app, timing);
    // The sleep happens without the path's lock, which dispatch gave up before it deferred.
    co_await clock->sleep_for(timing.retry);
    logger.trace("watcher: retrying create deferred on pending parent",
                 {{"path", path.string()}, {"attempt", static_cast<std::uint64_t>(attempt + 1)}});
    // The whole dispatch runs again, so a file that was deleted or taken in meanwhile is noticed.
    // The first dispatch has attempt 0, its retry attempt 1.
    co_await dispatch_watcher_event(app, path, attempt + 1);
}

void request_container_listing(const ProviderApp& app, const fs::path& path) {
    if (!app.state) return;
    auto conn = app.state->get_db_connection();
    if (!conn) return;
    auto container = resolve_local_container(*conn, path);
    conn->release();
    if (container) {
        if (auto* ws = std::get_if<LocalContainer::Workspace>(&container->value)) {
            logger.info("watcher: requesting a listing of the container holding a stuck create",
                        {{"path", path.string()}, {"workspace_id", ws->row.workspace_id}});
            // The listing may bring the parent folder the create is waiting for before the retries
            // run out. Only workspaces are marked here; other containers end at the debug line
            // below.
            app.state->dirty_marks->mark_container_dirty(state::workspace_key(ws->row.workspace_id));
            return;
        }
    }
    logger.debug("watcher: no workspace container to ask for a listing of", {{"path", path.string()}});
}

std::string paths_debug(const std::vector<std::string>& paths) {
    // Bytes that are not valid UTF-8 are replaced; by default dump() throws on them, and a strange
    // file name would then break the consumer through a log line.
    return nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view kind_debug(const watch::Event& e) {
    switch (e.kind) {
        case watch::EventKind::Any: return "Any";
        case watch::EventKind::Access: return "Access";
        case watch::EventKind::Create: return "Create";
        case watch::EventKind::Remove: return "Remove";
        case watch::EventKind::Other: return "Other";
        case watch::EventKind::Modify:
            switch (e.modify) {
                case watch::ModifyKind::Data: return "Modify(Data)";
                case watch::ModifyKind::Metadata: return "Modify(Metadata)";
                case watch::ModifyKind::Name: return "Modify(Name)";
                case watch::ModifyKind::Other: return "Modify(Other)";
                case watch::ModifyKind::Any: return "Modify(Any)";
            }
    }
    return "Other";
}

// When a waiting path is to be dispatched, in ticks of the monotonic clock; kDispatching once its
// task has passed the wait, after which a later event needs a task of its own.
using Deadline = std::atomic<rt::Clock::Duration::rep>;
// The smallest tick count is no deadline that occurs, so a single atomic can hold both the time
// and the fact that the wait is over.
constexpr rt::Clock::Duration::rep kDispatching = std::numeric_limits<rt::Clock::Duration::rep>::min();

// The consumer's side of a waiting task. The flags are shared by pointer, so the entry may be
// erased while the task still runs, and the task may end before the entry goes.
struct Waiting {
    rt::CancellationToken abort;
    // Set by the task when it ends, however it ends; prune() removes the entries that have it.
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<Deadline> deadline;
    std::shared_ptr<std::atomic<bool>> moved;  // a folder placeholder moved here: its items are looked for
};

rt::Task<void> wait_then_dispatch(ProviderApp app, fs::path path, rt::CancellationToken abort,
                                  std::shared_ptr<std::atomic<bool>> finished, std::shared_ptr<Deadline> deadline,
                                  std::shared_ptr<std::atomic<bool>> moved) {
    // The destructor sets the flag on every way out, by cancellation and by exception too. Without
    // it the entry would count against the queue limit for good.
    struct Finish {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Finish() { flag->store(true); }
    } finish{std::move(finished)};
    const auto timing = watcher_timing();
    auto clock = clock_of(app, timing);
    // Later events move the deadline instead of starting another task: it is slept to again
    // until it stays put.
    for (;;) {
        // With a quiet time of 2 s and events at 0 s and 1.5 s, the task wakes at 2 s, finds the
        // deadline at 3.5 s and sleeps once more.
        auto due = deadline->load();
        const rt::Clock::Mono at{rt::Clock::Duration(due)};
        if (clock->now() >= at) {
            // Claims the dispatch only if the deadline is still the one just read. If an event has
            // moved it since, the exchange fails and the loop waits for the new time, so that
            // event is not lost.
            if (deadline->compare_exchange_strong(due, kDispatching)) break;
            continue;
        }
        if (!co_await clock->sleep_until(at, abort)) co_return;
    }
    // queue() sets `moved` before it pushes the deadline, so a move that prolonged this wait is
    // seen here.
    if (moved->load()) co_await rescan_moved_directory(app, std::move(path), abort);
    else co_await dispatch_watcher_event(app, std::move(path), 0, abort);
}

// Turns events into waiting tasks. The consumer task alone uses it, so the map needs no lock; what
// it shares with the path tasks are the atomics and the token in each entry.
class Consumer {
public:
    explicit Consumer(ProviderApp app) : app_(std::move(app)) {}

    void handle(const watch::Event& event) {
        const bool create = event.kind == watch::EventKind::Create;
        // Access: the file's last writer closed it, so what waited for that may go on.
        const bool data = (event.kind == watch::EventKind::Modify &&
                           (event.modify == watch::ModifyKind::Any || event.modify == watch::ModifyKind::Data)) ||
                          event.kind == watch::EventKind::Access;
        // A plain file renamed into place (a download's ".part", an atomic writer's temporary) is
        // new at its destination; the probe below skips a placeholder renamed there.
        const bool renamed = event.kind == watch::EventKind::Modify && event.modify == watch::ModifyKind::Name &&
                             !event.paths.empty();
        if (!create && !data && !renamed) {
            logger.trace("watcher: ignoring non-create event",
                         {{"event.kind", std::string(kind_debug(event))}, {"paths", paths_debug(event.paths)}});
            return;
        }
        // The last path of a rename is taken as the destination; the name the item left is not
        // looked at.
        std::vector<std::string> paths = renamed ? std::vector<std::string>{event.paths.back()} : event.paths;
        for (const auto& text : paths) {
            const fs::path path(text);
            if (!is_syncable_path(path)) continue;
            // Only a create or a rename is skipped for a placeholder; a change is queued either way.
            if (data && !create && !renamed) {
                // Queued without a probe: dispatch reads the state after the quiet time and then
                // chooses between modify and create.
                queue(path);
                continue;
            }
            auto placeholder = is_path_placeholder(path);
            // An unreadable state still leads to queue() below. Dropping the event here could lose
            // a new file, and dispatch will ask again.
            if (!placeholder) {
                logger.debug("watcher: placeholder state unreadable — deferring the decision to dispatch",
                             {{"path", path.string()}, {"error", placeholder.error().text()}});
            } else if (*placeholder && renamed && is_directory(path)) {
                // Items inside that were still waiting for their dispatch went with the folder.
                queue(path, true);
                continue;
            } else if (*placeholder && (create || renamed)) {
                logger.trace("watcher: create on existing placeholder, skipping", {{"path", path.string()}});
                continue;
            }
            queue(path);
        }
        // Pruning reads every entry: done once the queue has doubled since the last time, a burst
        // of new files costs a constant per event instead of one pass over the queue each.
        if (waiting_.size() >= prune_at_) prune();
    }

    // Does not wait for the tasks: they own copies of all they need and stop at their next look at
    // the token, so the map can be cleared at once.
    void abort_all() {
        for (auto& [path, entry] : waiting_) entry.abort.cancel();
        waiting_.clear();
    }

private:
    void prune() {
        std::erase_if(waiting_, [](const auto& entry) { return entry.second.finished->load(); });
        // Path locks are dropped on the same occasion, so their map does not grow with every path
        // once touched.
        prune_path_locks();
        // With 20 entries left the next pruning comes at 64, with 100 left at 200.
        prune_at_ = std::max<std::size_t>(kPruneFloor, 2 * waiting_.size());
    }

    static bool is_directory(const fs::path& path) {
        std::error_code ec;
        // A link to a folder is no folder here, in line with item_kind. An item that cannot be
        // read gives false.
        return fs::is_directory(fs::symlink_status(own_path(path), ec));
    }

    void queue(const fs::path& path, bool moved = false) {
        // Paths already dispatched do not count against the limit.
        if (waiting_.size() >= kDebounceLimit) prune();
        // After the pruning just done, what still counts are tasks that have not ended.
        if (waiting_.size() >= kDebounceLimit) {
            logger.warn(fmt::format("watcher: debounce queue at limit, dropping event for {}", path.string()),
                        {{"pending", static_cast<std::uint64_t>(waiting_.size())}});
            return;
        }
        // The key is the normalised text, so a/./b and a/b share one entry. The task gets the path
        // as it was reported.
        const auto key = path.lexically_normal().string();
        const auto timing = watcher_timing();
        const auto due = (clock_of(app_, timing)->now() + timing.quiet).time_since_epoch().count();
        if (auto it = waiting_.find(key); it != waiting_.end()) {
            if (moved) it->second.moved->store(true);
            auto current = it->second.deadline->load();
            // Each failed exchange reloads `current`. The loop ends when the new deadline is in
            // place or when the task turns out to have claimed its dispatch, which must not be
            // overwritten.
            while (current != kDispatching && !it->second.deadline->compare_exchange_weak(current, due)) {
            }
            // The task is still waiting and will sleep to the new deadline, so no second one is
            // started.
            if (current != kDispatching) return;
            // That task is past its wait and may have read the item before this event. It is told
            // to stop at its next check, and a new task looks at the path afresh.
            it->second.abort.cancel();
            waiting_.erase(it);
        }
        Waiting entry{rt::CancellationToken(), std::make_shared<std::atomic<bool>>(false), std::make_shared<Deadline>(due),
                      std::make_shared<std::atomic<bool>>(moved)};
        // The task receives copies of the shared parts, so it may already be running when the
        // entry is moved into the map.
        rt::spawn_detached(rt::Runtime::global().executor(),
                           wait_then_dispatch(app_, path, entry.abort, entry.finished, entry.deadline, entry.moved),
                           "watcher_path_task");
        waiting_.emplace(key, std::move(entry));
    }

    static constexpr std::size_t kPruneFloor = 64;

    ProviderApp app_;
    std::unordered_map<std::string, Waiting> waiting_;
    std::size_t prune_at_ = kPruneFloor;
};

}  // namespace

// ---- path locks and the name filter -----------------------------------------------------------

std::shared_ptr<rt::AsyncMutex> path_lock(const fs::path& path) {
    auto& locks = path_locks();
    std::lock_guard guard(locks.mutex);
    // A new path gets an empty slot, filled below. The copy returned raises the use count, which
    // is what keeps the lock from being pruned while somebody has it.
    auto& slot = locks.locks[path];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    return slot;
}

void prune_path_locks() {
    auto& locks = path_locks();
    std::lock_guard guard(locks.mutex);
    // A count of one means that the map alone holds the lock. No new copy can appear during the
    // check, because path_lock needs the same mutex; dropping a lock in use would let a second one
    // arise for its path.
    std::erase_if(locks.locks, [](const auto& entry) { return entry.second.use_count() == 1; });
}

std::size_t path_lock_count() {
    auto& locks = path_locks();
    std::lock_guard guard(locks.mutex);
    return locks.locks.size();
}

// Judges the last component only, so a file inside a folder with a skipped name passes this test.
bool is_syncable_path(const fs::path& path) {
    const auto name = path.filename().string();
    if (name.empty()) return false;
    if (!base::is_valid_utf8(name)) return false;
    // Office programs lay such owner files beside a document while it is open.
    if (name.size() >= 2 && name.starts_with("~$")) return false;
    // Several editors name their backup copies this way, as in notes.txt~.
    if (name.ends_with("~")) return false;
    // Lowered once, so the comparisons ignore ASCII case: Report.TMP and Thumbs.db are both
    // skipped.
    const auto lower = base::lower_ascii(name);
    if (lower.ends_with(".tmp") || lower == "thumbs.db" || lower == ".ds_store" || lower.ends_with(".crdownload") ||
        lower == "desktop.ini")
        return false;
    return true;
}

// In doubt it answers true, so that an unreadable item is not created a second time. Dispatch does
// not use it for its own path; it reads the error itself and retries.
bool is_already_handled(const fs::path& path) {
    auto placeholder = is_path_placeholder(path);
    if (placeholder) return *placeholder;
    logger.debug("watcher: placeholder state unreadable — treating as already handled",
                 {{"path", path.string()}, {"error", placeholder.error().text()}});
    return true;
}

void set_watcher_timing(WatcherTiming timing) {
    std::lock_guard lock(g_timing_mutex);
    g_timing = std::move(timing);
}

// Hands out a copy, so a change reaches only those who ask afterwards. The consumer reads `gather`
// once at its start and keeps that value.
WatcherTiming watcher_timing() {
    std::lock_guard lock(g_timing_mutex);
    return g_timing;
}

// ---- dispatch ---------------------------------------------------------------------------------

rt::Task<void> dispatch_watcher_event(ProviderApp app, fs::path path, std::uint32_t attempt, rt::CancellationToken abort) {
    // Held from reading the state to the end of the handler. Without it a rescan or the sweep
    // could turn the item into a placeholder between the decision and the create.
    auto lock = path_lock(path);
    auto guard = co_await take_lock(lock, abort);
    if (!guard) co_return;
    // The item's state is read in one blocking job: the runtime's threads only decide.
    auto read = [own = own_path(path), path] {
        Stat st;
        std::error_code ec;
        (void)fs::status(own, ec);
        // A missing item gives an error here, which is how a file deleted during the quiet time is
        // recognised.
        if (ec) {
            st.error = ec.message();
            return st;
        }
        st.ok = true;
        st.kind = item_kind(own, ec);
        st.placeholder = is_path_placeholder(path);
        if (st.kind == ItemKind::File) st.writing = held_for_writing(path);
        return st;
    };
    auto st = co_await rt::run_blocking(read);
    if (abort.is_cancelled()) co_return;
    if (!st.ok) {
        logger.debug("watcher: stat failed at dispatch — file likely deleted before quiet period elapsed",
                     {{"path", path.string()}, {"error", st.error}});
        co_return;
    }
    auto placeholder = std::move(*st.placeholder);
    if (!placeholder) {
        logger.debug("watcher: placeholder state unreadable at dispatch — retrying",
                     {{"path", path.string()}, {"error", placeholder.error().text()}});
        // Given up before the retry is set up, so that others can take the path in the meantime.
        guard->unlock();
        defer_create(app, std::move(path), attempt);
        co_return;
    }
    if (st.kind == ItemKind::Neither) {
        logger.trace("watcher: not file/dir, ignoring", {{"path", path.string()}});
        co_return;
    }
    // A folder that is a placeholder has no bytes of its own to send.
    if (st.kind == ItemKind::Directory && *placeholder) {
        logger.trace("watcher: dir now a placeholder, skipping dispatch", {{"path", path.string()}});
        co_return;
    }
    // A writer still holding the file open may not be done (a copy that paused): its close is
    // reported as a change, which brings the file back here once it is whole.
    if (st.writing) {
        logger.debug("watcher: file still open for writing; waiting for its last close", {{"path", path.string()}});
        co_return;
    }
    // A file with a placeholder is known already, so only its content may be new; a plain file
    // goes on to the create below.
    if (st.kind == ItemKind::File && *placeholder) {
        auto modify = [app, path] { return on_modify_file(app, path); };
        auto done = co_await rt::run_blocking(modify);
        if (!done) logger.error("watcher: on_modify_file failed", {{"path", path.string()}, {"error", done.error()}});
        co_return;
    }
    const bool dir = st.kind == ItemKind::Directory;
    auto create = [app, path, dir] { return dir ? on_create_directory(app, path) : on_create_file(app, path); };
    auto outcome = co_await rt::run_blocking(create);
    if (!outcome) {
        logger.error("watcher: dispatch failed", {{"path", path.string()}, {"error", outcome.error()}});
        co_return;
    }
    // Of the handler's outcomes only this one is tried again by itself; an error ends with the log
    // line above.
    if (*outcome == CreateOutcome::Deferred) {
        guard->unlock();
        defer_create(app, std::move(path), attempt);
        co_return;
    }
    if (!dir) co_return;
    // The disk is asked, not the outcome, because the walk needs a folder that really is a
    // placeholder.
    auto now_placeholder = is_path_placeholder(path);
    // The folder's lock stays held while the walk takes those of the items one at a time. The
    // order is parent before child; code that took them the other way round could deadlock with
    // this.
    if (now_placeholder && *now_placeholder) co_await rescan_new_directory(app, path, abort);
}

rt::Task<void> rescan_moved_directory(ProviderApp app, fs::path path, rt::CancellationToken abort) {
    {
        // The block ends before the dispatch below, which takes the lock of the same path itself
        // and could not get it while this guard lives.
        auto lock = path_lock(path);
        auto guard = co_await take_lock(lock, abort);
        if (!guard) co_return;
        auto probe = [path] {
            std::error_code ec;
            auto placeholder = is_path_placeholder(path);
            return placeholder && *placeholder && fs::is_directory(fs::symlink_status(own_path(path), ec));
        };
        if (co_await rt::run_blocking(probe)) {
            if (abort.is_cancelled()) co_return;
            logger.debug("watcher: folder moved; looking for items inside still to be taken in", {{"path", path.string()}});
            co_await rescan_new_directory(app, path, abort, true);
            co_return;
        }
    }
    // No longer a folder placeholder here: decided as any other path.
    co_await dispatch_watcher_event(app, std::move(path), 0, abort);
}

// Goes to dispatch at once, without the quiet time and outside the consumer's queue, so
// abort_all() does not reach it.
void spawn_dispatch(const ProviderApp& app, fs::path path) {
    rt::spawn_detached(rt::Runtime::global().executor(), dispatch_watcher_event(app, std::move(path), 0),
                       "dispatch_watcher_event");
}

void defer_create(ProviderApp app, fs::path path, std::uint32_t attempt) {
    if (attempt != 0) {
        const std::uint32_t attempts = attempt + 1;
        // With a kMaxCreateDispatches of 5, dispatches 0 to 3 each set up a further one and
        // dispatch 4 gives up here, which makes five in all.
        if (attempts > kMaxCreateDispatches - 1) {
            logger.warn("watcher: giving up on create — parent folder never became a placeholder; its container was "
                        "asked for a listing and never arrived",
                        {{"path", path.string()}, {"attempts", static_cast<std::uint64_t>(attempts)}});
            return;
        }
    } else {
        // Asked for at the first deferral only, so a stuck path does not mark its container again
        // with each retry.
        request_container_listing(app, path);
    }
    rt::spawn_detached(rt::Runtime::global().executor(), retry_deferred_create(std::move(app), std::move(path), attempt),
                       "retry_deferred_create");
}

// ---- consumer ---------------------------------------------------------------------------------

rt::Task<void> run_watcher_consumer(ProviderApp app, rt::CancellationToken cancel, cloud_filter::EventReceiver events) {
    Consumer consumer(app);
    const auto gather = watcher_timing().gather;
    bool took = false;  // events taken since the last wait
    for (;;) {
        if (cancel.is_cancelled()) {
            consumer.abort_all();
            break;
        }
        if (auto event = events.try_recv()) {
            consumer.handle(*event);
            took = true;
            continue;
        }
        // Unlike a cancellation, a closed channel leaves the waiting tasks alone: paths already
        // queued are still dispatched after this task has ended.
        if (events.closed_and_empty()) break;
        // Programs write in bursts (a create, a write and a close for each file): waking this task for
        // each event costs the request that raised it about as much as the request itself.
        if (std::exchange(took, false) && gather > rt::Clock::Duration::zero()) {
            co_await rt::Clock::system()->sleep_for(gather, cancel);
            continue;
        }
        co_await events.wait(cancel);
    }
    logger.debug("Watcher consumer task exited");
}

// ---- completions ------------------------------------------------------------------------------

namespace {

// Follows stored parents up to the container's top; a folder met twice is a cycle.
template <class Load>
tl::expected<void, std::string> collect_folders(std::string_view container_id, std::string_view start_id,
                                                std::vector<std::string>& out, const char* what, Load load) {
    std::string id(start_id);
    std::vector<std::string> seen;
    // Both "root" and the container's own id mark the top, so an item lying directly there adds no
    // folder names.
    while (id != "root" && id != container_id) {
        // With stored parents a, b and a again, the second a is reported. Without this check the
        // loop would not end and `out` would keep growing.
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            return tl::unexpected(fmt::format("{} parent cycle at {}", what, id));
        seen.push_back(id);
        auto row = load(id);
        if (!row) return tl::unexpected(fmt::format("{}::from_external_id({}): {}", what, id, row.error().message));
        out.push_back(row->name);
        id = row->parent;
    }
    return {};
}

// The first upload is done; the file may have changed while it ran. Marked only when its bytes
// are the ones the service has, else they go up as a replace upload.
template <class Row>
bool file_matches_row(const fs::path& path, const Row& row) {
    // Without a stored hash there is nothing to compare with, so the file counts as changed; a
    // file that cannot be hashed does too.
    if (row.hash.empty() || row.hash_algo.empty()) return false;
    auto hashed = state::hash_local_file(own_path(path), row.hash_algo);
    return hashed && base::lower_ascii(*hashed) == base::lower_ascii(row.hash);
}

}  // namespace

// Appends from the bottom up. For Org/Docs/x/a.txt, with a.txt put in by the caller, `out` ends as
// a.txt, x, Docs, Org. On an error it may hold part of the way and is not to be used.
tl::expected<void, std::string> collect_workspace_path_components(db::DbConnection& conn, std::string_view workspace_id,
                                                                  std::string_view start_id,
                                                                  std::vector<std::string>& out) {
    auto walked = collect_folders(workspace_id, start_id, out, "WorkspaceFolder",
                                  [&](const std::string& id) { return db::load_workspace_folder_by_folder_id(conn, id); });
    if (!walked) return walked;
    auto ws = db::load_workspace_by_id(conn, workspace_id);
    if (!ws) return tl::unexpected(fmt::format("workspaces query: {}", ws.error().message));
    if (!ws->org_domain) return tl::unexpected(fmt::format("workspace {} has no org_domain", workspace_id));
    auto org = db::load_orgs_by_domain(conn, *ws->org_domain);
    if (!org) return tl::unexpected(fmt::format("Org::from_domain({}): {}", *ws->org_domain, org.error().message));
    out.push_back(ws->name);
    out.push_back(org->name);
    return {};
}

tl::expected<void, std::string> collect_share_path_components(db::DbConnection& conn, std::string_view share_id,
                                                              std::string_view start_id, std::vector<std::string>& out) {
    auto walked = collect_folders(share_id, start_id, out, "ShareFolder",
                                  [&](const std::string& id) { return db::load_share_folder_by_folder_id(conn, id); });
    if (!walked) return walked;
    // Shares lie below "Shared with me", each under the local folder name the listing gives it.
    auto shares = db::load_visible_external_shares(conn);
    if (!shares) return tl::unexpected(fmt::format("shares query: {}", shares.error().message));
    // The same listing serves resolve_local_path_identity, so the way from path to share and the
    // way back use the same folder name.
    for (const auto& [share, folder] : *shares) {
        if (share.share_id != share_id) continue;
        out.push_back(folder);
        out.emplace_back(kSharedWithMe);
        return {};
    }
    return tl::unexpected(fmt::format("shares query: share {} is not a visible external share", share_id));
}

void handle_placeholder_completion(const ProviderApp& app, const PlaceholderCompletion& c) {
    auto fail = [&](const std::string& error) {
        logger.warn("watcher: cannot resolve path for placeholder completion",
                    {{"local_id", c.local_id}, {"kind", std::string(completion_kind_name(c.kind))}, {"error", error}});
    };
    auto conn = app.state ? app.state->get_db_connection() : std::nullopt;
    if (!conn) return fail("DB pool unavailable");
    std::vector<std::string> parts;
    // Starts out as success; `start` replaces it with the outcome of the lookup and the walk.
    tl::expected<void, std::string> walked;
    // Stays true for rows without a hash. For the others `start` puts in a comparison with its own
    // copy of the row, since the row itself is gone when the test runs.
    std::function<bool(const fs::path&)> content_ok = [](const fs::path&) { return true; };
    // The row's own name, then its folders and container levels upwards.
    auto start = [&](auto row, const char* what, auto walk) {
        if (!row) {
            walked = tl::unexpected(fmt::format("{}::from_external_id: {}", what, row.error().message));
            return;
        }
        parts.push_back(row->name);
        walked = walk(*row);
        // A file's bytes are checked against the uploaded ones before it is marked.
        if constexpr (requires { row->hash; })
            content_ok = [r = *row](const fs::path& p) { return file_matches_row(p, r); };
    };
    auto in_workspace = [&](const auto& row) { return collect_workspace_path_components(*conn, row.workspace_id, row.parent, parts); };
    auto in_share = [&](const auto& row) { return collect_share_path_components(*conn, row.share_id, row.parent, parts); };
    switch (c.kind) {
        case CompletionKind::WorkspaceFile:
            start(db::load_workspace_file_by_file_id(*conn, c.local_id), "WorkspaceFile", in_workspace);
            break;
        case CompletionKind::ShareFile:
            start(db::load_share_file_by_file_id(*conn, c.local_id), "ShareFile", in_share);
            break;
        case CompletionKind::WorkspaceFolder:
            start(db::load_workspace_folder_by_folder_id(*conn, c.local_id), "WorkspaceFolder", in_workspace);
            break;
        case CompletionKind::ShareFolder:
            start(db::load_share_folder_by_folder_id(*conn, c.local_id), "ShareFolder", in_share);
            break;
    }
    if (!walked) return fail(walked.error());
    // The database is no longer needed, and hashing a large file below should not keep a
    // connection busy.
    conn->release();
    auto path = base::default_sync_root_path();
    // `parts` runs from the item upwards and is therefore read backwards: a.txt, x, Docs, Org
    // becomes Org/Docs/x/a.txt below the sync root.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) path /= *it;
    const bool file = c.kind == CompletionKind::WorkspaceFile || c.kind == CompletionKind::ShareFile;
    // Read before the bytes are compared: a program's write after it voids the mark below.
    const auto number = file ? cloud_filter::placeholder_change_number(path) : std::nullopt;
    const auto changed = [&] {
        logger.info("watcher: file changed during its first upload; queueing its content again",
                    {{"path", path.string()}, {"local_id", c.local_id}});
        // Going through dispatch applies the path's lock and the check for open writers before the
        // content is queued.
        spawn_dispatch(app, path);
    };
    if (!content_ok(path)) return changed();
    // A folder has no change number, so its mark carries no condition.
    if (!number) return cloud_filter::mark_placeholder_in_sync(path, 0);
    // Held open for writing, or written since the comparison: its bytes are taken again instead.
    if (!cloud_filter::mark_placeholder_in_sync_if_unchanged(path, *number)) changed();
}

rt::Task<void> run_completion_receiver(ProviderApp app, cloud_filter::CompletionReceiver completions,
                                       rt::CancellationToken cancel) {
    for (;;) {
        // Looked at between two completions: one that has begun is finished, those still queued
        // are left.
        if (cancel.is_cancelled()) break;
        if (auto c = completions.try_recv()) {
            handle_placeholder_completion(app, *c);
            continue;
        }
        if (completions.closed_and_empty()) break;
        co_await completions.wait(cancel);
    }
    logger.debug("Watcher completion receiver task exited");
}

std::shared_ptr<const cloud_filter::WatcherPipeline> watcher_pipeline() {
    // Built at the first call and shared by later ones. The functions hold no state of their own.
    // They take token and receiver in opposite order, so the two must not be mixed up.
    static const auto pipeline = std::make_shared<const cloud_filter::WatcherPipeline>(cloud_filter::WatcherPipeline{
        [](ProviderApp app, rt::CancellationToken cancel, cloud_filter::EventReceiver events) {
            return run_watcher_consumer(std::move(app), std::move(cancel), std::move(events));
        },
        [](ProviderApp app, cloud_filter::CompletionReceiver completions, rt::CancellationToken cancel) {
            return run_completion_receiver(std::move(app), std::move(completions), std::move(cancel));
        }});
    return pipeline;
}

LocalSweepHooks sweep_hooks(ProviderApp app) {
    // Translates the handlers' outcome into the sweep's own type, so sweep_hooks.hpp does not
    // depend on the handlers' headers.
    auto outcome = [](CreateOutcome o) { return o == CreateOutcome::Deferred ? SweepCreate::Deferred : SweepCreate::Handled; };
    LocalSweepHooks h;
    h.is_syncable_local_name = [](const fs::path& p) { return is_syncable_path(p); };
    h.is_already_placeholder = [](const fs::path& p) { return is_already_handled(p); };
    // This has to be the watcher's own lock map: with separate locks the sweep could create an
    // item while dispatch does the same.
    h.local_path_lock = [](const fs::path& p) { return path_lock(p); };
    // The handlers are called here without taking the path's lock; the caller is to hold the one
    // from local_path_lock, as dispatch does.
    h.on_create_directory = [app, outcome](const fs::path& p) { return on_create_directory(app, p).map(outcome); };
    h.on_create_file = [app, outcome](const fs::path& p) { return on_create_file(app, p).map(outcome); };
    h.is_unsent_placeholder_file = [app](const fs::path& p) {
        auto conn = app.state ? app.state->get_db_connection() : std::nullopt;
        // Without a database connection the answer is false, and the file is left for a later
        // cycle.
        return conn && is_unsent_placeholder_file(*conn, p);
    };
    h.take_in_unsent_file = [app, outcome](const fs::path& p) { return take_in_unsent_file(app, p).map(outcome); };
    return h;
}

}  // namespace quilta::local
