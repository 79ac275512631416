// Requests on names: lookups, forgets, removal, renames and what may be made in a folder.
#include "platform/cloudfiles/fuse/fuse_internal.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace quilta::cf::fuse_detail {

namespace {
// Serves the kernel's requests that name an entry inside a folder. Each handler turns the parent's
// node and the name into a path relative to the root, lets the core do the work on behalf of the
// calling process, and brings the node table in line before it replies. The table changes only
// after the core has succeeded, so a refused removal or rename leaves the nodes as they were.
// Every path through a handler answers its request exactly once; where `path_or_reply` yields
// nothing, the ENOENT is already out and the handler just returns.
constexpr const log::Logger& logger = fuse_logger;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& st = state_of(req);
    auto dir = path_or_reply(req, st, parent);
    if (!dir) return;
    auto rel = join_rel(*dir, name);
    if (auto hit = st.nodes.cached(rel, true)) {
        auto p = entry_param(hit->second, hit->first);
        return (void)fuse_reply_entry(req, &p);
    }
    // Read before the core is asked: `remember` gets the count from before the answer was formed,
    // so a change made while the provider was being waited for counts as newer than these
    // attributes.
    const auto since = st.nodes.changes();
    auto e = lookup_interruptibly(req, st, rel);
    if (!e) return (void)fuse_reply_err(req, errno_of(e));
    const auto attr = attr_of(*e);
    auto p = entry_param(attr, st.nodes.remember(rel, attr, since));
    fuse_reply_entry(req, &p);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    state_of(req).nodes.forget(ino, nlookup);
    // A forget has no answer in the protocol; this call only releases the request.
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto& st = state_of(req);
    for (size_t i = 0; i < count; ++i) st.nodes.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void op_remove(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& st = state_of(req);
    auto dir = path_or_reply(req, st, parent);
    if (!dir) return;
    auto rel = join_rel(*dir, name);
    int rc = errno_of(st.core->remove(rel, caller_of(req)));
    if (rc == 0) st.nodes.detach(rel);
    fuse_reply_err(req, rc);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
    auto& st = state_of(req);
    // Refused before any path is resolved, since the core's rename moves one item and cannot swap
    // two.
    if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
    auto dir = path_or_reply(req, st, parent);
    if (!dir) return;
    auto to_dir = path_or_reply(req, st, newparent);
    if (!to_dir) return;
    auto from = join_rel(*dir, name), to = join_rel(*to_dir, newname);
    if (flags & RENAME_NOREPLACE) {
        struct stat s {};
        if (lstat_at(st.core->store().at(to), &s) == 0) return (void)fuse_reply_err(req, EEXIST);
    }
    int rc = errno_of(st.core->rename(from, to, caller_of(req)));
    // A rename onto the same path moves no node, so the table is left alone.
    if (rc == 0 && from != to) st.nodes.moved(from, to);
    fuse_reply_err(req, rc);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    auto& st = state_of(req);
    auto dir = path_or_reply(req, st, parent);
    if (!dir) return;
    auto rel = join_rel(*dir, name);
    if (auto r = st.core->make_directory(rel, caller_of(req), mode & 07777); !r)
        return (void)fuse_reply_err(req, errno_of(r));
    reply_entry_of(req, st, rel);
}

namespace {

// Items of the sync root are files and folders the service can hold: no links, no devices, no
// pipes. Each refusal says so in the log, as the program itself gets only EPERM.
void refuse_kind(fuse_req_t req, const char* what, fuse_ino_t parent, const char* name) {
    auto& st = state_of(req);
    // Asks the table directly, because `path_or_reply` would answer ENOENT itself and the EPERM
    // below would then be a second reply. An unknown parent only shortens the logged path.
    auto dir = st.nodes.path_of(parent);
    logger.warn(fmt::format("{} cannot be made in the sync root: it holds only files and folders", what),
                {{"path", st.core->full_path(join_rel(dir.value_or(""), name))}});
    fuse_reply_err(req, EPERM);
}

}  // namespace

void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t parent, const char* name) {
    refuse_kind(req, "A hard link", parent, name);
}

void op_symlink(fuse_req_t req, const char*, fuse_ino_t parent, const char* name) {
    refuse_kind(req, "A symbolic link", parent, name);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) return refuse_kind(req, "A device, pipe or socket", parent, name);
    auto& st = state_of(req);
    auto dir = path_or_reply(req, st, parent);
    if (!dir) return;
    auto rel = join_rel(*dir, name);
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. The file
    // starts out empty.
    if (auto r = st.core->create_file(rel, {}, caller_of(req), mode & 07777); !r)
        return (void)fuse_reply_err(req, errno_of(r));
    reply_entry_of(req, st, rel);
}

}  // namespace quilta::cf::fuse_detail
