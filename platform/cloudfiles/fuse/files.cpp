// Requests on open files: open, create, read, write, release and fsync.
#include "platform/cloudfiles/fuse/fuse_internal.hpp"

#include <algorithm>

namespace quilta::cf::fuse_detail {

namespace {

using watch::EventKind;
using watch::ModifyKind;

// Waits until [off, off + size) of the file is on disk, fetching it first if need be; without
// `rel`, the open file `fd` whose name is gone, which only a fetch already filling it can serve.
// The wait runs on this request's thread; an interrupt (the reader killed) withdraws this reader,
// which ends its wait; the fetch goes on while other readers wait for it.
struct Withdrawal {
    std::shared_ptr<SyncRootCore> core;
    std::shared_ptr<ReadWait> wait;
};
void withdraw_read(fuse_req_t, void* data) {
    auto* w = static_cast<Withdrawal*>(data);
    w->core->withdraw(w->wait);
}
int ready_to_read(fuse_req_t req, State& st, const std::optional<std::string>& rel, int fd, size_t size, off_t off) {
    const auto length = static_cast<std::int64_t>(size);
    if (rel && !st.core->read_would_wait(*rel, off, length)) return 0;
    Withdrawal wait{st.core, std::make_shared<ReadWait>()};
    fuse_req_interrupt_func(req, withdraw_read, &wait);
    auto r = fuse_req_interrupted(req) ? FrontVoid(tl::unexpected(FrontError{EINTR, status::kRequestCanceled, ""}))
             : rel ? st.core->prepare_read(*rel, off, length, caller_of(req), wait.wait)
                   : st.core->prepare_read_open(fd, off, length, false, caller_of(req), wait.wait);
    fuse_req_interrupt_func(req, nullptr, nullptr);
    if (!r && fuse_req_interrupted(req)) return EINTR;
    return errno_of(r);
}

}  // namespace

// Waits until an open file whose name is gone has all its content here; only a fetch already
// filling it can bring it.
int content_of_unnamed(fuse_req_t req, State& st, int fd) {
    return errno_of(st.core->prepare_read_open(fd, 0, 0, true, caller_of(req)));
}

namespace {

// Keeps a descriptor of the backing file with the open file (none when it cannot be opened:
// reads then go by path).
// `made`: the file was created by this open.
void keep_open_file(State& st, const std::string& rel, fuse_ino_t ino, fuse_file_info* fi, bool made = false) {
    const auto at = st.core->store().at(rel);
    bool writable = (fi->flags & O_ACCMODE) != O_RDONLY;
    int fd = open_at(at, writable ? O_RDWR : O_RDONLY);
    if (fd < 0 && writable) {
        writable = false;
        fd = open_at(at, O_RDONLY);
    }
    fi->fh = 0;
    if (fd < 0) return;
    fi->fh = open_file_handle(fd, writable);
    st.nodes.opened(ino, fd);
    struct stat bst{};
    if (::fstat(fd, &bst) == 0) st.core->file_opened(bst.st_ino, writable, made || (fi->flags & O_TRUNC) != 0);
}
// True when this was the file's last handle open for writing and the file was written meanwhile.
bool drop_open_file(State& st, fuse_ino_t ino, fuse_file_info* fi) {
    auto of = open_file_of(fi);
    if (!of) return false;
    struct stat bst{};
    const bool last_writer = ::fstat(of->fd, &bst) == 0 && st.core->file_closed(bst.st_ino, of->writable);
    st.nodes.released(ino);
    ::close(of->fd);
    fi->fh = 0;
    return last_writer;
}

}  // namespace

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& st = state_of(req);
    auto rel = path_or_reply(req, st, ino);
    if (!rel) return;
    if (auto r = st.core->open(*rel, (fi->flags & O_TRUNC) != 0, caller_of(req)); !r)
        return (void)fuse_reply_err(req, errno_of(r));
    keep_open_file(st, *rel, ino, fi);
    // Reads of a dehydrated file bypass the page cache: cached reads reach us as readahead,
    // which the kernel never interrupts, so a killed reader could not cancel its fetch.
    // Content on disk may stay cached across opens: what changes it behind the mount
    // (dehydration, the harness front) invalidates the cache.
    auto e = st.core->stat(*rel);
    if (e && e->placeholder && !e->placeholder->state.hydrated) fi->direct_io = 1;
    else fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0) drop_open_file(st, ino, fi);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    auto& st = state_of(req);
    auto dir = path_or_reply(req, st, parent);
    if (!dir) return;
    auto rel = join_rel(*dir, name);
    const auto who = caller_of(req);
    if (auto r = st.core->create_file(rel, {}, who, mode & 07777); !r) return (void)fuse_reply_err(req, errno_of(r));
    // Made just now: nothing to truncate.
    if (auto r = st.core->open(rel, false, who); !r) return (void)fuse_reply_err(req, errno_of(r));
    const auto since = st.nodes.changes();
    auto e = st.core->stat(rel, false);
    if (!e) return (void)fuse_reply_err(req, errno_of(e));
    const auto attr = attr_of(*e);
    auto p = entry_param(attr, st.nodes.remember(rel, attr, since));
    keep_open_file(st, rel, p.ino, fi, true);
    fi->keep_cache = 1;
    if (fuse_reply_create(req, &p, fi) != 0) drop_open_file(st, p.ino, fi);
}

