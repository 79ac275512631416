// The mount: the device between the kernel and the session, and the session that serves it.
#include "platform/cloudfiles/fuse/fuse_front.hpp"

#include "platform/cloudfiles/fuse/fuse_internal.hpp"

#include <linux/fuse.h>

#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace quilta::cf {

using namespace fuse_detail;

namespace {
constexpr const log::Logger& logger = fuse_logger;
}

namespace {

// ---- the device ---------------------------------------------------------------------------

// Dehydrated files are opened without the page cache (direct I/O), so that a killed reader's
// request is interrupted and its fetch withdrawn; the kernel refuses a shared map of such a file
// (Python's mmap, numpy.memmap, LMDB, SQLite's shared memory) unless the mount asked for it at
// INIT. The library cannot ask (its flags stop at 32 bits), so the INIT reply is amended on its
// way to the kernel when the kernel offered the flag; other kernels keep refusing such maps.
constexpr std::uint64_t kDirectIoAllowMmap = 1ull << 36;
constexpr std::uint32_t kDirectIoAllowMmapHigh = static_cast<std::uint32_t>(kDirectIoAllowMmap >> 32);

ssize_t device_read(int fd, void* buf, size_t len, void* userdata) {
    const ssize_t n = ::read(fd, buf, len);
    // An aborted connection is as gone as an unmounted one. Told ENODEV, the library ends the
    // loop quietly; for ECONNABORTED it prints with perror while the loop may be cancelling the
    // worker, and a worker cancelled inside that write leaves stderr locked for the whole process.
    if (n < 0 && errno == ECONNABORTED) errno = ENODEV;
    constexpr auto need = sizeof(fuse_in_header) + offsetof(fuse_init_in, flags2) + sizeof(std::uint32_t);
    if (n < static_cast<ssize_t>(need)) return n;
    fuse_in_header in{};
    std::memcpy(&in, buf, sizeof in);
    if (in.opcode != FUSE_INIT) return n;
    fuse_init_in init{};
    std::memcpy(&init, static_cast<const char*>(buf) + sizeof in,
                std::min(sizeof init, static_cast<size_t>(n) - sizeof in));
    if ((init.flags & FUSE_INIT_EXT) && (init.flags2 & kDirectIoAllowMmapHigh))
        static_cast<State*>(userdata)->init_unique = in.unique;
    return n;
}

ssize_t device_writev(int fd, struct iovec* iov, int count, void* userdata) {
    auto& st = *static_cast<State*>(userdata);
    const auto unique = st.init_unique.load();
    if (unique == 0 || count != 2 || iov[0].iov_len != sizeof(fuse_out_header) ||
        iov[1].iov_len < offsetof(fuse_init_out, flags2) + sizeof(std::uint32_t) || iov[1].iov_len > sizeof(fuse_init_out))
        return ::writev(fd, iov, count);
    fuse_out_header out{};
    std::memcpy(&out, iov[0].iov_base, sizeof out);
    if (out.unique != unique) return ::writev(fd, iov, count);
    st.init_unique = 0;
    fuse_init_out init{};
    std::memcpy(&init, iov[1].iov_base, iov[1].iov_len);
    if (out.error != 0 || !(init.flags & FUSE_INIT_EXT)) return ::writev(fd, iov, count);
    init.flags2 |= kDirectIoAllowMmapHigh;
    iovec amended[2] = {iov[0], {&init, iov[1].iov_len}};
    logger.debug("Asked the kernel to map files read without the page cache");
    return ::writev(fd, amended, 2);
}

ssize_t device_splice_send(int fdin, off_t* offin, int fdout, off_t* offout, size_t len, unsigned int flags, void*) {
    return ::splice(fdin, offin, fdout, offout, len, flags);
}

}  // namespace

bool is_dead_mount(const std::filesystem::path& path) {
    // statfs always asks the server; stat may be answered from the kernel's cache of the root for
    // a while after the server died.
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) != 0 && errno == ENOTCONN;
}

