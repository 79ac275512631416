// Listings and reads that wait for the provider: FETCH_PLACEHOLDERS and FETCH_DATA, their
// cancellations.
#include "platform/cloudfiles/core_internal.hpp"

#include <fcntl.h>

namespace quilta::cf {

using namespace core_detail;

FrontVoid SyncRootCore::ensure_populated(const std::string& rel, const Caller& caller) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto rec = record_for_front(rel);
        if (!rec) return tl::unexpected(rec.error());
        if (!*rec) return {};  // a plain folder lists what is on disk
        if (!(*rec)->is_directory) return fail_errno(ENOTDIR, fmt::format("{} is not a folder", full_path(rel)));
        if ((*rec)->state.populated) return {};
        std::shared_ptr<Ticket> t;
        if (auto it = listings_.find(rel); it != listings_.end()) {
            t = it->second;
        } else {
            // Disconnected, an unpopulated folder shows what is on disk.
            if (key_ == 0) return {};
            t = new_ticket_locked(CallbackType::FetchPlaceholders, rel);
            t->population = std::make_shared<Population>();
            listings_[rel] = t;
            raise_locked(Invocation{CallbackType::FetchPlaceholders, base_info_locked(rel, *rec, caller, t->key),
                                    FetchPlaceholdersParams{}, t},
                         caller);
        }
        auto& p = *t->population;
        while (!p.done) {
            if (t->open && t->deadline != std::chrono::steady_clock::time_point::max()) {
                if (cv_.wait_until(lock, t->deadline) == std::cv_status::timeout && !p.done &&
                    std::chrono::steady_clock::now() >= t->deadline) {
                    // The listing gives up; the enumeration itself runs on.
                    raise_listing_cancel_locked(t, rel, *rec, caller, cancel_flags::kIoTimeout);
                    return fail_status(status::kRequestTimeout, fmt::format("listing {} timed out", full_path(rel)));
                }
            } else {
                cv_.wait(lock);
            }
        }
        if (p.ok) return {};
        return fail_status(t->failure, fmt::format("the provider did not list {}", full_path(rel)));
    }
}

FrontResult<std::vector<Entry>> SyncRootCore::list(const std::string& rel, const Caller& caller, bool with_identities) {
    if (auto p = ensure_populated(rel, caller); !p) return tl::unexpected(p.error());
    std::vector<Entry> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(store_.backing_path(rel), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto e = entry_of(join_rel(rel, it->path().filename().string()), with_identities);
        if (e) out.push_back(std::move(*e));
    }
    if (ec) return fail_errno(ec.value(), fmt::format("list({}): {}", full_path(rel), ec.message()));
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

FrontVoid SyncRootCore::ensure_content(const std::string& rel, std::int64_t offset, std::int64_t length, bool whole,
                                       const Caller& caller) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto rec = record_for_front(rel);
        if (!rec) return tl::unexpected(rec.error());
        if (!*rec) return {};
        if ((*rec)->is_directory) return fail_errno(EISDIR, fmt::format("{} is a folder", full_path(rel)));
        if ((*rec)->state.hydrated) return {};
        const std::int64_t size = (*rec)->state.logical_size;
        if (size == 0) {
            auto st = (*rec)->state;
            st.hydrated = true;
            if (auto w = store_.write_state(rel, st); !w) return fail_errno(EIO, w.error().message);
            return {};
        }
        const std::int64_t begin = whole ? 0 : offset;
        const std::int64_t end = whole ? size : std::min(size, offset + length);
        if (!whole && begin >= end) return {};

        std::shared_ptr<Ticket> t;
        if (auto it = fetches_.find(rel); it != fetches_.end()) {
            t = it->second;
            if (!t->open) {
                // A fetch is winding down; look again once it has settled.
                cv_.wait(lock, [&] { return t->hydration->done; });
                continue;
            }
        } else {
            if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
            int fd = ::open(store_.backing_path(rel).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return fail_errno_now(fmt::format("open({})", full_path(rel)));
            // Drop what an interrupted hydration may have left.
            if (::ftruncate(fd, 0) != 0) {
                ::close(fd);
                return fail_errno_now(fmt::format("truncate({})", full_path(rel)));
            }
            t = new_ticket_locked(CallbackType::FetchData, rel);
            t->hydration = std::make_shared<Hydration>();
            t->hydration->size = size;
            t->hydration->fd = fd;
            fetches_[rel] = t;
            // The whole file is fetched, whatever range the reader asked for.
            raise_locked(Invocation{CallbackType::FetchData, base_info_locked(rel, *rec, caller, t->key),
                                    FetchDataParams{0, 0, size, 0, size}, t},
                         caller);
        }
        auto& h = *t->hydration;
        for (;;) {
            if (!whole && h.covers(begin, end)) return {};
            if (h.done) {
                if (h.ok) return {};
                return fail_status(t->failure ? t->failure : status::kUnsuccessful,
                                   fmt::format("the provider did not hydrate {}", full_path(rel)));
            }
            if (t->open && t->deadline != std::chrono::steady_clock::time_point::max()) {
                if (cv_.wait_until(lock, t->deadline) == std::cv_status::timeout && t->open &&
                    std::chrono::steady_clock::now() >= t->deadline) {
                    Closing closing;
                    close_ticket_locked(t, status::kRequestTimeout, closing);
                    raise_locked(Invocation{CallbackType::CancelFetchData, base_info_locked(rel, *rec, caller, t->key),
                                            CancelFetchDataParams{cancel_flags::kIoTimeout, 0, size}, nullptr},
                                 caller);
                    lock.unlock();
                    finish(closing);
                    return fail_status(status::kRequestTimeout, fmt::format("hydrating {} timed out", full_path(rel)));
                }
            } else {
                cv_.wait(lock);
            }
        }
    }
}

