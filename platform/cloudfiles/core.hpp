// The core of one registered sync root, shared by every front: the placeholder store, the
// connection with its callback table, tickets, the dispatcher (callbacks run on a bounded pool of
// the core's own) and the operations a front turns user I/O into.
//
// How a front uses it (the FUSE front is a thin adapter over these calls):
//   - Map the path to `rel` (relative to the root, "" is the root) with `relative()`, and the
//     calling process to a `Caller` (FUSE: the request's thread id, Caller::for_thread).
//   - lookup -> `lookup(rel, caller)`; getattr -> `stat(rel)` (never raises a callback);
//     readdir -> `list(rel, caller)`; open -> `open(rel, truncate, caller)`;
//     read -> `read(rel, off, len, caller)`; write -> `write(...)`; truncate/ftruncate ->
//     `truncate(...)`; utimens -> `set_times(...)`; release -> `close(rel, deleted, caller)`;
//     unlink/rmdir -> `remove(rel, caller)`; rename -> `rename(src, dst, caller)`;
//     create/mkdir -> `create_file`/`make_directory`; link -> EPERM (no hard links).
//   - A front that keeps a descriptor of the backing file with an open file tells the core
//     (`file_opened`, `file_closed`): a file removed while open keeps its fetch until its last
//     close, and reads of it go by that descriptor (`prepare_read_open`).
//   - A FUSE interrupt of a waiting read -> `withdraw(wait)` of the wait the read was given: that
//     reader leaves; the fetch is cancelled (CANCEL_FETCH_DATA, kIoAborted) only when no other
//     reader waits for it. `cancel_fetch` cancels it for everyone (the harness front's cancel).
//   - Each call blocks the calling thread until the provider has answered (so the FUSE loop
//     must run multi-threaded with a raised max_threads). A FrontError carries the errno to
//     return (`errno_for_status` maps refusals) and the status behind it.
//   - `set_change_listener` tells the front which items changed behind it (placeholders the
//     layer created, hydrated, converted, updated or dehydrated, and what the harness front
//     changed), so it can invalidate the kernel's caches. It also hears the front's own changes.
//     A batch (many placeholders created or removed in one folder) comes as one call.
//   - `add_change_feed` is the directory watch's feed: every change a program makes through a
//     front, as watch events; the layer's own work reports nothing. A front reports what it
//     changes without the core (FUSE chmod) through `report_change`.
//   - A FUSE interrupt of a waiting listing -> `cancel_listing(rel, cancel_flags::kIoAborted)`.
//   - Disconnected, reads of dehydrated files fail with EIO, deletes/renames/dehydrations of
//     placeholders fail with EIO, and listings of unpopulated folders show what is on disk.
// Callbacks never run on the calling thread, and the callback logic lives only here. What a
// callback reports of the caller's process (/proc) is read before any lock is taken.
//
// Rename rules (`rename(from, to)`), which the local-change work relies on:
//   - `to` absent: a placeholder `from` is asked about (NOTIFY_RENAME), then moved; a plain one
//     is moved. Completion: NOTIFY_RENAME_COMPLETION.
//   - a plain file renamed over a file placeholder is a save: the destination keeps its identity
//     and state record and takes the source's bytes (hydrated, not in sync). The feed reports
//     Modify(Data) of `to` and Remove of `from`; no callback, nothing is deleted at the service.
//   - any other rename over a placeholder first asks about the destination as a delete
//     (NOTIFY_DELETE), then about the rename when `from` is a placeholder (NOTIFY_RENAME); only
//     when both are accepted is `to` replaced, with both completions (delete first). A refusal
//     leaves both names as they were; a delete already accepted then completes with the
//     refusal as its outcome.
//   - over a plain item the rename replaces it as rename(2) does; nothing is asked about it.
//   - folders follow rename(2): a folder replaces only an empty folder (a folder placeholder
//     whose children were never listed is listed first), a file never replaces a folder
//     (EISDIR) nor a folder a file (ENOTDIR).
//   - every accepted delete or rename is followed by its completion; when the file-system step
//     then fails, the completion's `outcome` says so and the item stays.
//
// Sources by concern: core.cpp (state, change reports, connection), core_dispatch.cpp (tickets,
// raised callbacks), core_execute.cpp (the provider's answers), core_placeholders.cpp (the
// layer's own placeholder work), core_fetches.cpp (listings and hydration), core_namespace.cpp
// (deletes, renames, dehydration), core_content.cpp (stat, open, writes, times, creation).
//
// Lock order: `content_mu_` (held while user content changes or is dropped) before `mu_`;
// `mu_` guards every field below it; a hydration's `io` mutex may be held while
// taking `mu_`, never the other way round. No file-system call but xattr reads and small
// metadata writes runs under `mu_`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "platform/cloudfiles/callback_pool.hpp"
#include "platform/cloudfiles/instrument.hpp"
#include "platform/cloudfiles/registry.hpp"
#include "platform/cloudfiles/store.hpp"
#include "platform/cloudfiles/types.hpp"
#include "platform/watch/watch.hpp"

