// What the FUSE front's source files share: the mount's state, the request helpers every
// handler uses, and the handlers the operations table names.
#pragma once

#include "platform/cloudfiles/fuse/node_table.hpp"

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "platform/cloudfiles/fuse/fuse_front.hpp"

namespace quilta::cf {

struct FuseFront::State {
    std::shared_ptr<Layer> layer;
    std::shared_ptr<SyncRootCore> core;
    std::filesystem::path root;
    std::uint64_t feed = 0;  // the core's change feed for on_change, 0: none
    struct fuse_session* se = nullptr;
    bool mounted = false;
    fuse_detail::NodeTable nodes;

    // Held shared by whoever sends the kernel a notification, exclusively to end the session.
    // Notifications may block in the kernel (on a folder a request holds), so no lock that a
    // callback could need is held around them.
    std::shared_mutex session_mu;
    bool session_live = false;

    std::mutex mu;  // guards loop_done and the queue of name invalidations
    std::condition_variable cv;
    bool loop_done = false;
    bool notifier_stop = false;
    std::deque<std::pair<fuse_ino_t, std::string>> stale_names;  // {folder node, name}

    // The kernel's INIT request while its reply is still to go out, when the kernel offered to map
    // direct-I/O files shared (0: none).
    std::atomic<std::uint64_t> init_unique{0};

    // Folder listings handed to the kernel, by handle: a folder still open when the session ends
    // gets no releasedir, so what is left goes with the state.
    std::mutex dirs_mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<void>> open_dirs;
};

namespace fuse_detail {

// Files log by a `logger` of their own, which a unity batch keeps apart; each names this one so.
inline constexpr log::Logger fuse_logger("quilta_desktop_lib::cloudfiles::fuse");

using State = FuseFront::State;

// Set on the loop's threads: a change made while serving a request is one the kernel made
// itself, and notifying the kernel from there can deadlock against the request.
inline thread_local bool t_serving = false;

inline State& state_of(fuse_req_t req) {
    t_serving = true;
    return *static_cast<State*>(fuse_req_userdata(req));
}
// FUSE reports the calling thread; callbacks name its process.
inline Caller caller_of(fuse_req_t req) { return Caller::for_thread(static_cast<std::uint32_t>(fuse_req_ctx(req)->pid)); }

template <class R>
int errno_of(const R& r) {
    return r ? 0 : (r.error().errnum ? r.error().errnum : EIO);
}

// How long the kernel may keep names and attributes without asking. Whatever the layer changes
// behind the mount is invalidated at once (see invalidate) and what goes through the mount the
// kernel sees itself, so this bounds only what nobody reports (an access time moved on by reads).
inline constexpr double kCacheSeconds = 60.0;
inline constexpr blksize_t kPreferredIoSize = 1 << 20;
// Reads are spliced from the backing file through a pipe of at most 1 MiB, which holds a reply
// of 512 KiB with its header; a larger request would be copied through a fresh buffer instead.
inline constexpr unsigned kMaxRead = 512 << 10;

void fill_stat(const Entry& e, struct stat* st);
Attr attr_of(const Entry& e);
fuse_entry_param entry_param(const Attr& a, fuse_ino_t ino);

// An operation that has to wait for the provider runs on a helper thread, so this request's
// thread can notice the caller going away (the kernel interrupts the request when it is killed)
// and give up instead of waiting on; `on_interrupt` tells the provider.
template <class T>
FrontResult<T> interruptibly(fuse_req_t req, std::function<FrontResult<T>()> op,
                             const std::function<void()>& on_interrupt) {
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<FrontResult<T>> result;
    };
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([op, pending] {
            auto r = op();
            std::lock_guard lock(pending->mu);
            pending->result = std::move(r);
            pending->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread to spare: wait here, without noticing the caller go.
        fuse_logger.warn("Failed to start a thread for a waiting request", {{"error", e.what()}});
        return op();
    }
    std::unique_lock lock(pending->mu);
    while (!pending->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return pending->result.has_value(); })) {
        if (fuse_req_interrupted(req)) {
            lock.unlock();
            on_interrupt();
            return tl::unexpected(FrontError{EINTR, status::kRequestCanceled, "the caller went away"});
        }
    }
    return std::move(*pending->result);
}

// A lookup in an unpopulated folder asks the provider for the folder's children first.
FrontResult<Entry> lookup_interruptibly(fuse_req_t req, State& st, const std::string& rel);
// The path of `ino`, or an ENOENT reply.
std::optional<std::string> path_or_reply(fuse_req_t req, State& st, fuse_ino_t ino);
void reply_entry_of(fuse_req_t req, State& st, const std::string& rel);

// What an open file keeps: a descriptor of its backing file, writable when the open was. Reads
// are spliced from it, and it serves the file on once its name is gone, as a disk would.
struct OpenFile {
    int fd = -1;
    bool writable = false;
};
// The open file lives in the handle itself ((fd + 1) << 1 | writable; 0 is none): a file still open
// when the session ends gets no release, and nothing allocated is then left behind.
inline std::uint64_t open_file_handle(int fd, bool writable) {
    return (static_cast<std::uint64_t>(fd) + 1) << 1 | (writable ? 1u : 0u);
}
inline std::optional<OpenFile> open_file_of(const fuse_file_info* fi) {
    if (!fi || fi->fh == 0) return std::nullopt;
    return OpenFile{static_cast<int>((fi->fh >> 1) - 1), (fi->fh & 1) != 0};
}
inline int reader_of(const fuse_file_info* fi) {
    auto of = open_file_of(fi);
    return of ? of->fd : -1;
}

int content_of_unnamed(fuse_req_t req, State& st, int fd);

// The kernel's caches (notifier.cpp).
void run_notifier(std::shared_ptr<State> st);
// Something changed `rels` behind the mount: drops the kernel's cached attributes and pages of
// them and the attributes of their folders, each folder once. Changes made while serving a
// request are the kernel's own.
void invalidate(const std::weak_ptr<State>& weak, std::span<const std::string> rels);

// The handlers, by the kind of request: names (names.cpp), attributes (attributes.cpp), folder
// listings (listing.cpp), files (files.cpp), the file system (operations.cpp).
void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets);
void op_remove(fuse_req_t req, fuse_ino_t parent, const char* name);
void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags);
void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t parent, const char* name);
void op_symlink(fuse_req_t req, const char*, fuse_ino_t parent, const char* name);
void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t);
void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*);
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi);
void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
fuse_lowlevel_ops make_operations();

// Mounting through fusermount3 (mount.cpp).
bool run_fusermount_detach(const std::filesystem::path& root);
int mount_device(const std::filesystem::path& root, const std::string& options);
VoidResult adopt_mount_point_entries(const std::filesystem::path& root, const std::filesystem::path& backing_dir,
                                     const std::function<std::string(const std::string&)>& aside_name);

}  // namespace fuse_detail
}  // namespace quilta::cf
