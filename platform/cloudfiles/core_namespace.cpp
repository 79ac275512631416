// Deletes, renames and dehydrations of placeholders, asked of the provider before they happen.
#include "platform/cloudfiles/core_internal.hpp"

#include <cstdio>
#include <fcntl.h>

namespace quilta::cf {

using namespace core_detail;

// Blocks until the ticket is answered, closed or past its deadline, and rechecks these in a loop
// because a condition variable may wake for nothing. The caller must not hold mu_, which is taken
// here and released during the waits.
FrontResult<NtStatus> SyncRootCore::await_answer(const std::shared_ptr<Ticket>& t) {
    std::unique_lock lock(mu_);
    for (;;) {
        // The answer is looked at before the open flag, so an answer that has arrived counts even
        // if the ticket was closed after it.
        if (t->answered) return t->answer;
        if (!t->open) return t->failure;
        // The largest time_point stands for no deadline, and such a ticket takes the untimed wait
        // below.
        if (t->deadline != std::chrono::steady_clock::time_point::max()) {
            // A timeout alone does not end the wait: the answer or a closing may have come while
            // the lock was being taken back, and a deadline moved later sends the loop round
            // again.
            if (cv_.wait_until(lock, t->deadline) == std::cv_status::timeout && !t->answered && t->open &&
                std::chrono::steady_clock::now() >= t->deadline) {
                Closing closing;
                close_ticket_locked(t, status::kRequestTimeout, closing);
                // The timeout goes back as a status value, not as an error, so callers find it
                // when they compare the answer with kSuccess.
                return status::kRequestTimeout;
            }
        } else {
            cv_.wait(lock);
        }
    }
}

// Raises a delete or rename notification and waits for the provider's verdict. An error means the
// question could not be put or settled; a status other than kSuccess means no, and callers must
// check for both.
FrontResult<NtStatus> SyncRootCore::ask(CallbackType type, const std::string& rel,
                                         const std::optional<PlaceholderRecord>& rec, const Caller& who,
                                         std::uint32_t flags, const std::string& other_path) {
    std::shared_ptr<Ticket> t;
    {
        std::lock_guard lock(mu_);
        // The connection check, the new ticket and the raise share one hold of mu_, so nothing
        // else guarded by it comes between them.
        if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        t = new_ticket_locked(type, rel);
        // Every type but NotifyDelete gets rename parameters here, so a new kind of question needs
        // its own branch. dehydrate builds its own invocation for that reason.
        Params params = type == CallbackType::NotifyDelete ? Params(DeleteParams{flags})
                                                           : Params(RenameParams{flags, other_path});
        raise_locked(Invocation{type, base_info_locked(rel, rec, who, t->key), std::move(params), t}, who);
    }
    // The block above has released mu_ by now, which await_answer needs since it locks the mutex
    // itself.
    return await_answer(t);
}

// Tells the provider how an accepted delete or rename ended. Nothing is waited for: the invocation
// carries key 0 and no ticket. It locks mu_, so callers must not hold it.
void SyncRootCore::complete(CallbackType type, const std::string& rel, const std::optional<PlaceholderRecord>& rec,
                            const Caller& who, std::uint32_t flags, const std::string& other_path, NtStatus outcome) {
    Params params = type == CallbackType::NotifyDeleteCompletion
                        ? Params(DeleteCompletionParams{flags, outcome})
                        : Params(RenameCompletionParams{flags, other_path, outcome});
    std::lock_guard lock(mu_);
    raise_locked(Invocation{type, base_info_locked(rel, rec, who, 0), std::move(params), nullptr}, who);
}

// Tells remove and rename whether a folder may go. An unlisted placeholder folder is populated
// first, then the backing directory is read up to its first real entry.
FrontResult<bool> SyncRootCore::folder_is_empty(const std::string& rel, const std::optional<PlaceholderRecord>& rec,
                                                const Caller& caller) {
    if (rec && !rec->state.populated) {
        // The backing folder of an unlisted placeholder is empty whatever the service holds.
        if (auto p = ensure_populated(rel, caller); !p) return tl::unexpected(p.error());
        auto now = record_for_front(rel);
        if (!now) return tl::unexpected(now.error());
        // Populating can succeed and still leave the folder unlisted. Its content is then unknown,
        // and false makes the callers answer ENOTEMPTY instead of dropping it.
        if (*now && !(*now)->state.populated) return false;  // still unlisted (disconnected)
    }
    DIR* dir = opendir_at(store_.at(rel));
    if (!dir) return fail_errno_now(fmt::format("list({})", full_path(rel)));
    bool empty = true;
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it has
    // to be zero before the loop.
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    // closedir may change errno, so the value from readdir is saved first.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail_errno(err, fmt::format("list({}): {}", full_path(rel), std::strerror(err)));
    return empty;
}

// Deletes an item for a front. A plain item goes at once; a placeholder needs the provider's
// consent, and once that is given each path out raises a delete completion, whether the unlink
// worked or not.
FrontVoid SyncRootCore::remove(const std::string& rel, const Caller& caller) {
    if (rel.empty()) return fail_errno(EBUSY, "the sync root cannot be removed");
    const auto at = store_.at(rel);
    struct stat st{};
    if (lstat_at(at, &st) != 0) return fail_errno_now(fmt::format("stat({})", full_path(rel)));
    const bool is_dir = S_ISDIR(st.st_mode);
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    // Shared by the plain and the placeholder path. The store hears of a removed folder only after
    // the unlink has succeeded.
    auto unlink_item = [&]() -> FrontVoid {
        if (unlink_at(at, is_dir) != 0) return fail_errno_now(fmt::format("remove({})", full_path(rel)));
        if (is_dir) store_.folder_removed(rel);
        return {};
    };
    // No record means a plain item that the provider is not asked about. A plain folder gets no
    // emptiness check here, since the system refuses to remove a directory that has entries.
    if (!*rec) {
        if (auto u = unlink_item(); !u) return u;
        front_changed(watch::EventKind::Remove, watch::ModifyKind::Any, rel);
        return {};
    }
    if (is_dir) {
        // Checked before the provider is asked, so it is not asked to approve a delete that would
        // then fail.
        auto empty = folder_is_empty(rel, *rec, caller);
        if (!empty) return tl::unexpected(empty.error());
        if (!*empty) return fail_errno(ENOTEMPTY, fmt::format("{} is not empty", full_path(rel)));
    }
    // Resolved once, so the question and its completion name the same caller.
    const Caller who = caller.resolved();
    const std::uint32_t flags = is_dir ? delete_flags::kIsDirectory : 0u;
    auto answer = ask(CallbackType::NotifyDelete, rel, *rec, who, flags, {});
    if (!answer) return tl::unexpected(answer.error());
    if (*answer != status::kSuccess) return fail_status(*answer, fmt::format("the provider refused to delete {}", full_path(rel)));
    // A child made since the check, say: the item stays, and the provider hears so.
    if (auto u = unlink_item(); !u) {
        complete(CallbackType::NotifyDeleteCompletion, rel, *rec, who, flags, {}, status::kUnsuccessful);
        return u;
    }
    // A file still open keeps its fetch, as a disk keeps its content, until it is closed.
    if (!is_dir) drop_unread_fetch((*rec)->inode);
    // The record was read before the unlink, so its inode number is still at hand now that the
    // name is gone.
    store_.forget((*rec)->inode);
    complete(CallbackType::NotifyDeleteCompletion, rel, *rec, who, flags, {}, status::kSuccess);
    front_changed(watch::EventKind::Remove, watch::ModifyKind::Any, rel);
    return {};
}

// Handles a plain file renamed onto a placeholder, as programs do when they save to a temporary
// file and swap it in. The new file takes over the target's identity and state, so the item stays
// a placeholder with changed content, and the provider is not asked.
FrontVoid SyncRootCore::save_over(const std::string& from, const std::string& to, const PlaceholderRecord& target) {
    const auto src = store_.at(from), dst = store_.at(to);
    {
        // No write through a front comes between the size taken here and the rename.
        std::lock_guard content(content_mu_);
        struct stat sst{};
        if (lstat_at(src, &sst) != 0) return fail_errno_now(fmt::format("stat({})", full_path(from)));
        auto st = target.state;
        // The new content is complete on disk but unknown to the service. A 700-byte file saved
        // over a 500-byte placeholder becomes hydrated, not in sync, with logical size 700.
        st.hydrated = true;
        st.in_sync = false;
        st.logical_size = sst.st_size;
        st.mode = store_.plain_mode(from);  // the new content's file, with its mode
        st.change_time = now_nanoseconds();
        // The record is put on the source before the rename, so the destination name never shows
        // the new file without it.
        if (auto w = store_.write(from, st, target.identity); !w) return fail_errno(EIO, w.error().message);
        if (rename_at(src, dst, 0) != 0) {
            auto e = fail_errno_now(fmt::format("rename({})", full_path(from)));
            // The source keeps its own name after a failed rename, so it must lose the borrowed
            // record and be a plain file again.
            store_.clear(from);
            return e;
        }
    }
    // The replaced inode no longer has this name, and the live record now sits on the new file's
    // inode.
    store_.forget(target.inode);
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Data, to);
    front_changed(watch::EventKind::Remove, watch::ModifyKind::Any, from);
    return {};
}