namespace quilta::cf {

// The process that caused an operation; copied into the callback's process info.
struct Caller {
    ProcessInfo process;
    // `process.process_id` holds a thread id whose process is still to be found.
    bool thread_id = false;
    bool complete = false;  // the image and command line have been read

    static Caller current_process();
    static Caller for_pid(std::uint32_t pid);
    // Only the id: the rest is read from /proc when a callback is raised, so operations that
    // raise nothing do not pay for it.
    static Caller pid_only(std::uint32_t pid);
    // The calling thread as FUSE reports it; the callback gets its process (thread group).
    static Caller for_thread(std::uint32_t tid);
    // Whether /proc is still to be read before a callback can carry this caller.
    bool needs_lookup() const { return !complete; }
    // The whole record: process id, image and command line. Reads /proc (another process's
    // command line takes its memory-map lock): never call it under a lock of the core.
    Caller resolved() const;
};

// One reader's wait for content, which its front may withdraw when the reader goes away.
struct ReadWait {
    bool withdrawn = false;  // guarded by the core's mu_
};

// Why a front operation failed: the errno to return, the status behind it, and a text.
struct FrontError {
    int errnum = 0;
    NtStatus status = 0;
    std::string message;
};
template <class T>
using FrontResult = tl::expected<T, FrontError>;
using FrontVoid = tl::expected<void, FrontError>;

// One directory entry as a front shows it.
struct Entry {
    std::string name;
    bool is_directory = false;
    std::int64_t size = 0;  // logical size for placeholders
    std::uint32_t attributes = 0;
    std::uint32_t mode = 0;  // the permission bits programs see (the backing item's may be wider)
    struct timespec ctime{};  // the change time programs see (the backing item's moves with the layer's work)
    struct timespec mtime{};
    std::optional<PlaceholderRecord> placeholder;  // none for plain items
    struct stat disk{};  // the backing item as lstat sees it
};

// Whether a transfer of [offset, offset + length) is acceptable for a file of `file_size`
// bytes: 4 KiB aligned, except that a transfer ending at end of file may end anywhere, and
// nothing beyond the logical size. Returns the reason when it is not.
std::optional<std::string> transfer_range_error(std::int64_t offset, std::int64_t length, std::int64_t file_size);

class SyncRootCore : public std::enable_shared_from_this<SyncRootCore> {
public:
    SyncRootCore(SyncRootInfo info, std::shared_ptr<Recorder> recorder, std::shared_ptr<FaultInjector> faults);
    ~SyncRootCore();

    const SyncRootInfo& info() const { return info_; }
    const std::filesystem::path& root_path() const { return root_; }
    PlaceholderStore& store() { return store_; }
    // `rel` of a path under the root; none outside it.
    std::optional<std::string> relative(const std::filesystem::path& user_path) const;
    std::string full_path(const std::string& rel) const;
    void set_ticket_timeout(std::chrono::milliseconds timeout);  // 0: no limit
    using ChangeListener = std::function<void(std::span<const std::string> rels)>;
    void set_change_listener(ChangeListener listener);

