// Requests on attributes: getattr and setattr, by name and by an open file whose name is gone.
#include "platform/cloudfiles/fuse/fuse_internal.hpp"

#include <time.h>

namespace quilta::cf::fuse_detail {

namespace {

void reply_attr(fuse_req_t req, const FrontResult<Entry>& e) {
    if (!e) return (void)fuse_reply_err(req, errno_of(e));
    struct stat attr {};
    fill_stat(*e, &attr);
    fuse_reply_attr(req, &attr, kCacheSeconds);
}

// The attributes of a named item, read again (and kept) unless its node holds them.
void reply_attr_of(fuse_req_t req, State& st, fuse_ino_t ino, const std::string& rel) {
    if (auto hit = st.nodes.cached(rel, false); hit && hit->first == ino)
        return (void)fuse_reply_attr(req, &hit->second.st, kCacheSeconds);
    const auto since = st.nodes.changes();
    auto e = lookup_interruptibly(req, st, rel);
    if (e) st.nodes.keep(ino, attr_of(*e), since);
    reply_attr(req, e);
}

}  // namespace

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& st = state_of(req);
    auto rel = st.nodes.path_of(ino);
    if (!rel) {
        // Removed or replaced while open: the open file is still there to look at.
        auto e = st.nodes.stat_open(ino, *st.core);
        if (!e) return (void)fuse_reply_err(req, ENOENT);
        return reply_attr(req, *e);
    }
    reply_attr_of(req, st, ino, *rel);
}

namespace {

// setattr of an open file whose name is gone, through its descriptor.
void setattr_unnamed(fuse_req_t req, State& st, struct stat* attr, int to_set, fuse_file_info* fi) {
    auto of = open_file_of(fi);
    if (!of) return (void)fuse_reply_err(req, ENOENT);
    if (to_set & FUSE_SET_ATTR_MODE) {
        if (int rc = errno_of(st.core->set_mode_open(of->fd, attr->st_mode & 07777)); rc != 0)
            return (void)fuse_reply_err(req, rc);
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (!of->writable) return (void)fuse_reply_err(req, EBADF);
        if (int rc = content_of_unnamed(req, st, of->fd); rc != 0) return (void)fuse_reply_err(req, rc);
        if (::ftruncate(of->fd, attr->st_size) != 0) return (void)fuse_reply_err(req, errno);
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (to_set & FUSE_SET_ATTR_ATIME) times[0] = attr->st_atim;
        if (to_set & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
        if (to_set & FUSE_SET_ATTR_MTIME) times[1] = attr->st_mtim;
        if (to_set & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
        if (::futimens(of->fd, times) != 0) return (void)fuse_reply_err(req, errno);
    }
    reply_attr(req, st.core->stat_open(of->fd));
}

int set_times(State& st, const std::string& rel, const struct stat* attr, int to_set, const Caller& who) {
    std::optional<struct timespec> mtime;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        mtime = now;
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
        mtime = attr->st_mtim;
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        struct timespec atime_only[2] = {attr->st_atim, {0, UTIME_OMIT}};
        if (to_set & FUSE_SET_ATTR_ATIME_NOW) atime_only[0].tv_nsec = UTIME_NOW;
        if (utimens_at(st.core->store().at(rel), atime_only) < 0)
            return errno;
    }
    if (!mtime) {
        st.core->metadata_changed(rel);
        return 0;
    }
    return errno_of(st.core->set_times(rel, mtime, std::nullopt, who));
}

// Mode, owner, size and times, in that order; the core makes the changes that concern it and
// reports them, the rest are reported here. An errno when a step failed.
int set_attributes(State& st, const std::string& rel, const struct stat* attr, int to_set, const Caller& who) {
    const auto at = st.core->store().at(rel);
    auto metadata_changed = [&] { st.core->metadata_changed(rel); };
    if (to_set & FUSE_SET_ATTR_MODE) {
        if (int rc = errno_of(st.core->set_mode(rel, attr->st_mode & 07777)); rc != 0) return rc;
    }
    if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
        gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
        if (chown_at(at, uid, gid) != 0) return errno;
        metadata_changed();
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (int rc = errno_of(st.core->truncate(rel, attr->st_size, who)); rc != 0) return rc;
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW))
        return set_times(st, rel, attr, to_set, who);
    return 0;
}

}  // namespace

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    auto& st = state_of(req);
    auto rel = st.nodes.path_of(ino);
    if (!rel) return setattr_unnamed(req, st, attr, to_set, fi);
    const int rc = set_attributes(st, *rel, attr, to_set, caller_of(req));
    // Mode and owner change without the core, and a step that failed may follow some that did not.
    st.nodes.drop(ino);
    if (rc != 0) return (void)fuse_reply_err(req, rc);
    reply_attr(req, st.core->stat(*rel, false));
}

}  // namespace quilta::cf::fuse_detail
