// Listings and reads that wait for the provider: FETCH_PLACEHOLDERS and FETCH_DATA, their
// cancellations.
#include "platform/cloudfiles/core_internal.hpp"

#include <dirent.h>
#include <fcntl.h>

namespace quilta::cf {

using namespace core_detail;

// Returns once the folder can be listed from disk, raising FETCH_PLACEHOLDERS if nobody has yet.
// Listings of the same folder share one ticket through listings_. Must be called without mu_,
// which it holds except while waiting or looking up the caller.
FrontVoid SyncRootCore::ensure_populated(const std::string& rel, const Caller& caller) {
    Caller who = caller;
    std::unique_lock lock(mu_);
    for (;;) {
        auto rec = record_for_front(rel);
        if (!rec) return tl::unexpected(rec.error());
        if (!*rec) return {};  // a plain folder lists what is on disk
        if (!(*rec)->is_directory) return fail_errno(ENOTDIR, fmt::format("{} is not a folder", full_path(rel)));
        if ((*rec)->state.populated) return {};
        // Disconnected, an unpopulated folder shows what is on disk.
        if (key_ == 0 && !listings_.count(rel)) return {};
        // The lock was released during the lookup, so the record and listings_ may have changed;
        // the loop starts over. The next pass finds `who` complete and goes on.
        if (resolve_unlocked(lock, who)) continue;
        std::shared_ptr<Ticket> t;
        if (auto it = listings_.find(rel); it != listings_.end()) {
            t = it->second;
        } else {
            t = new_ticket_locked(CallbackType::FetchPlaceholders, rel);
            t->population = std::make_shared<Population>();
            // Entered under the same lock as the failed search, so a second listing arriving now
            // joins this ticket and does not raise another callback.
            listings_[rel] = t;
            raise_locked(Invocation{CallbackType::FetchPlaceholders, base_info_locked(rel, *rec, who, t->key),
                                    FetchPlaceholdersParams{}, t},
                         who);
        }
        // A listing that joins one already waiting gets a whole time-out of its own.
        const auto joined = deadline_from_now_locked();
        auto& p = *t->population;
        while (!p.done) {
            // Worked out anew on each pass because a transfer or progress report moves the
            // ticket's deadline. If this listing joined at second 50 with a 60-second time-out and
            // the ticket expires at 60, it waits until 110.
            const auto deadline = std::max(joined, t->deadline);
            if (t->open && deadline != std::chrono::steady_clock::time_point::max()) {
                // A timed-out wait alone is not enough: the deadline may have moved while this
                // thread slept, so the clock is compared with the current value before giving up.
                if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !p.done &&
                    std::chrono::steady_clock::now() >= std::max(joined, t->deadline)) {
                    // The listing gives up; the enumeration itself runs on.
                    raise_listing_cancel_locked(t, rel, *rec, who, cancel_flags::kIoTimeout);
                    return fail_status(status::kRequestTimeout, fmt::format("listing {} timed out", full_path(rel)));
                }
            } else {
                // With a closed ticket or no time-out there is no deadline to watch, only `done`.
                cv_.wait(lock);
            }
        }
        if (p.ok) return {};
        return fail_status(t->failure, fmt::format("the provider did not list {}", full_path(rel)));
    }
}