// Moves an item for a front, possibly over an existing one. Everything that can be refused locally
// is checked first; then the provider is asked about deleting a target placeholder, next about
// renaming a source placeholder, and only then does the disk change.
FrontVoid SyncRootCore::rename(const std::string& from, const std::string& to, const Caller& caller) {
    if (from.empty() || to.empty()) return fail_errno(EBUSY, "the sync root cannot be renamed");
    if (to == from) return {};
    // The added slash keeps the test to whole names: moving "a" to "a/b" is refused, while moving
    // "a" to "ab" is allowed.
    if (to.rfind(from + "/", 0) == 0) return fail_errno(EINVAL, "a folder cannot move into itself");
    // The destination folder must be listed first, or an item the service holds under the new name
    // would not be seen as a target.
    if (auto p = ensure_populated(parent_of(to), caller); !p) return tl::unexpected(p.error());
    auto rec = record_for_front(from);
    if (!rec) return tl::unexpected(rec.error());
    const auto src = store_.at(from), dst = store_.at(to);
    struct stat sst{}, tst{};
    if (lstat_at(src, &sst) != 0) return fail_errno_now(fmt::format("stat({})", full_path(from)));
    const bool src_dir = S_ISDIR(sst.st_mode);
    const bool replacing = lstat_at(dst, &tst) == 0;
    std::optional<PlaceholderRecord> target;
    if (replacing) {
        // Two hard links to one file count as already renamed, and as in POSIX both names stay.
        if (tst.st_ino == sst.st_ino) return {};  // both names are one item already
        const bool dst_dir = S_ISDIR(tst.st_mode);
        // Type conflicts give the errors rename itself would give, but before the provider has
        // been asked anything.
        if (src_dir && !dst_dir) return fail_errno(ENOTDIR, fmt::format("{} is not a folder", full_path(to)));
        if (!src_dir && dst_dir) return fail_errno(EISDIR, fmt::format("{} is a folder", full_path(to)));
        auto t = record_for_front(to);
        if (!t) return tl::unexpected(t.error());
        target = std::move(*t);
        if (dst_dir) {
            auto empty = folder_is_empty(to, target, caller);
            if (!empty) return tl::unexpected(empty.error());
            if (!*empty) return fail_errno(ENOTEMPTY, fmt::format("{} is not empty", full_path(to)));
        }
    }
    // A plain file over a placeholder is a save. With no placeholder on either side the rename
    // below is purely local. The remaining cases go on to the provider.
    if (target && !*rec && !src_dir) return save_over(from, to, *target);
    if (!target && !*rec) {
        // The replace flag follows the earlier lstat. If the name was free then, RENAME_NOREPLACE
        // makes the call fail when something has appeared there since, instead of overwriting it.
        if (rename_at(src, dst, replacing ? 0 : RENAME_NOREPLACE) != 0)
            return fail_errno_now(fmt::format("rename({})", full_path(from)));
        if (src_dir) store_.folder_moved(from, to);
        front_changed(watch::EventKind::Modify, watch::ModifyKind::Name, from, to);
        return {};
    }

    const Caller who = caller.resolved();
    const std::uint32_t target_flags = target && target->is_directory ? delete_flags::kIsDirectory : 0u;
    if (target) {
        // A refusal here ends the rename before the source's own question is put, and no
        // completion is owed since nothing was accepted.
        auto answer = ask(CallbackType::NotifyDelete, to, target, who, target_flags, {});
        if (!answer) return tl::unexpected(answer.error());
        if (*answer != status::kSuccess)
            return fail_status(*answer, fmt::format("the provider refused to delete {}", full_path(to)));
    }
    // The destination's delete, once accepted, completes whatever happens next.
    auto target_stays = [&](NtStatus why) {
        if (target) complete(CallbackType::NotifyDeleteCompletion, to, target, who, target_flags, {}, why);
    };
    // A fetch still filling `from` goes on: it fills the inode, whatever its name.
    if (*rec) {
        auto answer = ask(CallbackType::NotifyRename, from, *rec, who, 0, full_path(to));
        if (!answer || *answer != status::kSuccess) {
            // The completion carries the most exact reason there is: the provider's refusal, else
            // the status inside the error, else kUnsuccessful.
            target_stays(answer ? *answer : (answer.error().status ? answer.error().status : status::kUnsuccessful));
            if (!answer) return tl::unexpected(answer.error());
            return fail_status(*answer, fmt::format("the provider refused to rename {}", full_path(from)));
        }
    }
    // This has to come before the rename, because the fetch is looked up by path and afterwards
    // that path names the moved item.
    if (target) cancel_fetch(to, cancel_flags::kIoAborted);
    if (rename_at(src, dst, replacing ? 0 : RENAME_NOREPLACE) != 0) {
        auto e = fail_errno_now(fmt::format("rename({})", full_path(from)));
        target_stays(status::kUnsuccessful);
        // The question named the old path and gave the new one as the other path; the completion
        // has them the other way round.
        if (*rec)
            complete(CallbackType::NotifyRenameCompletion, to, *rec, who, 0, full_path(from), status::kUnsuccessful);
        return e;
    }
    if (src_dir) store_.folder_moved(from, to);
    if (target) {
        store_.forget(target->inode);
        complete(CallbackType::NotifyDeleteCompletion, to, target, who, target_flags, {}, status::kSuccess);
    }
    if (*rec) {
        // Read again under the new name so the completion describes the item as it now stands. A
        // failed read just leaves the record out, since the rename has already happened.
        auto moved = store_.read(to);
        complete(CallbackType::NotifyRenameCompletion, to, moved ? *moved : std::nullopt, who, 0, full_path(from),
                 status::kSuccess);
    }
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Name, from, to);
    return {};
}

