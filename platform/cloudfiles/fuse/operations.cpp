// What every handler replies with, the file system's own requests and the table of handlers.
#include "platform/cloudfiles/fuse/fuse_internal.hpp"

#include <sys/statvfs.h>

namespace quilta::cf::fuse_detail {

// The inode number shown is the backing file's, stable for as long as the item lives, whatever
// node the kernel knows it by.
void fill_stat(const Entry& e, struct stat* st) {
    *st = e.disk;
    // The kernel checks permissions against this mode (default_permissions); the backing item's
    // own stays open to the layer.
    st->st_mode = (e.disk.st_mode & S_IFMT) | e.mode;
    st->st_ctim = e.ctime;
    if (!e.is_directory) {
        st->st_size = e.size;
        st->st_blocks = (e.size + 511) / 512;
        // Every read is a round trip through this process: readers that size their buffers by
        // the preferred block size (cat, cp, most copy loops) then ask for 1 MiB at a time.
        st->st_blksize = kPreferredIoSize;
    }
}

Attr attr_of(const Entry& e) {
    Attr a;
    fill_stat(e, &a.st);
    a.attributes = e.attributes;
    a.settled = e.is_directory && (!e.placeholder || e.placeholder->state.populated);
    return a;
}

fuse_entry_param entry_param(const Attr& a, fuse_ino_t ino) {
    fuse_entry_param p{};
    p.ino = ino;
    p.attr = a.st;
    p.attr_timeout = kCacheSeconds;
    p.entry_timeout = kCacheSeconds;
    return p;
}

FrontResult<Entry> lookup_interruptibly(fuse_req_t req, State& st, const std::string& rel) {
    auto c = st.core;
    if (rel.empty()) return c->stat(rel);
    auto parent = parent_rel(rel);
    if (!c->listing_would_wait(parent)) return c->lookup(rel, caller_of(req));
    return interruptibly<Entry>(req, [c, rel, who = caller_of(req)] { return c->lookup(rel, who); },
                                [c, parent] { (void)c->cancel_listing(parent, cancel_flags::kIoAborted); });
}

std::optional<std::string> path_or_reply(fuse_req_t req, State& st, fuse_ino_t ino) {
    auto rel = st.nodes.path_of(ino);
    if (!rel) fuse_reply_err(req, ENOENT);
    return rel;
}

void reply_entry_of(fuse_req_t req, State& st, const std::string& rel) {
    const auto since = st.nodes.changes();
    auto e = st.core->stat(rel, false);
    if (!e) return (void)fuse_reply_err(req, errno_of(e));
    const auto attr = attr_of(*e);
    auto p = entry_param(attr, st.nodes.remember(rel, attr, since));
    fuse_reply_entry(req, &p);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
    auto& st = state_of(req);
    struct statvfs s {};
    if (::statvfs(st.core->store().backing_dir().c_str(), &s) != 0) return (void)fuse_reply_err(req, errno);
    fuse_reply_statfs(req, &s);
}

void op_init(void*, fuse_conn_info* conn) {
    t_serving = true;
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_READDIRPLUS);
    // Without the automatic mode the kernel asks for attributes with every listing, and a
    // listing is usually followed by stat of its entries.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // Writes go through the core one by one (a write may hydrate first and clears in-sync).
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    conn->max_read = kMaxRead;
}

fuse_lowlevel_ops make_operations() {
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.releasedir = op_releasedir;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.unlink = op_remove;
    ops.rmdir = op_remove;
    ops.rename = op_rename;
    ops.mkdir = op_mkdir;
    ops.link = op_link;
    ops.symlink = op_symlink;
    ops.mknod = op_mknod;
    ops.statfs = op_statfs;
    return ops;
}

}  // namespace quilta::cf::fuse_detail