    // ---- change feed for the directory watch
    // Adds a consumer of what programs change through the fronts: create, content (write,
    // truncate), metadata (times, mode), rename {from, to} and remove. Paths start with `root`
    // exactly as given. `feed` runs on the thread that made the change, once it is on disk; it
    // must not block nor call into the core. Once remove_change_feed returns it is not called.
    std::uint64_t add_change_feed(std::string root, watch::Callback feed);
    void remove_change_feed(std::uint64_t id);
    // A change a front made without the core (FUSE chmod, chown; Access: the last writer closed a
    // file written while it was open); `to` only for a rename.
    void report_change(watch::EventKind kind, watch::ModifyKind modify, const std::string& rel,
                       const std::string& to = {});
    // A front changed `rel`'s metadata without the core (owner, access time): its change time
    // moves and the feeds hear of it.
    void metadata_changed(const std::string& rel);

    // ---- files a front holds open, by backing inode (a rename keeps it)
    // `writable`: open for writing; `changed`: the open itself changed the file (made it, or emptied it).
    void file_opened(ino_t backing, bool writable, bool changed);
    // True when that was the last writer and the file was written or truncated while open. Once
    // the last one closes, a fetch still filling a file whose name is gone is withdrawn.
    bool file_closed(ino_t backing, bool writable);
    // Whether a program still holds `rel` open for writing: what it has written so far may be
    // only part of the file.
    bool open_for_writing(const std::string& rel);
    bool has_writers(ino_t backing);

    // ---- connection
    CfVoid connect(ConnectionKey key, std::shared_ptr<SyncRootCallbacks> callbacks, std::weak_ptr<void> context);
    // Closes every ticket (their waiting I/O fails) and returns without waiting for callbacks.
    void disconnect();
    bool connected() const;
    ConnectionKey connection_key() const;
    // Test aid: blocks until no callback of this core is queued or running.
    void wait_idle();

    // ---- CfExecute and progress, by ticket
    CfVoid transfer_data(const OperationInfo& op, TransferDataParams& p);
    CfVoid ack_data(const OperationInfo& op, AckDataParams& p);
    CfVoid transfer_placeholders(const OperationInfo& op, TransferPlaceholdersParams& p);
    CfVoid ack_dehydrate(const OperationInfo& op, AckDehydrateParams& p);
    CfVoid ack_delete(const OperationInfo& op, AckDeleteParams& p);
    CfVoid ack_rename(const OperationInfo& op, AckRenameParams& p);
    CfVoid report_progress(TransferKey key, std::int64_t total, std::int64_t completed);

    // ---- the layer's own placeholder work (raises nothing)
    CfVoid create_placeholders(const std::string& base_rel, std::span<PlaceholderCreateInfo> records,
                               std::uint32_t* entries_processed);
    CfVoid convert(const std::string& rel, std::span<const std::uint8_t> identity, std::uint32_t flags);
    // With `expected_usn`, only while no program changed the item since that number was read (and,
    // to mark it in sync, none holds it open for writing), checked under the content lock.
    CfVoid update(const std::string& rel, const FsMetadata* metadata, std::span<const std::uint8_t> identity,
                  std::uint32_t flags, const std::int64_t* expected_usn = nullptr);
    CfResult<PlaceholderStandardInfo> placeholder_info(const std::string& rel);
    CfResult<std::uint32_t> attributes(const std::string& rel);
    CfVoid set_attributes(const std::string& rel, std::uint32_t bits);
    // Moves an item to a free name (never over another); its placeholder record goes with it.
    CfVoid move_item(const std::string& from, const std::string& to);
    // Removes a file or an empty folder and drops its placeholder record; readers waiting for
    // its content fail.
    CfVoid remove_item(const std::string& rel);
    // The same for many files below `base_rel`, on one descriptor of the folder and with one
    // pass of invalidation; with `keep_local_work`, plain files, placeholders not in sync and
    // files open for writing stay.
    CfVoid remove_files(const std::string& base_rel, std::span<RemoveEntry> entries, bool keep_local_work);

