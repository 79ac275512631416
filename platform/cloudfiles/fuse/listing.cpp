// Folder listings: a folder's entries taken once from its start and served in pieces.
#include "platform/cloudfiles/fuse/fuse_internal.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace quilta::cf::fuse_detail {

namespace {

bool hidden_from_listing(const Attr& a) {
    constexpr std::uint32_t both = attributes::kHidden | attributes::kSystem;
    return (a.attributes & both) == both;
}

FrontResult<std::vector<Entry>> list_interruptibly(fuse_req_t req, State& st, const std::string& rel) {
    auto c = st.core;
    if (!c->listing_would_wait(rel)) return c->list(rel, caller_of(req), false);
    return interruptibly<std::vector<Entry>>(req, [c, rel, who = caller_of(req)] { return c->list(rel, who, false); },
                                             [c, rel] { (void)c->cancel_listing(rel, cancel_flags::kIoAborted); });
}

// A listing is taken when the folder is read from its start and served from there in pieces.
struct DirHandle {
    std::mutex mu;
    std::vector<Listed> entries;  // what the listing shows, hidden entries left out
    ino_t self = 0, parent = 0;   // the inode numbers "." and ".." show
    std::uint64_t since = 0;      // the nodes' changes when it was taken
    bool listed = false;
};
DirHandle* dir_of(const fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

}  // namespace

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& st = state_of(req);
    if (!path_or_reply(req, st, ino)) return;
    auto dh = std::make_shared<DirHandle>();
    fi->fh = reinterpret_cast<std::uint64_t>(dh.get());
    {
        std::lock_guard lock(st.dirs_mu);
        st.open_dirs.emplace(fi->fh, std::move(dh));
    }
    fuse_reply_open(req, fi);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto& st = state_of(req);
    {
        std::lock_guard lock(st.dirs_mu);
        st.open_dirs.erase(fi->fh);
    }
    fuse_reply_err(req, 0);
}