// Populates the folder if needed, then reads it from disk without holding mu_ itself. Entries come
// back sorted by name, since readdir promises no order.
FrontResult<std::vector<Entry>> SyncRootCore::list(const std::string& rel, const Caller& caller, bool with_identities) {
    if (auto p = ensure_populated(rel, caller); !p) return tl::unexpected(p.error());
    std::vector<Entry> out;
    // Each child is looked at through the folder's descriptor: no walk of the whole path.
    DIR* dir = opendir_at(store_.at(rel));
    if (!dir) return fail_errno_now(fmt::format("list({})", full_path(rel)));
    // Borrowed from `dir`, and closed along with it by closedir.
    const int fd = ::dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) break;
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        // Loaded before the fstatat, so entry_of gets a count that is no newer than the times in
        // `st`.
        const auto moves_seen = time_moves_.load();
        struct stat st{};
        // Gone since the folder was read: not listed.
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        auto e = entry_of(join_rel(rel, d->d_name), st, with_identities, moves_seen);
        if (e) out.push_back(std::move(*e));
    }
    // Saved at once, because closedir may change errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail_errno(err, fmt::format("list({}): {}", full_path(rel), std::strerror(err)));
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// Returns when the requested bytes are on disk, joining the file's running fetch or starting one.
// With `whole` it waits for the fetch to end successfully; otherwise it is content once the range
// itself has arrived. Plain and already hydrated files pass straight through.
FrontVoid SyncRootCore::ensure_content(const std::string& rel, std::int64_t offset, std::int64_t length, bool whole,
                                       const Caller& caller, const std::shared_ptr<ReadWait>& wait) {
    Caller who = caller;
    std::unique_lock lock(mu_);
    for (;;) {
        auto rec = record_for_front(rel);
        if (!rec) return tl::unexpected(rec.error());
        if (!*rec) return {};
        if ((*rec)->is_directory) return fail_errno(EISDIR, fmt::format("{} is a folder", full_path(rel)));
        if ((*rec)->state.hydrated) return {};
        const std::int64_t size = (*rec)->state.logical_size;
        // There is nothing to fetch for an empty file, so it is marked hydrated without asking the
        // provider.
        if (size == 0) {
            auto st = (*rec)->state;
            st.hydrated = true;
            if (auto w = store_.write_state(rel, st); !w) return fail_errno(EIO, w.error().message);
            return {};
        }
        const std::int64_t begin = whole ? 0 : offset;
        // Clipped to the file's end: for a size of 10000, offset 8192 and length 4096 give [8192,
        // 10000). A range starting at or beyond the end is empty and needs no content.
        const std::int64_t end = whole ? size : std::min(size, offset + length);
        if (!whole && begin >= end) return {};
        if (wait && wait->withdrawn)
            return fail_status(status::kRequestCanceled, fmt::format("the reader of {} went away", full_path(rel)));
        if (resolve_unlocked(lock, who)) continue;

        std::shared_ptr<Ticket> t;
        // Fetches are found by inode and not by path, so a renamed file still meets its own fetch.
        if (auto it = fetches_.find((*rec)->inode); it != fetches_.end()) {
            t = it->second;
            if (!t->open) {
                // A fetch is winding down; look again once it has settled.
                cv_.wait(lock, [&] { return t->hydration->done; });
                continue;
            }
        } else {
            // Only starting a fetch needs the connection; the branch above can join an existing
            // one without this check.
            if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
            MovingTime moving(*this);  // the truncation below moves the write time until it is put back
            int fd = open_at(store_.at(rel), O_RDWR | O_CLOEXEC);
            if (fd < 0) return fail_errno_now(fmt::format("open({})", full_path(rel)));
            struct stat fst{};
            // Drop what an interrupted hydration may have left; the write time stays the
            // placeholder's.
            if (::fstat(fd, &fst) != 0 || ::ftruncate(fd, 0) != 0) {
                auto e = fail_errno_now(fmt::format("truncate({})", full_path(rel)));
                ::close(fd);
                return e;
            }
            keep_write_time(fd, fst.st_mtim);
            // From here the ticket's hydration holds the descriptor; the error exits before this
            // point close it themselves.
            t = new_ticket_locked(CallbackType::FetchData, rel);
            t->hydration = std::make_shared<Hydration>();
            t->hydration->size = size;
            t->hydration->fd = fd;
            t->hydration->inode = fst.st_ino;
            t->hydration->mtime = fst.st_mtim;
            // Entered before the callback is raised and under the same lock, so later readers join
            // this fetch and do not truncate the file again.
            fetches_[fst.st_ino] = t;
            ++fills_in_flight_;
            // The whole file is fetched, whatever range the reader asked for.
            raise_locked(Invocation{CallbackType::FetchData, base_info_locked(rel, *rec, who, t->key),
                                    FetchDataParams{0, 0, size, 0, size}, t},
                         who);
        }
        // On an error the lock may already be released, so nothing guarded may be touched before
        // returning. A false result means the file was replaced under the fetch, and the loop
        // examines it afresh.
        auto served = await_fetch_locked(lock, t, begin, end, whole, *rec, who, wait, full_path(rel));
        if (!served) return tl::unexpected(served.error());
        if (*served) return {};
    }
}

