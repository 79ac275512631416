#define FUSE_USE_VERSION 314
#include "platform/cloudfiles/fuse/fuse_front.hpp"

#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/cloudfiles/core.hpp"

namespace quilta::cf {

struct FuseFront::State {
    std::shared_ptr<Layer> layer;
    std::shared_ptr<SyncRootCore> core;
    std::filesystem::path root;
    std::uint64_t feed = 0;  // the core's change feed for on_change, 0: none
    struct fuse* fuse = nullptr;
    bool mounted = false;

    std::mutex mu;  // guards `fuse` for invalidations from other threads, and loop_done
    std::condition_variable cv;
    bool loop_done = false;
};

namespace {

FuseFront::State& state() { return *static_cast<FuseFront::State*>(fuse_get_context()->private_data); }
SyncRootCore& core() { return *state().core; }
Caller caller() { return Caller::pid_only(static_cast<std::uint32_t>(fuse_get_context()->pid)); }

// FUSE hands "/a/b"; the core wants "a/b", "" for the root.
std::string rel_of(const char* path) {
    while (*path == '/') ++path;
    return path;
}
std::string backing(const char* path) { return core().store().backing_path(rel_of(path)).string(); }

std::string parent_rel(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

using watch::EventKind;
using watch::ModifyKind;

// Reports a change the core did not make (it reports its own), once it succeeded.
int changed(int rc, ModifyKind modify, const char* path) {
    if (rc == 0) core().report_change(EventKind::Modify, modify, rel_of(path));
    return rc;
}

template <class R>
int status_of(const R& r) {
    if (r) return 0;
    return -(r.error().errnum ? r.error().errnum : EIO);
}
int errno_result(int rc) { return rc < 0 ? -errno : 0; }

void fill_stat(const Entry& e, struct stat* st) {
    *st = e.disk;
    if (!e.is_directory) {
        st->st_size = e.size;
        st->st_blocks = (e.size + 511) / 512;
    }
}

// An operation that has to wait for the provider runs on a helper thread, so this request's
// thread can notice the caller going away (the kernel interrupts the request when it is killed)
// and give up instead of waiting on; `on_interrupt` tells the provider.
template <class T>
FrontResult<T> interruptibly(std::function<FrontResult<T>()> op, const std::function<void()>& on_interrupt) {
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<FrontResult<T>> result;
    };
    auto pending = std::make_shared<Pending>();
    std::thread([op = std::move(op), pending] {
        auto r = op();
        std::lock_guard lock(pending->mu);
        pending->result = std::move(r);
        pending->cv.notify_all();
    }).detach();
    std::unique_lock lock(pending->mu);
    while (!pending->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return pending->result.has_value(); })) {
        if (fuse_interrupted()) {
            lock.unlock();
            on_interrupt();
            return tl::unexpected(FrontError{EINTR, status::kRequestCanceled, "the caller went away"});
        }
    }
    return std::move(*pending->result);
}

// A lookup in an unpopulated folder asks the provider for the folder's children first.
FrontResult<Entry> lookup_interruptibly(const std::string& rel) {
    auto c = state().core;
    if (rel.empty()) return c->stat(rel);
    auto parent = parent_rel(rel);
    if (!c->listing_would_wait(parent)) return c->lookup(rel, caller());
    return interruptibly<Entry>([c, rel, who = caller()] { return c->lookup(rel, who); },
                                [c, parent] { (void)c->cancel_listing(parent, cancel_flags::kIoAborted); });
}

FrontResult<std::vector<Entry>> list_interruptibly(const std::string& rel) {
    auto c = state().core;
    if (!c->listing_would_wait(rel)) return c->list(rel, caller());
    return interruptibly<std::vector<Entry>>([c, rel, who = caller()] { return c->list(rel, who); },
                                             [c, rel] { (void)c->cancel_listing(rel, cancel_flags::kIoAborted); });
}

FrontResult<std::string> read_interruptibly(const std::string& rel, std::int64_t off, std::int64_t size) {
    auto c = state().core;
    if (!c->read_would_wait(rel)) return c->read(rel, off, size, caller());
    return interruptibly<std::string>([c, rel, off, size, who = caller()] { return c->read(rel, off, size, who); },
                                      [c, rel] { (void)c->cancel_fetch(rel, cancel_flags::kIoAborted); });
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
    auto e = lookup_interruptibly(rel_of(path));
    if (!e) return status_of(e);
    fill_stat(*e, st);
    return 0;
}