namespace {

// The children of a folder whose children are all on disk: the backing folder's names, each with
// what its node holds when that is still the same item, else read through the core.
int list_settled(State& st, const std::string& rel, std::vector<Listed>& out) {
    DIR* d = opendir_at(st.core->store().at(rel));
    if (!d) return errno;
    std::vector<Listed> all;
    for (;;) {
        errno = 0;
        dirent* de = ::readdir(d);
        if (!de) break;
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        Listed l;
        l.name = de->d_name;
        l.disk_ino = de->d_ino;
        all.push_back(std::move(l));
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return err;
    st.nodes.find_listed(rel, all);
    out.reserve(all.size());
    for (auto& l : all) {
        if (!l.known) {
            auto e = st.core->stat(join_rel(rel, l.name.c_str()), false);
            if (!e) continue;  // gone since the folder was read
            l.attr = attr_of(*e);
        }
        out.push_back(std::move(l));
    }
    return 0;
}

// Takes the listing of the folder `rel` (node `ino`) into `dh`.
int take_listing(fuse_req_t req, State& st, fuse_ino_t ino, const std::string& rel, DirHandle& dh) {
    dh.since = st.nodes.changes();
    dh.entries.clear();
    dh.listed = false;
    auto own = st.nodes.attr_at(rel);
    if (!own) {
        if (auto e = st.core->stat(rel, false); e) {
            own = attr_of(*e);
            st.nodes.keep(ino, *own, dh.since);
        }
    }
    // The root's ".." is outside the mount; like the root of a disk it names the root itself.
    dh.self = own ? own->st.st_ino : 0;
    dh.parent = dh.self;
    if (!rel.empty()) {
        const auto up = parent_rel(rel);
        if (auto a = st.nodes.attr_at(up)) dh.parent = a->st.st_ino;
        else if (auto e = st.core->stat(up, false)) dh.parent = e->disk.st_ino;
    }
    auto& all = dh.entries;
    if (own && own->settled) {
        if (int rc = list_settled(st, rel, all); rc != 0) return rc;
    } else {
        auto list = list_interruptibly(req, st, rel);
        if (!list) return errno_of(list);
        all.reserve(list->size());
        for (auto& e : *list) all.push_back(Listed{std::move(e.name), attr_of(e)});
    }
    std::erase_if(all, [](const Listed& l) { return hidden_from_listing(l.attr); });
    std::sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    dh.listed = true;
    return 0;
}

// Fills `buf` with the listing from `off` on; an errno when the listing failed. The reply is
// sent after the handle is let go: once it is out, the folder may be closed and the handle freed.
int fill_dir(fuse_req_t req, State& st, fuse_ino_t ino, const std::string& rel, DirHandle& dh, off_t off, bool plus,
             std::string& buf) {
    std::lock_guard lock(dh.mu);
    if (off == 0 || !dh.listed) {
        if (int rc = take_listing(req, st, ino, rel, dh); rc != 0) return rc;
    }
    const size_t size = buf.size();
    size_t used = 0;
    // Entry i of the listing: 0 ".", 1 "..", then the items; the offset of each is i + 1.
    const auto total = static_cast<off_t>(dh.entries.size()) + 2;
    auto name_of_entry = [&](off_t i) {
        return i == 0 ? "." : i == 1 ? ".." : dh.entries[static_cast<size_t>(i - 2)].name.c_str();
    };
    // Readers drop entries of inode 0, so "." and ".." carry their folders' numbers.
    auto ino_of_entry = [&](off_t i) {
        return i == 0 ? dh.self : i == 1 ? dh.parent : dh.entries[static_cast<size_t>(i - 2)].attr.st.st_ino;
    };
    if (!plus) {
        for (off_t i = off; i < total; ++i) {
            struct stat s {};
            s.st_ino = ino_of_entry(i);
            s.st_mode = i < 2 ? S_IFDIR : (dh.entries[static_cast<size_t>(i - 2)].attr.st.st_mode & S_IFMT);
            const size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name_of_entry(i), &s, i + 1);
            if (used + need > size) break;
            used += need;
        }
        buf.resize(used);
        return 0;
    }
    // Handing the attributes along lets the kernel answer stat of each entry itself. What fits
    // is measured first, so the nodes of the entries sent are counted at once.
    fuse_entry_param probe{};
    off_t end = off;
    for (size_t fits = 0; end < total; ++end) {
        const size_t need = fuse_add_direntry_plus(req, nullptr, 0, name_of_entry(end), &probe, end + 1);
        if (fits + need > size) break;
        fits += need;
    }
    const auto first = static_cast<size_t>(std::max<off_t>(off, 2) - 2);
    if (end > 2 && static_cast<size_t>(end - 2) > first)
        st.nodes.remember_listed(rel, std::span(dh.entries).subspan(first, static_cast<size_t>(end - 2) - first), dh.since);
    for (off_t i = off; i < end; ++i) {
        fuse_entry_param p{};
        if (i < 2) {
            // No node: the kernel links neither of them, it only shows the number.
            p.attr.st_mode = S_IFDIR;
            p.attr.st_ino = ino_of_entry(i);
        } else {
            const auto& e = dh.entries[static_cast<size_t>(i - 2)];
            p = entry_param(e.attr, e.ino);
        }
        used += fuse_add_direntry_plus(req, buf.data() + used, size - used, name_of_entry(i), &p, i + 1);
    }
    buf.resize(used);
    return 0;
}

void read_dir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
    auto& st = state_of(req);
    auto rel = path_or_reply(req, st, ino);
    if (!rel) return;
    // Kept by each loop thread: a fresh buffer for every reply costs page faults.
    thread_local std::string buf;
    buf.resize(size);
    if (int rc = fill_dir(req, st, ino, *rel, *dir_of(fi), off, plus, buf); rc != 0) return (void)fuse_reply_err(req, rc);
    fuse_reply_buf(req, buf.data(), buf.size());
}

}  // namespace

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    read_dir(req, ino, size, off, fi, false);
}
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    read_dir(req, ino, size, off, fi, true);
}

}  // namespace quilta::cf::fuse_detail