FrontResult<bool> SyncRootCore::await_fetch_locked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Ticket>& t,
                                                   std::int64_t begin, std::int64_t end, bool whole,
                                                   const std::optional<PlaceholderRecord>& rec, const Caller& who,
                                                   const std::shared_ptr<ReadWait>& wait, const std::string& what) {
    auto& h = *t->hydration;
    ++h.waiters;
    for (;;) {
        // Tested before the outcome, so a reader whose range has arrived succeeds even if the rest
        // of the fetch fails or it was withdrawn meanwhile.
        if (!whole && h.covers(begin, end)) {
            --h.waiters;
            return true;
        }
        if (h.done) {
            --h.waiters;
            if (h.ok) return true;
            if (h.superseded) return false;  // what is on disk now is the file
            return fail_status(t->failure ? t->failure : status::kUnsuccessful,
                               fmt::format("the provider did not hydrate {}", what));
        }
        if (wait && wait->withdrawn) {
            // Other readers keep the fetch; the last one to go cancels it.
            Closing closing;
            // With two readers, the first to withdraw brings the count to 1 and just leaves; the
            // second brings it to 0 and cancels.
            if (--h.waiters == 0 && t->open)
                cancel_fetch_locked(t, rec, who, cancel_flags::kIoAborted, status::kRequestCanceled, closing);
            lock.unlock();
            finish(closing);
            return fail_status(status::kRequestCanceled, fmt::format("the reader of {} went away", what));
        }
        if (t->open && t->deadline != std::chrono::steady_clock::time_point::max()) {
            // The deadline is compared again after the wait, since a piece that arrived meanwhile
            // may have moved it. If so, the loop keeps waiting.
            if (cv_.wait_until(lock, t->deadline) == std::cv_status::timeout && t->open &&
                std::chrono::steady_clock::now() >= t->deadline) {
                --h.waiters;
                Closing closing;
                // A time-out means the provider has gone quiet, so the fetch is cancelled for
                // every reader, whatever the number of waiters.
                cancel_fetch_locked(t, rec, who, cancel_flags::kIoTimeout, status::kRequestTimeout, closing);
                lock.unlock();
                finish(closing);
                return fail_status(status::kRequestTimeout, fmt::format("hydrating {} timed out", what));
            }
        } else {
            cv_.wait(lock);
        }
    }
}

// The counterpart of ensure_content for an open descriptor, which works even when the file no
// longer has its name. It can join a running fetch but never starts one.
FrontVoid SyncRootCore::prepare_read_open(int fd, std::int64_t offset, std::int64_t length, bool whole,
                                          const Caller& caller, const std::shared_ptr<ReadWait>& wait) {
    if (offset < 0 || length < 0) return fail_errno(EINVAL, "negative range");
    Caller who = caller;
    std::unique_lock lock(mu_);
    for (;;) {
        // Looked up again on each pass, because the lock may have been released while waiting or
        // resolving the caller.
        struct stat st{};
        if (::fstat(fd, &st) != 0) return fail_errno_now("fstat");
        auto rec = store_.read_open(fd, st, false);
        if (!rec) return fail_errno(errno_of(rec.error()), rec.error().message);
        if (!*rec || (*rec)->is_directory || (*rec)->state.hydrated) return {};
        const std::int64_t size = (*rec)->state.logical_size;
        const std::int64_t begin = whole ? 0 : offset;
        const std::int64_t end = whole ? size : std::min(size, offset + length);
        if (size == 0 || (!whole && begin >= end)) return {};
        // Without a fetch already under this inode the missing bytes cannot be had, and the read
        // fails with EIO.
        auto it = fetches_.find(st.st_ino);
        if (it == fetches_.end())
            return fail_errno(EIO, "a file whose name is gone cannot be fetched any more");
        auto t = it->second;
        // Bytes that have already arrived are served before withdrawal is considered.
        if (!whole && t->hydration->covers(begin, end)) return {};
        if (wait && wait->withdrawn) return fail_status(status::kRequestCanceled, "the reader went away");
        if (resolve_unlocked(lock, who)) continue;
        auto served = await_fetch_locked(lock, t, begin, end, whole, *rec, who, wait, full_path(t->rel));
        if (!served) return tl::unexpected(served.error());
        if (*served) return {};
    }
}