// Moves an item on the layer's own account: no question or completion is raised, and an existing
// destination is an error, never replaced.
CfVoid SyncRootCore::move_item(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return cf_fail(hr::kAccessDenied, "the sync root cannot be moved");
    if (to == from) return {};
    if (to.rfind(from + "/", 0) == 0) return cf_fail(hr::kInvalidArg, "a folder cannot move into itself");
    const auto src = store_.at(from), dst = store_.at(to);
    if (rename_at(src, dst, RENAME_NOREPLACE) != 0)
        return tl::unexpected(error_from_errno(errno, fmt::format("rename({}, {})", full_path(from), full_path(to))));
    store_.folder_moved(from, to);
    // The record lives on the inode, so it moved along; only the kernel's names are stale.
    notify_changed(from);
    notify_changed(to);
    return {};
}

// Removes an item without asking the provider. A folder has to be empty already, as nothing here
// looks inside it or empties it.
CfVoid SyncRootCore::remove_item(const std::string& rel) {
    if (rel.empty()) return cf_fail(hr::kAccessDenied, "the sync root cannot be removed");
    const auto at = store_.at(rel);
    struct stat st{};
    if (lstat_at(at, &st) != 0) return tl::unexpected(error_from_errno(errno, fmt::format("stat({})", full_path(rel))));
    const bool is_dir = S_ISDIR(st.st_mode);
    // Read before the unlink, because the record goes with the inode. If the read fails the item
    // is still removed, but the steps that need its inode are skipped.
    auto rec = store_.read(rel, st, false);
    if (unlink_at(at, is_dir) != 0)
        return tl::unexpected(error_from_errno(errno, fmt::format("remove({})", full_path(rel))));
    if (is_dir) store_.folder_removed(rel);
    if (rec && *rec) {
        fail_readers_of(std::span(&(*rec)->inode, 1));
        // Only an identity kept in the side store leaves anything behind the inode.
        if ((*rec)->identity_external) store_.forget((*rec)->inode);
    }
    notify_changed(rel);
    return {};
}

