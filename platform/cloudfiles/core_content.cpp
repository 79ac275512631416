// Front operations on items and their content: stat and lookup, open and close, writes,
// truncation, times and creation.
#include "platform/cloudfiles/core_internal.hpp"

#include <fcntl.h>

namespace quilta::cf {

using namespace core_detail;

// These operations work on the backing files and on the placeholder records kept beside them, and
// turn store failures into errno-carrying results. A change of content first makes sure that what
// it needs is on disk, then alters the file and its record under `content_mu_`, and announces the
// change once that lock is released. `mu_` guards running fetches and the raising of callbacks;
// where both locks are needed, `content_mu_` is taken first. An empty optional from the record
// read means a plain item, which carries no sync state.
FrontResult<std::optional<PlaceholderRecord>> SyncRootCore::record_for_front(const std::string& rel) {
    auto rec = store_.read(rel);
    if (!rec) return fail_errno(errno_of(rec.error()), rec.error().message);
    return *rec;
}

FrontResult<Entry> SyncRootCore::stat(const std::string& rel, bool with_identity) { return entry_of(rel, with_identity); }

FrontResult<Entry> SyncRootCore::entry_of(const std::string& rel, bool with_identity) {
    // Read before the `lstat_at`: a time move begun after this point changes the count, so the
    // other overload knows that `st` may hold a passing time.
    const auto moves_seen = time_moves_.load();
    struct stat st{};
    if (lstat_at(store_.at(rel), &st) != 0) return fail_errno_now(fmt::format("stat({})", full_path(rel)));
    return entry_of(rel, st, with_identity, moves_seen);
}

// Builds the entry from an `st` the caller has already taken. `moves_seen` must have been loaded
// before that `st`, or a time move between the two would go unnoticed.
FrontResult<Entry> SyncRootCore::entry_of(const std::string& rel, const struct stat& st, bool with_identity,
                                          std::uint64_t moves_seen) {
    auto stored = store_.read(rel, st, with_identity);
    if (!stored) return fail_errno(errno_of(stored.error()), stored.error().message);
    auto rec = std::move(*stored);
    Entry e;
    // The root's relative path is empty and has no last component, so its name comes from `root_`.
    e.name = rel.empty() ? root_.filename().string() : std::filesystem::path(rel).filename().string();
    e.is_directory = S_ISDIR(st.st_mode);
    e.mtime = st.st_mtim;
    e.disk = st;
    e.placeholder = std::move(rec);
    if (e.placeholder && !e.is_directory &&
        (fills_in_flight_.load() != 0 || time_moving_.load() != 0 || time_moves_.load() != moves_seen)) {
        // Being filled, the file shows the time of its last write until the fill puts the
        // placeholder's back, which it does before it leaves `fetches_`; the layer's other such
        // work is done under the lock. So: the fill's time while it runs, else a second look if
        // such work was begun since `st` was taken.
        std::lock_guard lock(mu_);
        struct stat again{};
        // Fetches are found by inode, so a file that has since taken over the name does not get
        // the old file's time. The second look follows the same rule: if the name now leads to
        // another inode, the time from `st` stays.
        if (auto it = fetches_.find(st.st_ino); it != fetches_.end())
            e.mtime = e.disk.st_mtim = it->second->hydration->mtime;
        else if (time_moves_.load() != moves_seen && lstat_at(store_.at(rel), &again) == 0 && again.st_ino == st.st_ino)
            e.mtime = e.disk.st_mtim = again.st_mtim;
    }
    // A dehydrated file is empty on disk, so the size on disk would show 0 for it; the record
    // knows the size to show.
    e.size = e.placeholder ? e.placeholder->visible_size() : (e.is_directory ? 0 : st.st_size);
    e.attributes = e.placeholder ? e.placeholder->state.attributes : store_.plain_attributes(rel);
    // A mode is stored only where it differs from the one on the backing file (see `apply_mode`);
    // without one, the permission bits in `st` are the mode to show.
    const auto kept = e.placeholder ? e.placeholder->state.mode : store_.plain_mode(rel);
    e.mode = kept.value_or(st.st_mode & 07777);
    e.ctime = shown_change_time(e.placeholder, st);
    return e;
}

// The parent folder is populated first, since a child the provider has not yet delivered would
// otherwise look missing. The root has no parent to populate.
FrontResult<Entry> SyncRootCore::lookup(const std::string& rel, const Caller& caller) {
    if (!rel.empty()) {
        if (auto p = ensure_populated(parent_of(rel), caller); !p) return tl::unexpected(p.error());
    }
    return stat(rel);
}

// Call this after the content has changed and with `content_mu_` held: the record is read afresh,
// and its disk size becomes the logical size. After a truncation to 10 bytes, `logical_size` is
// thus 10. The file counts as hydrated, because its local content is now the content. Plain items
// have nothing to mark.
FrontVoid SyncRootCore::mark_modified(const std::string& rel) {
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return {};
    auto st = (*rec)->state;
    st.in_sync = false;
    st.hydrated = true;
    st.logical_size = (*rec)->disk_size;
    st.change_time = now_nanoseconds();
    if (auto w = store_.write_state(rel, st); !w) return fail_errno(EIO, w.error().message);
    return {};
}

FrontVoid SyncRootCore::open(const std::string& rel, bool truncate_on_open, const Caller& caller) {
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    // A folder is never truncated here, so opening one with the truncate flag does not fail with
    // EISDIR.
    if (truncate_on_open && !(rec->has_value() && (*rec)->is_directory)) {
        if (auto t = truncate(rel, 0, caller); !t) return t;
    }
    if (*rec) {
        // Resolved before `mu_` is taken, because it may read several files under /proc.
        const Caller who = caller.resolved();
        std::lock_guard lock(mu_);
        // A null ticket and transfer key 0 make this a pure notification: `run_callback` has
        // nothing to settle afterwards and the opener does not wait.
        raise_locked(Invocation{CallbackType::NotifyFileOpenCompletion, base_info_locked(rel, *rec, who, 0),
                                OpenCompletionParams{}, nullptr},
                     who);
    }
    return {};
}

FrontVoid SyncRootCore::close(const std::string& rel, bool deleted, const Caller& caller) {
    auto rec = store_.read(rel);
    // A failed read counts as no record. A deleted item is still reported then, only without
    // identity and size; other items without a record close silently.
    std::optional<PlaceholderRecord> r = rec ? *rec : std::nullopt;
    if (!r && !deleted) return {};
    const Caller who = caller.resolved();
    std::lock_guard lock(mu_);
    raise_locked(Invocation{CallbackType::NotifyFileCloseCompletion, base_info_locked(rel, r, who, 0),
                            CloseCompletionParams{deleted ? close_flags::kDeleted : 0u}, nullptr},
                 who);
    return {};
}

FrontVoid SyncRootCore::write(const std::string& rel, std::int64_t offset, std::string_view data, const Caller& caller) {
    if (offset < 0) return fail_errno(EINVAL, "negative offset");
    // A dehydrated file is filled before it is changed.
    if (auto c = ensure_content(rel, 0, 0, true, caller); !c) return c;
    {
        // Held over both the write and the record update, so that no other write or truncation
        // comes between the bytes and the size recorded for them.
        std::lock_guard content(content_mu_);
        int fd = open_at(store_.at(rel), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return fail_errno_now(fmt::format("open({})", full_path(rel)));
        auto w = pwrite_all(fd, data.data(), static_cast<std::int64_t>(data.size()), offset);
        // Noted even when the write failed, since part of the data may have reached the file. The
        // inode comes from the descriptor, which stays with this file if the name moves.
        if (struct stat bst{}; ::fstat(fd, &bst) == 0) note_written(bst.st_ino);
        ::close(fd);
        if (!w) return fail_errno(EIO, w.error().message);
        if (auto m = mark_modified(rel); !m) return m;
    }
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Data, rel);
    return {};
}

FrontVoid SyncRootCore::truncate(const std::string& rel, std::int64_t size, const Caller& caller) {
    if (size < 0) return fail_errno(EINVAL, "negative size");
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (*rec && (*rec)->is_directory) return fail_errno(EISDIR, fmt::format("{} is a folder", full_path(rel)));
    // Truncating to nothing needs no content.
    if (size > 0) {
        if (auto c = ensure_content(rel, 0, 0, true, caller); !c) return c;
    }
    {
        std::lock_guard content(content_mu_);
        // Must come before the truncation: once it returns, a running fetch has settled and can no
        // longer put bytes into the emptied file. For plain or hydrated files it returns at once.
        if (size == 0) {
            if (auto s = supersede_content(rel); !s) return s;
        }
        if (truncate_at(store_.at(rel), size) != 0)
            return fail_errno_now(fmt::format("truncate({})", full_path(rel)));
        if (struct stat bst{}; lstat_at(store_.at(rel), &bst) == 0) note_written(bst.st_ino);
        if (auto m = mark_modified(rel); !m) return m;
    }
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Data, rel);
    return {};
}

