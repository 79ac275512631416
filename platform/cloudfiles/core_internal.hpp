// What the core's source files share: the records behind tickets, fetches and raised
// callbacks, and the small helpers that turn failures into a front's errors.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/cloudfiles/core.hpp"

namespace quilta::cf {
namespace core_detail {

// Files log by a `logger` of their own, which a unity batch keeps apart; each names this one so.
inline constexpr log::Logger core_logger("quilta_desktop_lib::cloudfiles");

inline FrontError front_status(NtStatus s, std::string message) { return FrontError{errno_for_status(s), s, std::move(message)}; }
inline FrontError front_errno(int e, std::string message) { return FrontError{e, 0, std::move(message)}; }
inline tl::unexpected<FrontError> fail_status(NtStatus s, std::string message) {
    return tl::unexpected(front_status(s, std::move(message)));
}
inline tl::unexpected<FrontError> fail_errno(int e, std::string message) {
    return tl::unexpected(front_errno(e, std::move(message)));
}
inline tl::unexpected<FrontError> fail_errno_now(const std::string& what) {
    int e = errno;
    return fail_errno(e, fmt::format("{}: {}", what, std::strerror(e)));
}

// The errno a store error stands for.
inline int errno_of(const CfError& e) {
    switch (e.code) {
        case hr::kFileNotFound: return ENOENT;
        case hr::kPathNotFound: return ENOTDIR;
        case hr::kAccessDenied: return EACCES;
        default: return EIO;
    }
}

inline std::string parent_of(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// A single name below a folder.
inline bool valid_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
inline std::string join_rel(const std::string& base, const std::string& name) { return base.empty() ? name : base + "/" + name; }

inline std::int64_t nanoseconds_of(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline struct timespec timespec_of(std::int64_t ns) {
    struct timespec ts{};
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}
inline std::int64_t now_nanoseconds() {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds_of(now);
}
// What a program sees of an item's change time: its placeholder's, else the backing item's.
inline struct timespec shown_change_time(const std::optional<PlaceholderRecord>& rec, const struct stat& st) {
    return rec && rec->state.change_time ? timespec_of(*rec->state.change_time) : st.st_ctim;
}

// Puts a write time back on a file the layer wrote into (its own writes are no change).
inline void keep_write_time(int fd, const struct timespec& mtime) {
    struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    (void)::futimens(fd, times);
}

// Completes `who` (it reads /proc) with `lock` let go meanwhile; true when it did, and what the
// caller looked at under the lock is to be looked at again.
inline bool resolve_unlocked(std::unique_lock<std::mutex>& lock, Caller& who) {
    if (!who.needs_lookup()) return false;
    lock.unlock();
    who = who.resolved();
    lock.lock();
    return true;
}

inline CfVoid pwrite_all(int fd, const char* data, std::int64_t length, std::int64_t offset) {
    std::int64_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, data + done, static_cast<std::size_t>(length - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(error_from_errno(errno, "pwrite"));
        done += n;
    }
    return {};
}

}  // namespace core_detail

using Params = std::variant<FetchDataParams, ValidateDataParams, CancelFetchDataParams, FetchPlaceholdersParams,
                            CancelFetchPlaceholdersParams, OpenCompletionParams, CloseCompletionParams, DehydrateParams,
                            DehydrateCompletionParams, DeleteParams, DeleteCompletionParams, RenameParams,
                            RenameCompletionParams>;

// The content arriving for one FETCH_DATA.
struct SyncRootCore::Hydration {
    std::int64_t size = 0;
    int fd = -1;
    std::uint64_t inode = 0;         // the file being filled; its name may stand for another by the end
    std::mutex io;                   // held across each write into the file and the final verdict
    std::atomic<bool> ended{false};  // the ticket closed: no more writes
    // Guarded by the core's mu_:
    struct timespec mtime{};  // the placeholder's write time: put back after every write, shown meanwhile
    std::vector<std::pair<std::int64_t, std::int64_t>> covered;  // sorted, merged [begin, end)
    int waiters = 0;  // readers waiting for this fetch
    bool superseded = false;  // the file was emptied under it: its readers read what is there now
    bool done = false;
    bool ok = false;

    bool covers(std::int64_t begin, std::int64_t end) const {
        if (begin >= end) return true;
        for (const auto& [b, e] : covered)
            if (b <= begin && end <= e) return true;
        return false;
    }
    void add(std::int64_t begin, std::int64_t end) {
        covered.emplace_back(begin, end);
        std::sort(covered.begin(), covered.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        for (const auto& r : covered) {
            if (!merged.empty() && r.first <= merged.back().second) merged.back().second = std::max(merged.back().second, r.second);
            else merged.push_back(r);
        }
        covered = std::move(merged);
    }
};

// The entries arriving for one FETCH_PLACEHOLDERS.
struct SyncRootCore::Population {
    int successes = 0;  // transfers with the population flag
    bool cancel_raised = false;
    bool done = false;
    bool ok = false;
};

struct SyncRootCore::Ticket {
    TransferKey key = 0;
    ConnectionKey connection = 0;
    CallbackType type = CallbackType::None;
    std::string rel;
    bool open = true;
    bool returned = false;        // the callback has returned
    bool answered = false;
    NtStatus answer = 0;
    bool provider_failed = false;  // the provider reported a failure status
    NtStatus failure = 0;          // why it closed without success
    std::optional<std::vector<std::uint8_t>> new_identity;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::shared_ptr<Hydration> hydration;
    std::shared_ptr<Population> population;
};

struct SyncRootCore::Invocation {
    CallbackType type = CallbackType::None;
    CallbackInfo info;
    Params params;
    std::shared_ptr<Ticket> ticket;
};

}  // namespace quilta::cf