    // ---- front operations (block until the provider has answered)
    // Without `with_identity` the placeholder record carries no identity (one read less).
    FrontResult<Entry> stat(const std::string& rel, bool with_identity = true);
    FrontResult<Entry> lookup(const std::string& rel, const Caller& caller);
    FrontVoid ensure_populated(const std::string& rel, const Caller& caller);
    // Without `with_identities` the entries' placeholder records carry no identity (one read less
    // an entry, for fronts that show none).
    FrontResult<std::vector<Entry>> list(const std::string& rel, const Caller& caller, bool with_identities = true);
    // `wait`, when given, lets the front withdraw this reader (`withdraw`).
    FrontResult<std::string> read(const std::string& rel, std::int64_t offset, std::int64_t length,
                                  const Caller& caller, const std::shared_ptr<ReadWait>& wait = nullptr);
    // The reader of `wait` went away: its wait ends with ECANCELED; the fetch it waited for is
    // cancelled only when no other reader waits for it.
    void withdraw(const std::shared_ptr<ReadWait>& wait);
    FrontVoid cancel_fetch(const std::string& rel, std::uint32_t flags);
    // The caller of a listing waiting on FETCH_PLACEHOLDERS went away: raises
    // CANCEL_FETCH_PLACEHOLDERS once for that listing; the enumeration itself runs on.
    FrontVoid cancel_listing(const std::string& rel, std::uint32_t flags);
    // Whether a listing of `rel` (or a lookup below it) would wait for the provider.
    bool listing_would_wait(const std::string& rel);
    // Whether reading `rel` would wait for the provider (a dehydrated placeholder); with a
    // range, whether that range is not on disk yet.
    bool read_would_wait(const std::string& rel);
    bool read_would_wait(const std::string& rel, std::int64_t offset, std::int64_t length);
    // Waits until [offset, offset + length) of `rel` can be read from the backing file (a front
    // reading through a descriptor of its own); raises FETCH_DATA as `read` does.
    FrontVoid prepare_read(const std::string& rel, std::int64_t offset, std::int64_t length, const Caller& caller,
                           const std::shared_ptr<ReadWait>& wait = nullptr);
    // The same for an open file by a descriptor of its backing file, whatever its name now; with
    // `whole`, until all of it is there. Only a fetch already filling it can serve a dehydrated
    // file whose name is gone (EIO when none does). Raises nothing.
    FrontVoid prepare_read_open(int fd, std::int64_t offset, std::int64_t length, bool whole, const Caller& caller,
                                const std::shared_ptr<ReadWait>& wait = nullptr);
    // An item by a descriptor of its backing file, whatever its name now (an open file whose name
    // was removed or replaced). Raises nothing.
    FrontResult<Entry> stat_open(int fd);
    FrontVoid remove(const std::string& rel, const Caller& caller);
    FrontVoid rename(const std::string& from, const std::string& to, const Caller& caller);
    FrontVoid dehydrate(const std::string& rel, const Caller& caller);
    FrontVoid open(const std::string& rel, bool truncate, const Caller& caller);
    FrontVoid close(const std::string& rel, bool deleted, const Caller& caller);
    FrontVoid write(const std::string& rel, std::int64_t offset, std::string_view data, const Caller& caller);
    FrontVoid truncate(const std::string& rel, std::int64_t size, const Caller& caller);
    FrontVoid set_times(const std::string& rel, std::optional<struct timespec> mtime,
                        std::optional<FileTime> creation_time, const Caller& caller);
    // `mode`: the permission bits the new item shows; its backing item stays open to the layer.
    FrontVoid create_file(const std::string& rel, std::string_view data, const Caller& caller,
                          std::uint32_t mode = 0644);
    FrontVoid make_directory(const std::string& rel, const Caller& caller, std::uint32_t mode = 0755);
    // chmod: the mode shown changes, the backing item stays open to the layer. By name, or by a
    // descriptor of an open file whose name is gone.
    FrontVoid set_mode(const std::string& rel, std::uint32_t mode);
    FrontVoid set_mode_open(int fd, std::uint32_t mode);

    struct Ticket;
    struct Hydration;
    struct Population;

private:
    struct Invocation;
    using Closing = std::vector<std::shared_ptr<Ticket>>;

