// Deletes, renames and dehydrations of placeholders, asked of the provider before they happen.
#include "platform/cloudfiles/core_internal.hpp"

namespace quilta::cf {

using namespace core_detail;

namespace {

// How long a rename waits for a fetch whose content is all in to be closed by its callback.
constexpr auto kSettleGrace = std::chrono::seconds(5);

}  // namespace

FrontResult<NtStatus> SyncRootCore::await_answer(const std::shared_ptr<Ticket>& t) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (t->answered) return t->answer;
        if (!t->open) return t->failure;
        if (t->deadline != std::chrono::steady_clock::time_point::max()) {
            if (cv_.wait_until(lock, t->deadline) == std::cv_status::timeout && !t->answered && t->open &&
                std::chrono::steady_clock::now() >= t->deadline) {
                Closing closing;
                close_ticket_locked(t, status::kRequestTimeout, closing);
                return status::kRequestTimeout;
            }
        } else {
            cv_.wait(lock);
        }
    }
}

FrontVoid SyncRootCore::remove(const std::string& rel, const Caller& caller) {
    if (rel.empty()) return fail_errno(EBUSY, "the sync root cannot be removed");
    auto path = store_.backing_path(rel);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail_errno_now(fmt::format("stat({})", full_path(rel)));
    const bool is_dir = S_ISDIR(st.st_mode);
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    auto unlink_item = [&]() -> FrontVoid {
        if ((is_dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0)
            return fail_errno_now(fmt::format("remove({})", full_path(rel)));
        return {};
    };
    if (!*rec) {
        if (auto u = unlink_item(); !u) return u;
        front_changed(watch::EventKind::Remove, watch::ModifyKind::Any, rel);
        return {};
    }
    if (is_dir && !std::filesystem::is_empty(path))
        return fail_errno(ENOTEMPTY, fmt::format("{} is not empty", full_path(rel)));
    std::shared_ptr<Ticket> t;
    {
        std::lock_guard lock(mu_);
        if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        t = new_ticket_locked(CallbackType::NotifyDelete, rel);
        raise_locked(Invocation{CallbackType::NotifyDelete, base_info_locked(rel, *rec, caller, t->key),
                                DeleteParams{is_dir ? delete_flags::kIsDirectory : 0u}, t},
                     caller);
    }
    auto answer = await_answer(t);
    if (!answer) return tl::unexpected(answer.error());
    if (*answer != status::kSuccess) return fail_status(*answer, fmt::format("the provider refused to delete {}", full_path(rel)));
    cancel_fetch(rel, cancel_flags::kIoAborted);
    store_.forget(rel);
    if (auto u = unlink_item(); !u) return u;
    {
        std::lock_guard lock(mu_);
        raise_locked(Invocation{CallbackType::NotifyDeleteCompletion, base_info_locked(rel, *rec, caller, 0),
                                DeleteCompletionParams{is_dir ? delete_flags::kIsDirectory : 0u}, nullptr},
                     caller);
    }
    front_changed(watch::EventKind::Remove, watch::ModifyKind::Any, rel);
    return {};
}

FrontVoid SyncRootCore::rename(const std::string& from, const std::string& to, const Caller& caller) {
    if (from.empty() || to.empty()) return fail_errno(EBUSY, "the sync root cannot be renamed");
    if (to == from) return {};
    if (to.rfind(from + "/", 0) == 0) return fail_errno(EINVAL, "a folder cannot move into itself");
    if (auto p = ensure_populated(parent_of(to), caller); !p) return tl::unexpected(p.error());
    auto rec = record_for_front(from);
    if (!rec) return tl::unexpected(rec.error());
    auto src = store_.backing_path(from), dst = store_.backing_path(to);
    struct stat tst{};
    if (::lstat(dst.c_str(), &tst) == 0) {
        // Replacing a placeholder would drop it without asking the provider.
        auto target = store_.read(to);
        if (!target || *target) return fail_errno(EEXIST, fmt::format("{} exists", full_path(to)));
    }
    auto move_item = [&]() -> FrontVoid {
        if (::rename(src.c_str(), dst.c_str()) != 0) return fail_errno_now(fmt::format("rename({})", full_path(from)));
        return {};
    };
    if (!*rec) {
        if (auto m = move_item(); !m) return m;
        front_changed(watch::EventKind::Modify, watch::ModifyKind::Name, from, to);
        return {};
    }
    std::shared_ptr<Ticket> t;
    {
        std::unique_lock lock(mu_);
        if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        if (auto it = fetches_.find(from); it != fetches_.end()) {
            // All content there, the provider only finishing its callback (a reader is released
            // as soon as its bytes are in): wait for that instead of refusing.
            auto h = it->second->hydration;
            bool settled = h->covers(0, h->size) &&
                           cv_.wait_for(lock, kSettleGrace, [&] { return fetches_.count(from) == 0; });
            if (!settled) return fail_errno(EBUSY, fmt::format("{} is being hydrated", full_path(from)));
            if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        }
        t = new_ticket_locked(CallbackType::NotifyRename, from);
        raise_locked(Invocation{CallbackType::NotifyRename, base_info_locked(from, *rec, caller, t->key),
                                RenameParams{0, full_path(to)}, t},
                     caller);
    }
    auto answer = await_answer(t);
    if (!answer) return tl::unexpected(answer.error());
    if (*answer != status::kSuccess) return fail_status(*answer, fmt::format("the provider refused to rename {}", full_path(from)));
    if (auto m = move_item(); !m) return m;
    auto moved = store_.read(to);
    {
        std::lock_guard lock(mu_);
        raise_locked(Invocation{CallbackType::NotifyRenameCompletion,
                                base_info_locked(to, moved ? *moved : std::nullopt, caller, 0),
                                RenameCompletionParams{0, full_path(from)}, nullptr},
                     caller);
    }
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Name, from, to);
    return {};
}