namespace {

// The kernel takes the range from the backing file itself (spliced, not copied through this
// process).
void reply_from(fuse_req_t req, int fd, size_t size, off_t off) {
    fuse_bufvec bv = FUSE_BUFVEC_INIT(size);
    bv.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    bv.buf[0].fd = fd;
    bv.buf[0].pos = off;
    fuse_reply_data(req, &bv, FUSE_BUF_SPLICE_MOVE);
}

}  // namespace

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    auto& st = state_of(req);
    const int fd = reader_of(fi);
    auto rel = st.nodes.path_of(ino);
    if (!rel) {
        if (fd < 0) return (void)fuse_reply_err(req, ENOENT);
        if (int rc = ready_to_read(req, st, std::nullopt, fd, size, off); rc != 0) return (void)fuse_reply_err(req, rc);
        return reply_from(req, fd, size, off);
    }
    if (fd >= 0) {
        int rc = ready_to_read(req, st, rel, fd, size, off);
        // Removed behind the mount meanwhile: this descriptor still holds the file.
        if (rc == ENOENT) rc = ready_to_read(req, st, std::nullopt, fd, size, off);
        if (rc != 0) return (void)fuse_reply_err(req, rc);
        return reply_from(req, fd, size, off);
    }
    auto c = st.core;
    FrontResult<std::string> data;
    if (c->read_would_wait(*rel)) {
        auto wait = std::make_shared<ReadWait>();
        data = interruptibly<std::string>(
            req, [c, r = *rel, off, size, who = caller_of(req), wait] { return c->read(r, off, size, who, wait); },
            [c, wait] { c->withdraw(wait); });
    } else {
        data = c->read(*rel, off, static_cast<std::int64_t>(size), caller_of(req));
    }
    if (!data) return (void)fuse_reply_err(req, errno_of(data));
    fuse_reply_buf(req, data->data(), std::min(size, data->size()));
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    auto& st = state_of(req);
    auto rel = st.nodes.path_of(ino);
    if (!rel) {
        // Nothing to report for a file whose name is gone; its descriptor takes the bytes.
        auto of = open_file_of(fi);
        if (!of) return (void)fuse_reply_err(req, ENOENT);
        if (!of->writable) return (void)fuse_reply_err(req, EBADF);
        if (int rc = content_of_unnamed(req, st, of->fd); rc != 0) return (void)fuse_reply_err(req, rc);
        ssize_t n = ::pwrite(of->fd, buf, size, off);
        if (n < 0) return (void)fuse_reply_err(req, errno);
        return (void)fuse_reply_write(req, static_cast<size_t>(n));
    }
    auto r = st.core->write(*rel, off, std::string_view(buf, size), caller_of(req));
    if (!r) return (void)fuse_reply_err(req, errno_of(r));
    fuse_reply_write(req, size);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& st = state_of(req);
    const bool last_writer = drop_open_file(st, ino, fi);
    // Removed while open: there is no path left to report.
    if (auto rel = st.nodes.path_of(ino)) {
        (void)st.core->close(*rel, false, caller_of(req));
        // The file is whole only now: what waits for it to go quiet waits from here.
        if (last_writer) st.core->report_change(EventKind::Access, ModifyKind::Any, *rel);
    }
    // Reading moved its access time on.
    st.nodes.drop(ino);
    fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
    auto& st = state_of(req);
    int fd = reader_of(fi);
    bool own = false;
    if (fd < 0) {
        auto rel = st.nodes.path_of(ino);
        if (!rel) return (void)fuse_reply_err(req, 0);
        fd = open_at(st.core->store().at(*rel), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return (void)fuse_reply_err(req, errno);
        own = true;
    }
    int rc = datasync ? ::fdatasync(fd) : ::fsync(fd);
    int err = errno;
    if (own) ::close(fd);
    fuse_reply_err(req, rc < 0 ? err : 0);
}

}  // namespace quilta::cf::fuse_detail