FrontResult<std::string> SyncRootCore::read(const std::string& rel, std::int64_t offset, std::int64_t length,
                                            const Caller& caller) {
    if (offset < 0 || length < 0) return fail_errno(EINVAL, "negative range");
    if (auto c = ensure_content(rel, offset, length, false, caller); !c) return tl::unexpected(c.error());
    int fd = ::open(store_.backing_path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno_now(fmt::format("open({})", full_path(rel)));
    std::string out(static_cast<std::size_t>(length), '\0');
    std::int64_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, static_cast<std::size_t>(length - done), offset + done);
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
    out.resize(static_cast<std::size_t>(done));
    return out;
}

FrontVoid SyncRootCore::cancel_fetch(const std::string& rel, std::uint32_t flags) {
    Closing closing;
    {
        std::lock_guard lock(mu_);
        auto it = fetches_.find(rel);
        if (it == fetches_.end() || !it->second->open) return {};
        auto t = it->second;
        close_ticket_locked(t, status::kRequestCanceled, closing);
        auto rec = store_.read(rel);
        std::optional<PlaceholderRecord> r = rec ? *rec : std::nullopt;
        Caller self = Caller::current_process();
        raise_locked(Invocation{CallbackType::CancelFetchData, base_info_locked(rel, r, self, t->key),
                                CancelFetchDataParams{flags, 0, t->hydration->size}, nullptr},
                     self);
    }
    finish(closing);
    return {};
}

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

FrontVoid SyncRootCore::cancel_listing(const std::string& rel, std::uint32_t flags) {
    std::lock_guard lock(mu_);
    auto it = listings_.find(rel);
    if (it == listings_.end()) return {};
    auto rec = store_.read(rel);
    raise_listing_cancel_locked(it->second, rel, rec ? *rec : std::nullopt, Caller::current_process(), flags);
    return {};
}

bool SyncRootCore::listing_would_wait(const std::string& rel) {
    auto rec = store_.read(rel);
    if (!rec || !*rec || !(*rec)->is_directory || (*rec)->state.populated) return false;
    return connected();
}

bool SyncRootCore::read_would_wait(const std::string& rel, std::int64_t offset, std::int64_t length) {
    {
        std::lock_guard lock(mu_);
        if (auto it = fetches_.find(rel); it != fetches_.end()) {
            const auto& h = *it->second->hydration;
            return !h.covers(offset, std::min(h.size, offset + length));
        }
    }
    return read_would_wait(rel);
}

FrontVoid SyncRootCore::prepare_read(const std::string& rel, std::int64_t offset, std::int64_t length,
                                     const Caller& caller) {
    if (offset < 0 || length < 0) return fail_errno(EINVAL, "negative range");
    return ensure_content(rel, offset, length, false, caller);
}

bool SyncRootCore::read_would_wait(const std::string& rel) {
    auto rec = store_.read(rel);
    return rec && *rec && !(*rec)->is_directory && !(*rec)->state.hydrated && (*rec)->state.logical_size > 0;
}

}  // namespace quilta::cf