VoidResult detach_dead_mount(const std::filesystem::path& path) {
    if (!is_dead_mount(path)) return {};
    if (::umount2(path.c_str(), MNT_DETACH) != 0 && !run_fusermount_detach(path))
        return fail("cannot detach the dead mount on " + path.string());
    return {};
}

FuseFront::FuseFront(std::shared_ptr<State> state) : state_(std::move(state)) {}

FuseFront::~FuseFront() { unmount(); }

const std::filesystem::path& FuseFront::mount_point() const { return state_->root; }

Result<std::unique_ptr<FuseFront>> FuseFront::mount(std::shared_ptr<Layer> layer, const std::filesystem::path& root,
                                                    FuseMountOptions options) {
    if (auto detached = detach_dead_mount(root); !detached) return tl::unexpected(detached.error());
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
    if (auto a = adopt_mount_point_entries(root, st->core->store().backing_dir(), options.aside_name); !a)
        return tl::unexpected(a.error());

    std::string program = "quilta";
    std::string dash_o = "-o";
    const std::string mount_options =
        fmt::format("auto_unmount,default_permissions,fsname=quilta,subtype=quilta,max_read={}", kMaxRead);
    std::string opts = mount_options;
    char* argv[] = {program.data(), dash_o.data(), opts.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    static const fuse_lowlevel_ops ops = make_operations();
    st->se = fuse_session_new(&args, &ops, sizeof ops, st.get());
    fuse_opt_free_args(&args);
    if (!st->se) return fail("mount " + root.string() + ": fuse_session_new failed");
    const int device = mount_device(root, mount_options);
    static const fuse_custom_io device_io{device_writev, device_read, nullptr, device_splice_send};
    if (device < 0 || fuse_session_custom_io(st->se, &device_io, device) != 0) {
        if (device >= 0) ::close(device);
        fuse_session_destroy(st->se);
        return fail("mount " + root.string() + ": the kernel refused the mount");
    }
    st->mounted = true;
    st->session_live = true;
    if (options.on_change) st->feed = st->core->add_change_feed(root.string(), std::move(options.on_change));
    st->core->set_change_listener([weak = std::weak_ptr<State>(st)](std::span<const std::string> rels) { invalidate(weak, rels); });

    auto serve = [st, max_threads = options.max_threads] {
        fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(cfg, max_threads);
        fuse_loop_cfg_set_idle_threads(cfg, 8);
        fuse_session_loop_mt(st->se, cfg);
        fuse_loop_cfg_destroy(cfg);
        {
            std::unique_lock session(st->session_mu);
            st->session_live = false;
            fuse_session_unmount(st->se);  // already detached; this releases the device
            fuse_session_destroy(st->se);
            st->se = nullptr;
        }
        std::lock_guard lock(st->mu);
        st->loop_done = true;
        st->notifier_stop = true;
        st->cv.notify_all();
    };
    // Without its threads the mount is taken down again at once.
    auto abandon = [&](const std::system_error& e) -> Result<std::unique_ptr<FuseFront>> {
        st->core->set_change_listener(nullptr);
        if (st->feed) st->core->remove_change_feed(st->feed);
        {
            std::unique_lock session(st->session_mu);
            st->session_live = false;
            fuse_session_unmount(st->se);
            fuse_session_destroy(st->se);
            st->se = nullptr;
        }
        std::lock_guard lock(st->mu);
        st->notifier_stop = true;
        st->cv.notify_all();
        return fail("mount " + root.string() + ": cannot start the serving threads: " + e.what());
    };
    try {
        std::thread(run_notifier, st).detach();
    } catch (const std::system_error& e) {
        return abandon(e);
    }
    try {
        // The loop thread owns a reference, so a request still waiting on the provider at unmount
        // keeps the state alive after the front is gone.
        std::thread(serve).detach();
    } catch (const std::system_error& e) {
        return abandon(e);
    }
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