FrontVoid SyncRootCore::dehydrate(const std::string& rel, const Caller& caller) {
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return fail_errno(EINVAL, fmt::format("{} is not a placeholder", full_path(rel)));
    if ((*rec)->is_directory) return fail_errno(EISDIR, fmt::format("{} is a folder", full_path(rel)));
    if (!(*rec)->state.hydrated) return {};
    // The platform keeps these: content that is not in sync would be lost, always-full stays.
    if ((*rec)->state.always_full)
        return fail_status(status::kDehydrationDisallowed, fmt::format("{} is always kept full", full_path(rel)));
    if (!(*rec)->state.in_sync) return fail_status(status::kNotInSync, fmt::format("{} is not in sync", full_path(rel)));
    std::shared_ptr<Ticket> t;
    {
        std::lock_guard lock(mu_);
        if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        t = new_ticket_locked(CallbackType::NotifyDehydrate, rel);
        raise_locked(Invocation{CallbackType::NotifyDehydrate, base_info_locked(rel, *rec, caller, t->key),
                                DehydrateParams{0, kDehydrationReasonUserManually}, t},
                     caller);
    }
    auto answer = await_answer(t);
    if (!answer) return tl::unexpected(answer.error());
    if (*answer != status::kSuccess) return fail_status(*answer, fmt::format("the provider refused to dehydrate {}", full_path(rel)));
    {
        std::lock_guard content(content_mu_);
        std::lock_guard lock(mu_);
        // Look again: a write while the provider was asked makes the content precious.
        auto now = record_for_front(rel);
        if (!now) return tl::unexpected(now.error());
        if (!*now || !(*now)->state.in_sync)
            return fail_status(status::kNotInSync, fmt::format("{} is not in sync", full_path(rel)));
        auto st = (*now)->state;
        st.logical_size = (*now)->disk_size;
        st.hydrated = false;
        if (::truncate(store_.backing_path(rel).c_str(), 0) != 0) return fail_errno_now(fmt::format("truncate({})", full_path(rel)));
        auto w = t->new_identity ? store_.write(rel, st, *t->new_identity) : store_.write_state(rel, st);
        if (!w) return fail_errno(EIO, w.error().message);
        auto after = store_.read(rel);
        raise_locked(Invocation{CallbackType::NotifyDehydrateCompletion,
                                base_info_locked(rel, after ? *after : std::nullopt, caller, 0),
                                DehydrateCompletionParams{0, kDehydrationReasonUserManually}, nullptr},
                     caller);
    }
    notify_changed(rel);
    return {};
}

}  // namespace quilta::cf