// Turns a dehydrated file into a hydrated, empty one and waits out any fetch for it. Call it
// without `mu_`, which it takes itself.
FrontVoid SyncRootCore::supersede_content(const std::string& rel) {
    const Caller self = Caller::current_process();
    std::unique_lock lock(mu_);
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec || (*rec)->is_directory || (*rec)->state.hydrated) return {};
    // Marked first: a reader that comes now finds content on disk and starts no fetch.
    auto st = (*rec)->state;
    st.hydrated = true;
    st.in_sync = false;
    // A dehydrated file of 5000 bytes shows 0 bytes from here on, matching the truncation that
    // follows.
    st.logical_size = 0;
    if (auto w = store_.write_state(rel, st); !w) return fail_errno(EIO, w.error().message);
    auto it = fetches_.find((*rec)->inode);
    if (it == fetches_.end()) return {};
    // A copy of the shared pointer, because `finalize_hydration` erases the map entry while the
    // ticket is still needed here.
    auto t = it->second;
    t->hydration->superseded = true;
    // If the ticket is already closed, whoever closed it finishes it and only the wait remains.
    // Otherwise the fetch is cancelled here, and the lock is dropped around `finish` because the
    // finalizers take `mu_` themselves.
    if (t->open) {
        Closing closing;
        cancel_fetch_locked(t, *rec, self, cancel_flags::kIoAborted, status::kRequestCanceled, closing);
        lock.unlock();
        finish(closing);
        lock.lock();
    }
    // Its last write is in once it has settled.
    cv_.wait(lock, [&] { return t->hydration->done; });
    return {};
}