// Cancels the open fetches of the given inodes, so that programs waiting for that content are not
// left hanging. Inodes without a fetch, or whose ticket is closed already, are passed over.
void SyncRootCore::fail_readers_of(std::span<const std::uint64_t> inodes) {
    if (inodes.empty()) return;
    Closing closing;
    {
        std::lock_guard lock(mu_);
        for (auto inode : inodes)
            if (auto it = fetches_.find(inode); it != fetches_.end() && it->second->open)
                close_ticket_locked(it->second, status::kRequestCanceled, closing);
    }
    // The tickets are closed under mu_, and what was gathered in closing is finished after the
    // lock is released.
    finish(closing);
}

// Removes many files from one folder and reports on each entry separately, so one failure does not
// stop the rest. The call itself fails only if the folder cannot be opened for a reason other than
// its absence.
CfVoid SyncRootCore::remove_files(const std::string& base_rel, std::span<RemoveEntry> entries, bool keep_local_work) {
    // The folder stays open for the whole batch, so the stat and unlink calls keep to the same
    // directory even if its path changes meanwhile.
    const int dir = open_at(store_.at(base_rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        const int e = errno;
        // No folder: nothing by any of these names either.
        if (e != ENOENT && e != ENOTDIR) return tl::unexpected(error_from_errno(e, fmt::format("open({})", full_path(base_rel))));
        for (auto& entry : entries) entry.outcome = Removal::Missing;
        return {};
    }
    std::vector<std::uint64_t> gone;  // inodes of removed placeholders, for their readers
    std::vector<std::string> removed;
    for (auto& entry : entries) {
        const auto rel = join_rel(base_rel, entry.name);
        auto fail = [&](CfError error) {
            entry.outcome = Removal::Failed;
            entry.error = std::move(error);
        };
        // An entry must be a single name, because the calls below resolve it against the open
        // folder and a path could lead elsewhere.
        if (!valid_name(entry.name)) {
            fail(CfError{hr::kInvalidArg, fmt::format("{} is not a single name", entry.name)});
            continue;
        }
        struct stat st{};
        if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            if (e == ENOENT || e == ENOTDIR) entry.outcome = Removal::Missing;
            else fail(error_from_errno(e, fmt::format("stat({})", full_path(rel))));
            continue;
        }
        // Folders are reported and left for the caller to deal with.
        if (S_ISDIR(st.st_mode)) {
            entry.outcome = Removal::Folder;
            continue;
        }
        // With keep_local_work, doubt counts as local work: a file goes only if its record can be
        // read, it is a placeholder in sync and nobody has it open for writing. Without the flag
        // none of this is looked at.
        auto rec = store_.read(rel, st, false);
        // A file some program holds open for writing is local work before its first write lands.
        if (keep_local_work && (!rec || !*rec || !(*rec)->state.in_sync || has_writers(st.st_ino))) {
            entry.outcome = Removal::Kept;
            continue;
        }
        if (::unlinkat(dir, entry.name.c_str(), 0) != 0) {
            fail(error_from_errno(errno, fmt::format("remove({})", full_path(rel))));
            continue;
        }
        entry.outcome = Removal::Removed;
        if (rec && *rec) {
            gone.push_back((*rec)->inode);
            if ((*rec)->identity_external) store_.forget((*rec)->inode);
        }
        removed.push_back(rel);
    }
    ::close(dir);
    // Readers are cancelled and names reported in one go after the loop, instead of once for every
    // file.
    fail_readers_of(gone);
    notify_changed(removed);
    return {};
}