bool hidden_from_listing(const Entry& e) {
    constexpr std::uint32_t both = attributes::kHidden | attributes::kSystem;
    return (e.attributes & both) == both;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
               fuse_readdir_flags flags) {
    auto list = list_interruptibly(rel_of(path));
    if (!list) return status_of(list);
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    // With attributes at hand the kernel can cache the entries along with the listing.
    const bool plus = flags & FUSE_READDIR_PLUS;
    for (const auto& e : *list) {
        if (hidden_from_listing(e)) continue;
        struct stat st {};
        if (plus) fill_stat(e, &st);
        if (filler(buf, e.name.c_str(), plus ? &st : nullptr, 0,
                   plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)))
            break;
    }
    return 0;
}

// Reads go through a descriptor of the backing file kept with the open file; 0: none (the
// backing file could not be opened for reading, reads then go by path).
void keep_reader(const char* path, fuse_file_info* fi) {
    int fd = ::open(backing(path).c_str(), O_RDONLY | O_CLOEXEC);
    fi->fh = fd >= 0 ? static_cast<std::uint64_t>(fd) + 1 : 0;
}
int reader_of(const fuse_file_info* fi) { return fi && fi->fh ? static_cast<int>(fi->fh - 1) : -1; }

int op_open(const char* path, fuse_file_info* fi) {
    auto rel = rel_of(path);
    if (auto r = core().open(rel, (fi->flags & O_TRUNC) != 0, caller()); !r) return status_of(r);
    keep_reader(path, fi);
    // Reads of a dehydrated file bypass the page cache: cached reads reach us as readahead,
    // which the kernel never interrupts, so a killed reader could not cancel its fetch.
    // Content on disk may stay cached across opens: what changes it behind the mount
    // (dehydration, the harness front) invalidates the cache.
    auto e = core().stat(rel);
    if (e && e->placeholder && !e->placeholder->state.hydrated) fi->direct_io = 1;
    else fi->keep_cache = 1;
    return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    auto rel = rel_of(path);
    if (auto r = core().create_file(rel, {}, caller()); !r) return status_of(r);
    ::chmod(backing(path).c_str(), mode & 07777);
    if (auto r = core().open(rel, false, caller()); !r) return status_of(r);  // made just now: nothing to truncate
    keep_reader(path, fi);
    return 0;
}

// Waits until [off, off + size) of the file is on disk, fetching it first if need be.
int ready_to_read(const char* path, size_t size, off_t off) {
    auto rel = rel_of(path);
    auto c = state().core;
    const auto length = static_cast<std::int64_t>(size);
    if (!c->read_would_wait(rel, off, length)) return 0;
    return status_of(interruptibly<void>(
        [c, rel, off, length, who = caller()] { return c->prepare_read(rel, off, length, who); },
        [c, rel] { (void)c->cancel_fetch(rel, cancel_flags::kIoAborted); }));
}

int op_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    const int fd = reader_of(fi);
    if (fd >= 0) {
        if (int rc = ready_to_read(path, size, off); rc != 0) return rc;
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd, buf + done, size - done, off + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -errno;
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<int>(done);
    }
    auto data = read_interruptibly(rel_of(path), off, static_cast<std::int64_t>(size));
    if (!data) return status_of(data);
    std::size_t n = std::min(size, data->size());
    std::memcpy(buf, data->data(), n);
    return static_cast<int>(n);
}

// Once the range is on disk the kernel takes it from the backing file itself (spliced, not
// copied through this process).
int op_read_buf(const char* path, fuse_bufvec** bufp, size_t size, off_t off, fuse_file_info* fi) {
    auto* bv = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (!bv) return -ENOMEM;
    *bv = FUSE_BUFVEC_INIT(size);
    *bufp = bv;
    const int fd = reader_of(fi);
    if (fd >= 0) {
        if (int rc = ready_to_read(path, size, off); rc != 0) return rc;
        bv->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        bv->buf[0].fd = fd;
        bv->buf[0].pos = off;
        return 0;
    }
    bv->buf[0].mem = std::malloc(size ? size : 1);
    if (!bv->buf[0].mem) return -ENOMEM;
    int n = op_read(path, static_cast<char*>(bv->buf[0].mem), size, off, fi);
    if (n < 0) {
        std::free(bv->buf[0].mem);
        bv->buf[0].mem = nullptr;
        return n;
    }
    bv->buf[0].size = static_cast<size_t>(n);
    return 0;
}

int op_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info*) {
    auto r = core().write(rel_of(path), off, std::string_view(buf, size), caller());
    if (!r) return status_of(r);
    return static_cast<int>(size);
}