FrontVoid SyncRootCore::set_times(const std::string& rel, std::optional<struct timespec> mtime,
                                  std::optional<FileTime> creation_time, const Caller& caller) {
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!mtime && !creation_time) return {};
    if (mtime) {
        struct timespec times[2];
        // Leaves the access time alone; with UTIME_OMIT the seconds field is ignored.
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = *mtime;
        if (utimens_at(store_.at(rel), times) != 0)
            return fail_errno_now(fmt::format("utimensat({})", full_path(rel)));
    }
    if (*rec) {
        auto st = (*rec)->state;
        if (creation_time) st.creation_time = *creation_time;
        st.in_sync = false;  // creation and write times count for the in-sync state
        st.change_time = now_nanoseconds();
        if (auto w = store_.write_state(rel, st); !w) return fail_errno(EIO, w.error().message);
    }
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Metadata, rel);
    return {};
}

// Splits the wanted mode in two: the backing file gets what `backing_mode` allows, and the wanted
// mode is stored only if that differs. If `backing_mode` made 0600 of 0400, the file would get
// 0600 and 0400 would be stored. `in_sync` is untouched, so a mode change alone does not mark an
// item as modified.
CfVoid SyncRootCore::apply_mode(int fd, const struct stat& st, std::uint32_t mode) {
    mode &= 07777;
    const auto backing = backing_mode(mode, S_ISDIR(st.st_mode));
    if ((st.st_mode & 07777) != backing && ::fchmod(fd, backing) != 0)
        return tl::unexpected(error_from_errno(errno, "fchmod"));
    const auto shown = mode == backing ? std::nullopt : std::optional<std::uint32_t>(mode);
    auto rec = store_.read_open(fd, st, false);
    if (!rec) return tl::unexpected(rec.error());
    // When both modes agree, `shown` is empty, and passing it on keeps an earlier stored mode from
    // outliving this change.
    if (!*rec) return store_.set_plain_mode_open(fd, shown);
    auto state = (*rec)->state;
    state.mode = shown;
    state.change_time = now_nanoseconds();
    return store_.write_state_open(fd, state);
}