    // Creates one child of the folder open as `dir`, by descriptor: no path walk. The caller
    // tells the front. `listed`: made for a listing, which reads it back at once.
    HResult create_one(int dir, PlaceholderCreateInfo& rec, bool listed);
    // Creates each of `records` under `base_rel`, setting each one's result.
    CfVoid create_all(const std::string& base_rel, std::span<PlaceholderCreateInfo> records,
                      std::uint32_t* entries_processed, bool listed);
    std::shared_ptr<Ticket> new_ticket_locked(CallbackType type, const std::string& rel);
    // `caller` must be resolved (Caller::resolved) before the lock was taken.
    void raise_locked(Invocation inv, const Caller& caller);
    void run_completions();
    void run_callback(std::shared_ptr<SyncRootCallbacks> callbacks, const Invocation& inv);
    // Closes the fetch of `t` for every reader with `why` and raises CANCEL_FETCH_DATA with `flags`.
    void cancel_fetch_locked(const std::shared_ptr<Ticket>& t, const std::optional<PlaceholderRecord>& rec,
                             const Caller& who, std::uint32_t flags, NtStatus why, Closing& closing);
    // The item `rel` stands for a placeholder of the provider to be asked about (delete or
    // rename): answers, in order, with the completion raised by `complete`.
    FrontResult<NtStatus> ask(CallbackType type, const std::string& rel, const std::optional<PlaceholderRecord>& rec,
                              const Caller& who, std::uint32_t flags, const std::string& other_path);
    void complete(CallbackType type, const std::string& rel, const std::optional<PlaceholderRecord>& rec,
                  const Caller& who, std::uint32_t flags, const std::string& other_path, NtStatus outcome);
    // Whether the folder `rel` has no children, its unlisted ones included (lists it first).
    FrontResult<bool> folder_is_empty(const std::string& rel, const std::optional<PlaceholderRecord>& rec,
                                      const Caller& caller);
    FrontVoid save_over(const std::string& from, const std::string& to, const PlaceholderRecord& target);
    void close_ticket_locked(const std::shared_ptr<Ticket>& t, NtStatus why, Closing& closing);
    void finish(Closing& closing);
    void finalize_hydration(const std::shared_ptr<Ticket>& t);
    void finalize_population(const std::shared_ptr<Ticket>& t);
    CfResult<std::shared_ptr<Ticket>> ticket_for(const OperationInfo& op, CallbackType expected);
    CfVoid record_answer(const OperationInfo& op, CallbackType expected, NtStatus answer);
    FrontResult<NtStatus> await_answer(const std::shared_ptr<Ticket>& t);
    // Waits until [offset, offset + length) of a placeholder file can be read from disk; with
    // `whole`, until the file is fully hydrated.
    FrontVoid ensure_content(const std::string& rel, std::int64_t offset, std::int64_t length, bool whole,
                             const Caller& caller, const std::shared_ptr<ReadWait>& wait = nullptr);
    // Waits, `lock` held, until the fetch `t` has [begin, end) on disk (`whole`: until it has
    // ended); `what` names the file in errors. False when the file was emptied under the fetch and
    // is to be looked at again.
    FrontResult<bool> await_fetch_locked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Ticket>& t,
                                         std::int64_t begin, std::int64_t end, bool whole,
                                         const std::optional<PlaceholderRecord>& rec, const Caller& who,
                                         const std::shared_ptr<ReadWait>& wait, const std::string& what);
    // A fetch of a file that no name stands for and no front holds open has nobody left to read
    // it: it is withdrawn.
    void drop_unread_fetch(std::uint64_t inode);
    FrontResult<std::optional<PlaceholderRecord>> record_for_front(const std::string& rel);
    FrontResult<Entry> entry_of(const std::string& rel, bool with_identity);
    // The same for an item whose lstat the caller has at hand.
    // `moves_seen`: `time_moves_` as read before `st` was taken.
    FrontResult<Entry> entry_of(const std::string& rel, const struct stat& st, bool with_identity, std::uint64_t moves_seen);
    FrontVoid mark_modified(const std::string& rel);
    // A program changed `rel` (or, for a folder, its entries): a placeholder's change time is now.
    void touch_change_time(const std::string& rel);
    // Gives the backing item open as `fd` (`st` its fstat) the backing mode of `mode` and records
    // `mode` as shown, in its placeholder record or as a plain item's.
    CfVoid apply_mode(int fd, const struct stat& st, std::uint32_t mode);
    // Under `content_mu_`, before a dehydrated file is emptied: the record says hydrated and not in
    // sync, then any fetch of it is withdrawn and waited for, so no fetch writes after the new bytes.
    FrontVoid supersede_content(const std::string& rel);
    // Readers waiting for the content of these removed placeholders fail.
    void fail_readers_of(std::span<const std::uint64_t> inodes);
    void notify_changed(const std::string& rel);
    void notify_changed(std::span<const std::string> rels);
    // A front operation changed `rel` (and `to` for a rename): tells the feeds and the listener.
    void front_changed(watch::EventKind kind, watch::ModifyKind modify, const std::string& rel,
                       const std::string& to = {});
    void raise_listing_cancel_locked(const std::shared_ptr<Ticket>& t, const std::string& rel,
                                     const std::optional<PlaceholderRecord>& rec, const Caller& caller,
                                     std::uint32_t flags);
    // `caller` resolved, as for raise_locked.
    CallbackInfo base_info_locked(const std::string& rel, const std::optional<PlaceholderRecord>& rec,
                                  const Caller& caller, TransferKey key) const;
    std::chrono::steady_clock::time_point deadline_from_now_locked() const;