// Cancels a fetch whose file has been unlinked and is not open in open_files_, as nobody can read
// the result. The conditions are tested twice because mu_ is released in between.
void SyncRootCore::drop_unread_fetch(std::uint64_t inode) {
    {
        std::lock_guard open(open_mu_);
        if (open_files_.count(static_cast<ino_t>(inode)) != 0) return;
    }
    // Under mu_: the ticket is open, so its descriptor is.
    auto unread = [&]() -> std::shared_ptr<Ticket> {
        auto it = fetches_.find(inode);
        if (it == fetches_.end() || !it->second->open) return nullptr;
        // Every byte arrived and the provider has yet to return: there is nothing left to withdraw.
        if (const auto& h = *it->second->hydration; h.covers(0, h.size)) return nullptr;
        struct stat st{};
        // A link count above zero means the file can still be reached by some name, so the fetch
        // goes on.
        if (::fstat(it->second->hydration->fd, &st) != 0 || st.st_nlink > 0) return nullptr;
        return it->second;
    };
    {
        std::lock_guard lock(mu_);
        if (!unread()) return;
    }
    // Obtained between the two locked sections, so that the process lookup does not run under mu_.
    const Caller self = Caller::current_process();
    Closing closing;
    {
        std::lock_guard lock(mu_);
        // Evaluated again: the fetch may have closed, completed or disappeared since the first
        // look.
        if (auto t = unread()) {
            struct stat st{};
            std::optional<PlaceholderRecord> rec;
            // The record only fills in the callback's file details; if it cannot be read, the
            // cancellation goes ahead without it.
            if (::fstat(t->hydration->fd, &st) == 0)
                if (auto r = store_.read_open(t->hydration->fd, st, true); r) rec = std::move(*r);
            cancel_fetch_locked(t, rec, self, cancel_flags::kIoAborted, status::kRequestCanceled, closing);
        }
    }
    finish(closing);
}

// Closes the ticket, then tells the provider with a CANCEL_FETCH_DATA covering the whole file,
// matching the range that was requested. The notice carries no ticket because no answer is
// awaited. The caller holds mu_ and must pass `closing` to finish after releasing it.
void SyncRootCore::cancel_fetch_locked(const std::shared_ptr<Ticket>& t, const std::optional<PlaceholderRecord>& rec,
                                       const Caller& who, std::uint32_t flags, NtStatus why, Closing& closing) {
    close_ticket_locked(t, why, closing);
    raise_locked(Invocation{CallbackType::CancelFetchData, base_info_locked(t->rel, rec, who, t->key),
                            CancelFetchDataParams{flags, 0, t->hydration->size}, nullptr},
                 who);
}

// Makes the range available, then reads it from the backing file without mu_. The result may be
// shorter than asked: 20 bytes from offset 90 of a 100-byte file yield 10, and an offset past the
// end yields an empty string.
FrontResult<std::string> SyncRootCore::read(const std::string& rel, std::int64_t offset, std::int64_t length,
                                            const Caller& caller, const std::shared_ptr<ReadWait>& wait) {
    if (offset < 0 || length < 0) return fail_errno(EINVAL, "negative range");
    if (auto c = ensure_content(rel, offset, length, false, caller, wait); !c) return tl::unexpected(c.error());
    int fd = open_at(store_.at(rel), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno_now(fmt::format("open({})", full_path(rel)));
    std::string out(static_cast<std::size_t>(length), '\0');
    std::int64_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, static_cast<std::size_t>(length - done), offset + done);
        // A signal interrupted the call before any byte was read, so the same position is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto e = fail_errno_now(fmt::format("read({})", full_path(rel)));
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        done += n;
    }
    ::close(fd);
    // Cuts off the zero bytes left over when the file ended before the buffer was full.
    out.resize(static_cast<std::size_t>(done));
    return out;
}

// Sets the flag under mu_ and wakes all waiters; the reader itself notices it in its wait loop and
// decides whether the fetch must be cancelled. A null `wait` is ignored.
void SyncRootCore::withdraw(const std::shared_ptr<ReadWait>& wait) {
    if (!wait) return;
    std::lock_guard lock(mu_);
    wait->withdrawn = true;
    cv_.notify_all();
}

// Cancels the file's open fetch regardless of how many readers wait for it. Having nothing to
// cancel counts as success, including a path with no placeholder.
FrontVoid SyncRootCore::cancel_fetch(const std::string& rel, std::uint32_t flags) {
    const Caller self = Caller::current_process();
    Closing closing;
    {
        std::lock_guard lock(mu_);
        auto rec = store_.read(rel);
        if (!rec || !*rec) return {};
        auto it = fetches_.find((*rec)->inode);
        if (it == fetches_.end() || !it->second->open) return {};
        cancel_fetch_locked(it->second, rec ? *rec : std::nullopt, self, flags, status::kRequestCanceled, closing);
    }
    finish(closing);
    return {};
}