int op_release(const char* path, fuse_file_info* fi) {
    if (int fd = reader_of(fi); fd >= 0) ::close(fd);
    if (!path) return 0;  // unlinked while open: there is no path left to report
    (void)core().close(rel_of(path), false, caller());
    return 0;
}

int op_fsync(const char* path, int datasync, fuse_file_info*) {
    if (!path) return 0;
    int fd = ::open(backing(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int rc = datasync ? ::fdatasync(fd) : ::fsync(fd);
    int err = errno;
    ::close(fd);
    return rc < 0 ? -err : 0;
}

int op_remove(const char* path) { return status_of(core().remove(rel_of(path), caller())); }

int op_rename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    if (flags & RENAME_NOREPLACE) {
        struct stat st {};
        if (::lstat(backing(to).c_str(), &st) == 0) return -EEXIST;
    }
    return status_of(core().rename(rel_of(from), rel_of(to), caller()));
}

int op_mkdir(const char* path, mode_t mode) {
    if (auto r = core().make_directory(rel_of(path), caller()); !r) return status_of(r);
    ::chmod(backing(path).c_str(), mode & 07777);
    return 0;
}

int op_truncate(const char* path, off_t size, fuse_file_info*) {
    return status_of(core().truncate(rel_of(path), size, caller()));
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info*) {
    std::optional<struct timespec> mtime;
    if (tv == nullptr || tv[1].tv_nsec == UTIME_NOW) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        mtime = now;
    } else if (tv[1].tv_nsec != UTIME_OMIT) {
        mtime = tv[1];
    }
    if (tv && tv[0].tv_nsec != UTIME_OMIT) {
        struct timespec atime_only[2] = {tv[0], {0, UTIME_OMIT}};
        if (::utimensat(AT_FDCWD, backing(path).c_str(), atime_only, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
    }
    if (!mtime) return changed(0, ModifyKind::Metadata, path);
    return status_of(core().set_times(rel_of(path), mtime, std::nullopt, caller()));
}

int op_chmod(const char* path, mode_t mode, fuse_file_info*) {
    return changed(errno_result(::chmod(backing(path).c_str(), mode)), ModifyKind::Metadata, path);
}
int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return changed(errno_result(::lchown(backing(path).c_str(), uid, gid)), ModifyKind::Metadata, path);
}
int op_link(const char*, const char*) { return -EPERM; }  // no hard links in a sync root

int op_statfs(const char*, struct statvfs* st) {
    return errno_result(::statvfs(core().store().backing_dir().c_str(), st));
}

constexpr double kCacheSeconds = 5.0;

// Drops the kernel's cached attributes (and cached pages) of `rel` and of its folder, after
// something changed it behind the mount. Changes made by a request of this mount are skipped:
// the kernel made them itself, and invalidating from a serving thread can deadlock against the
// request being served.
void invalidate(const std::weak_ptr<FuseFront::State>& weak, const std::string& rel) {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    if (!st->fuse || st->loop_done || fuse_get_context() != nullptr) return;
    // -ENOENT: the kernel holds nothing for that path.
    (void)fuse_invalidate_path(st->fuse, ("/" + rel).c_str());
    if (!rel.empty()) (void)fuse_invalidate_path(st->fuse, ("/" + parent_rel(rel)).c_str());
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    // What changes behind the kernel's back (the layer's work, the harness front) invalidates the
    // item's attributes and its folder's through the core's change listener, so names and
    // attributes may be cached. Names the layer adds must show at once, so misses are not cached.
    // Unlink goes straight to the core instead of hiding open files.
    cfg->entry_timeout = kCacheSeconds;
    cfg->attr_timeout = kCacheSeconds;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;
    cfg->use_ino = 0;
    return fuse_get_context()->private_data;
}

fuse_operations make_operations() {
    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.read_buf = op_read_buf;
    ops.write = op_write;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.unlink = op_remove;
    ops.rmdir = op_remove;
    ops.rename = op_rename;
    ops.mkdir = op_mkdir;
    ops.truncate = op_truncate;
    ops.utimens = op_utimens;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.link = op_link;
    ops.statfs = op_statfs;
    return ops;
}

// Runs fusermount3 with fixed arguments (no shell), for a dead mount we may not detach directly.
bool run_fusermount_detach(const std::filesystem::path& root) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-z", "--", root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves what sits in the bare mount point into the backing folder; refuses to overwrite.
VoidResult adopt_mount_point_entries(const std::filesystem::path& root, const std::filesystem::path& backing_dir) {
    DIR* d = ::opendir(root.c_str());
    if (!d) return fail("open " + root.string() + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
        auto from = root / n;
        auto to = backing_dir / n;
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0)
            return fail("cannot move " + from.string() + " into the sync root: " + to.string() + " exists");
        if (::rename(from.c_str(), to.c_str()) != 0)
            return fail("cannot move " + from.string() + " into the sync root: " + std::strerror(errno));
    }
    return {};
}

}  // namespace