    const SyncRootInfo info_;
    const std::filesystem::path root_;
    PlaceholderStore store_;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<FaultInjector> faults_;

    CallbackPool pool_;
    std::mutex content_mu_;  // a write and a dehydration never interleave
    mutable std::mutex mu_;
    std::condition_variable cv_;
    ConnectionKey key_ = 0;  // 0: not connected
    std::shared_ptr<SyncRootCallbacks> callbacks_;
    std::weak_ptr<void> context_;
    std::chrono::milliseconds timeout_{0};
    std::map<TransferKey, std::shared_ptr<Ticket>> tickets_;  // open tickets
    // FETCH_DATA tickets by the inode they fill: a file keeps its fetch whatever name it has by now.
    std::map<std::uint64_t, std::shared_ptr<Ticket>> fetches_;
    // Changed under mu_, read without it: the layer's own work that moves a backing file's write
    // time and puts it back (a fetch starting or ending, content dropped) is under way or was
    // done, and how many fetches are in `fetches_`. A stat that saw none of it while it looked
    // took the placeholder's write time from the disk.
    std::atomic<std::size_t> time_moving_{0};
    std::atomic<std::uint64_t> time_moves_{0};
    std::atomic<std::size_t> fills_in_flight_{0};
    // Held under mu_ around such work.
    struct MovingTime {
        explicit MovingTime(SyncRootCore& c) : core(c) { ++core.time_moving_; }
        ~MovingTime() {
            ++core.time_moves_;
            --core.time_moving_;
        }
        SyncRootCore& core;
    };
    std::map<std::string, std::shared_ptr<Ticket>> listings_; // rel -> FETCH_PLACEHOLDERS ticket
    int threads_ = 0;  // callbacks raised and not yet returned
    // Delete and rename completions are handled one at a time, in the order they were raised: a
    // folder's removal is not handled before its children's, nor a rename after a delete of what
    // it named.
    std::list<std::pair<std::shared_ptr<SyncRootCallbacks>, Invocation>> completions_;
    bool completions_running_ = false;
    ChangeListener change_listener_;

    struct Feed {
        std::string root;
        watch::Callback callback;
    };
    std::mutex open_mu_;  // a leaf
    struct OpenFile {
        std::uint32_t opens = 0;
        std::uint32_t writers = 0;
        bool wrote = false;  // since the first of the writers opened it
    };
    std::unordered_map<ino_t, OpenFile> open_files_;
    void note_written(ino_t backing);
    std::mutex feeds_mu_;  // held while a feed runs, so removal waits for it; taken after mu_ never
    std::map<std::uint64_t, Feed> feeds_;
    std::uint64_t next_feed_ = 1;
};

}  // namespace quilta::cf