// Frees a file's local content and keeps its placeholder, if the provider agrees. The state is
// checked before the question and again after it, since no lock is held while waiting.
FrontVoid SyncRootCore::dehydrate(const std::string& rel, const Caller& caller) {
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return fail_errno(EINVAL, fmt::format("{} is not a placeholder", full_path(rel)));
    if ((*rec)->is_directory) return fail_errno(EISDIR, fmt::format("{} is a folder", full_path(rel)));
    // The content is already absent, so this succeeds without troubling the provider.
    if (!(*rec)->state.hydrated) return {};
    // The platform keeps these: content that is not in sync would be lost, always-full stays.
    if ((*rec)->state.always_full)
        return fail_status(status::kDehydrationDisallowed, fmt::format("{} is always kept full", full_path(rel)));
    if (!(*rec)->state.in_sync) return fail_status(status::kNotInSync, fmt::format("{} is not in sync", full_path(rel)));
    const Caller who = caller.resolved();
    std::shared_ptr<Ticket> t;
    {
        std::lock_guard lock(mu_);
        if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        t = new_ticket_locked(CallbackType::NotifyDehydrate, rel);
        raise_locked(Invocation{CallbackType::NotifyDehydrate, base_info_locked(rel, *rec, who, t->key),
                                DehydrateParams{0, kDehydrationReasonUserManually}, t},
                     who);
    }
    auto answer = await_answer(t);
    if (!answer) return tl::unexpected(answer.error());
    if (*answer != status::kSuccess) return fail_status(*answer, fmt::format("the provider refused to dehydrate {}", full_path(rel)));
    {
        // content_mu_ is taken before mu_, in the same order as in update; the reverse order in
        // one place could deadlock. Holding it keeps front writes out between the check and the
        // truncation.
        std::lock_guard content(content_mu_);
        std::lock_guard lock(mu_);
        // Look again: a write while the provider was asked makes the content precious.
        auto now = record_for_front(rel);
        if (!now) return tl::unexpected(now.error());
        if (!*now || !(*now)->state.in_sync)
            return fail_status(status::kNotInSync, fmt::format("{} is not in sync", full_path(rel)));
        auto st = (*now)->state;
        // The size is saved before the content goes. A file with 4096 bytes on disk keeps logical
        // size 4096 after being cut to zero.
        st.logical_size = (*now)->disk_size;
        st.hydrated = false;
        // Dropping the content changes none of the placeholder's metadata.
        const auto at = store_.at(rel);
        struct stat before{};
        MovingTime moving(*this);  // the truncation moves the write time until it is put back
        if (lstat_at(at, &before) != 0 || truncate_at(at, 0) != 0)
            return fail_errno_now(fmt::format("truncate({})", full_path(rel)));
        // The access time is left alone and the old write time put back, so dropping content does
        // not look like an edit.
        struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        utimens_at(at, times);
        // The provider may hand over a new identity along with its consent; without one, just the
        // state is written.
        auto w = t->new_identity ? store_.write(rel, st, *t->new_identity) : store_.write_state(rel, st);
        if (!w) return fail_errno(EIO, w.error().message);
        auto after = store_.read(rel);
        raise_locked(Invocation{CallbackType::NotifyDehydrateCompletion,
                                base_info_locked(rel, after ? *after : std::nullopt, who, 0),
                                DehydrateCompletionParams{0, kDehydrationReasonUserManually}, nullptr},
                     who);
    }
    // Both locks are released by the end of the block, so the notification runs without them.
    notify_changed(rel);
    return {};
}

}  // namespace quilta::cf