bool is_dead_mount(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

FuseFront::FuseFront(std::shared_ptr<State> state) : state_(std::move(state)) {}

FuseFront::~FuseFront() { unmount(); }

const std::filesystem::path& FuseFront::mount_point() const { return state_->root; }

Result<std::unique_ptr<FuseFront>> FuseFront::mount(std::shared_ptr<Layer> layer, const std::filesystem::path& root,
                                                    FuseMountOptions options) {
    if (is_dead_mount(root)) {
        if (::umount2(root.c_str(), MNT_DETACH) != 0 && !run_fusermount_detach(root))
            return fail("cannot detach the dead mount on " + root.string());
    }
    {
        // Mounting over a live mount would adopt the served entries into the backing folder.
        // A folder that is itself another file system's root is fine; a FUSE mount is not.
        constexpr long kFuseMagic = 0x65735546;
        struct stat self {}, parent {};
        struct statfs fs {};
        if (::stat(root.c_str(), &self) != 0) return fail("mount " + root.string() + ": " + std::strerror(errno));
        if (!S_ISDIR(self.st_mode)) return fail("mount " + root.string() + ": not a folder");
        auto up = root / "..";
        if (::stat(up.c_str(), &parent) == 0 && parent.st_dev != self.st_dev && ::statfs(root.c_str(), &fs) == 0 &&
            fs.f_type == kFuseMagic)
            return fail("mount " + root.string() + ": something is already mounted there");
    }
    auto resolved = layer->resolve(root);
    if (!resolved) return fail("mount " + root.string() + ": " + resolved.error().text());
    if (!resolved->second.empty()) return fail("mount " + root.string() + ": not the sync root's own path");

    auto st = std::make_shared<State>();
    st->layer = std::move(layer);
    st->core = resolved->first;
    st->root = root;
    if (auto a = adopt_mount_point_entries(root, st->core->store().backing_dir()); !a) return tl::unexpected(a.error());

    std::string program = "quilta";
    std::string dash_o = "-o";
    std::string opts = "auto_unmount,default_permissions,fsname=quilta,subtype=quilta";
    char* argv[] = {program.data(), dash_o.data(), opts.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    static const fuse_operations ops = make_operations();
    st->fuse = fuse_new(&args, &ops, sizeof ops, st.get());
    fuse_opt_free_args(&args);
    if (!st->fuse) return fail("mount " + root.string() + ": fuse_new failed");
    if (fuse_mount(st->fuse, root.c_str()) != 0) {
        fuse_destroy(st->fuse);
        return fail("mount " + root.string() + ": the kernel refused the mount");
    }
    st->mounted = true;
    if (options.on_change) st->feed = st->core->add_change_feed(root.string(), std::move(options.on_change));
    st->core->set_change_listener([weak = std::weak_ptr<State>(st)](const std::string& rel) { invalidate(weak, rel); });

    // The loop thread owns a reference, so a request still waiting on the provider at unmount
    // keeps the state alive after the front is gone.
    std::thread([st, max_threads = options.max_threads] {
        fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(cfg, max_threads);
        fuse_loop_cfg_set_idle_threads(cfg, 8);
        fuse_loop_mt(st->fuse, cfg);
        fuse_loop_cfg_destroy(cfg);
        std::lock_guard lock(st->mu);
        fuse_unmount(st->fuse);  // already detached; this releases the device
        fuse_destroy(st->fuse);
        st->fuse = nullptr;
        st->loop_done = true;
        st->cv.notify_all();
    }).detach();
    return std::unique_ptr<FuseFront>(new FuseFront(std::move(st)));
}

void FuseFront::unmount(std::chrono::milliseconds grace) {
    if (!state_ || !state_->mounted) return;
    state_->mounted = false;
    // Nothing more is reported for this mount; the folder is the bare one again.
    state_->core->set_change_listener(nullptr);
    if (state_->feed) state_->core->remove_change_feed(state_->feed);
    // Detach lazily: the loop sees the device go once the kernel lets the mount go, and nothing
    // here closes the device under the loop's threads.
    if (::umount2(state_->root.c_str(), MNT_DETACH) != 0) run_fusermount_detach(state_->root);
    // Normally the loop ends at once; one held by a request still waiting on the provider
    // finishes on its own later.
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, grace, [&] { return state_->loop_done; });
}

}  // namespace quilta::cf