FrontVoid SyncRootCore::set_mode_open(int fd, std::uint32_t mode) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail_errno_now("fstat");
    if (auto a = apply_mode(fd, st, mode); !a) return fail_errno(errno_of(a.error()), a.error().message);
    return {};
}

FrontVoid SyncRootCore::set_mode(const std::string& rel, std::uint32_t mode) {
    // Reading access is enough for `fchmod` and works for folders too. O_NOFOLLOW makes a symbolic
    // link fail here, so its target's mode is not changed.
    const int fd = open_at(store_.at(rel), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno_now(fmt::format("open({})", full_path(rel)));
    auto r = set_mode_open(fd, mode);
    ::close(fd);
    if (!r) return r;
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Metadata, rel);
    return {};
}

FrontVoid SyncRootCore::create_file(const std::string& rel, std::string_view data, const Caller& caller,
                                    std::uint32_t mode) {
    if (rel.empty()) return fail_errno(EEXIST, "the sync root exists");
    // With the parent populated, an item the provider already has under this name is on disk, and
    // O_EXCL below reports it as EEXIST.
    if (auto p = ensure_populated(parent_of(rel), caller); !p) return p;
    int fd = open_at(store_.at(rel), O_WRONLY | O_CREAT | O_EXCL, backing_mode(mode, false));
    if (fd < 0) return fail_errno_now(fmt::format("create({})", full_path(rel)));
    auto w = pwrite_all(fd, data.data(), static_cast<std::int64_t>(data.size()), 0);
    // This process's umask may have narrowed the mode, and the mode shown may be narrower still.
    struct stat st{};
    if (w && ::fstat(fd, &st) != 0) w = tl::unexpected(error_from_errno(errno, "fstat"));
    // If `backing_mode` leaves 0666 as it is, a umask of 022 yields 0644; the two differ, and
    // `apply_mode` sets 0666.
    if (w && ((mode & 07777) != (st.st_mode & 07777))) w = apply_mode(fd, st, mode);
    ::close(fd);
    if (!w) return fail_errno(EIO, w.error().message);
    front_changed(watch::EventKind::Create, watch::ModifyKind::Any, rel);
    // A file created with content is announced twice, creation first; an empty one only as
    // created.
    if (!data.empty()) front_changed(watch::EventKind::Modify, watch::ModifyKind::Data, rel);
    return {};
}

FrontVoid SyncRootCore::make_directory(const std::string& rel, const Caller& caller, std::uint32_t mode) {
    if (rel.empty()) return fail_errno(EEXIST, "the sync root exists");
    if (auto p = ensure_populated(parent_of(rel), caller); !p) return p;
    const auto at = store_.at(rel);
    if (mkdir_at(at, backing_mode(mode, true)) != 0)
        return fail_errno_now(fmt::format("mkdir({})", full_path(rel)));
    struct stat st{};
    if (lstat_at(at, &st) == 0 && (mode & 07777) != (st.st_mode & 07777)) {
        // O_DIRECTORY and O_NOFOLLOW make the open fail if the name no longer stands for a real
        // folder.
        const int fd = open_at(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        auto a = fd < 0 ? CfVoid(tl::unexpected(error_from_errno(errno, "open"))) : apply_mode(fd, st, mode);
        if (fd >= 0) ::close(fd);
        if (!a) {
            // The new folder is removed again, so that a reported failure does not leave it behind
            // and a retry does not meet EEXIST.
            unlink_at(at, true);
            return fail_errno(EIO, fmt::format("mkdir({}): {}", full_path(rel), a.error().message));
        }
    }
    front_changed(watch::EventKind::Create, watch::ModifyKind::Any, rel);
    return {};
}

}  // namespace quilta::cf