// Sends the notice at most once per enumeration, however many listings give up on it. Neither the
// ticket nor the population is closed, so entries can still arrive and other listings keep
// waiting.
void SyncRootCore::raise_listing_cancel_locked(const std::shared_ptr<Ticket>& t, const std::string& rel,
                                               const std::optional<PlaceholderRecord>& rec, const Caller& caller,
                                               std::uint32_t flags) {
    auto& p = *t->population;
    if (p.done || p.cancel_raised || key_ == 0) return;
    p.cancel_raised = true;
    raise_locked(Invocation{CallbackType::CancelFetchPlaceholders, base_info_locked(rel, rec, caller, t->key),
                            CancelFetchPlaceholdersParams{flags}, nullptr},
                 caller);
}

// Asks the provider to stop a running enumeration; a folder that is not being listed is left
// alone, with success.
FrontVoid SyncRootCore::cancel_listing(const std::string& rel, std::uint32_t flags) {
    const Caller self = Caller::current_process();
    std::lock_guard lock(mu_);
    auto it = listings_.find(rel);
    if (it == listings_.end()) return {};
    auto rec = store_.read(rel);
    raise_listing_cancel_locked(it->second, rel, rec ? *rec : std::nullopt, self, flags);
    return {};
}

// A forecast taken without holding mu_, so the answer may be out of date by the time the folder is
// listed.
bool SyncRootCore::listing_would_wait(const std::string& rel) {
    auto rec = store_.read(rel);
    if (!rec || !*rec || !(*rec)->is_directory || (*rec)->state.populated) return false;
    return connected();
}

// While a fetch is known, the answer depends on the range. With [0, 8192) of 10000 bytes covered,
// a read of 100 bytes at 4096 need not wait, but one at 8192 must. Without a fetch, the file's
// stored state decides.
bool SyncRootCore::read_would_wait(const std::string& rel, std::int64_t offset, std::int64_t length) {
    struct stat st{};
    if (lstat_at(store_.at(rel), &st) != 0) return false;
    {
        std::lock_guard lock(mu_);
        if (auto it = fetches_.find(st.st_ino); it != fetches_.end()) {
            const auto& h = *it->second->hydration;
            return !h.covers(offset, std::min(h.size, offset + length));
        }
    }
    return read_would_wait(rel);
}

// Does the waiting part of read without returning bytes, for a caller that reads the file by its
// own means.
FrontVoid SyncRootCore::prepare_read(const std::string& rel, std::int64_t offset, std::int64_t length,
                                     const Caller& caller, const std::shared_ptr<ReadWait>& wait) {
    if (offset < 0 || length < 0) return fail_errno(EINVAL, "negative range");
    return ensure_content(rel, offset, length, false, caller, wait);
}

// Unreadable records, plain files, folders and empty files all give false: none of them has
// content to wait for.
bool SyncRootCore::read_would_wait(const std::string& rel) {
    auto rec = store_.read(rel);
    return rec && *rec && !(*rec)->is_directory && !(*rec)->state.hydrated && (*rec)->state.logical_size > 0;
}

// Describes an open file through its descriptor, so it needs no path. Placeholder values take
// precedence over those on disk, since a file that is not hydrated holds fewer bytes than its
// visible size.
FrontResult<Entry> SyncRootCore::stat_open(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail_errno_now("fstat");
    auto stored = store_.read_open(fd, st, false);
    if (!stored) return fail_errno(errno_of(stored.error()), stored.error().message);
    Entry e;
    e.is_directory = S_ISDIR(st.st_mode);
    e.mtime = st.st_mtim;
    e.disk = st;
    e.placeholder = std::move(*stored);
    e.size = e.placeholder ? e.placeholder->visible_size() : (e.is_directory ? 0 : st.st_size);
    e.attributes = e.placeholder ? e.placeholder->state.attributes : 0;
    const auto kept = e.placeholder ? e.placeholder->state.mode : store_.plain_mode_open(fd);
    // Without a kept mode, the permission bits on disk are used with the file type masked off:
    // 0100644 becomes 0644.
    e.mode = kept.value_or(st.st_mode & 07777);
    e.ctime = shown_change_time(e.placeholder, st);
    return e;
}

}  // namespace quilta::cf
