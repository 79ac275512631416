#define FUSE_USE_VERSION 314
#include "platform/cloudfiles/fuse/fuse_front.hpp"

#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/cloudfiles/core.hpp"

namespace quilta::cf {

namespace {

const log::Logger logger("quilta_desktop_lib::cloudfiles::fuse");

std::string parent_rel(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string name_of(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}
std::string join_rel(const std::string& dir, const char* name) { return dir.empty() ? name : dir + "/" + name; }

// What the kernel is shown of an item, kept with its node so that lookups, getattr and listings
// of items seen before read nothing from disk. About 160 bytes a node.
struct Attr {
    struct stat st {};             // as the kernel sees it
    std::uint32_t attributes = 0;  // hidden items stay out of listings
    bool settled = false;          // a folder whose children are all on disk: nothing below it waits
};

// One item of a folder's listing.
struct Listed {
    std::string name;
    Attr attr;
    std::uint64_t disk_ino = 0;  // the backing item's inode, as the folder names it
    fuse_ino_t ino = 0;          // its node when it has one
    bool known = false;          // `attr` is what the node holds
};

// The kernel's names for the items it holds. Each node is an item path relative to the root
// ("" is the root, always node 1), counted as the kernel counts its lookups, and dropped when the
// kernel forgets it. An item removed or replaced through the mount is detached: its node lives
// on for open files but no longer stands for its old path.
// Each node may hold the item's attributes (see Attr). They are dropped whenever the core reports
// a change of the item or of a child of it (a folder's times and link count follow its
// children), and by the front's own changes the core does not report; a fill that began before
// a drop is not kept, as what it read may be older than the change.
class NodeTable {
public:
    NodeTable() { nodes_[FUSE_ROOT_ID] = Node{"", 1, true}; by_path_[""] = FUSE_ROOT_ID; }

    std::optional<std::string> path_of(fuse_ino_t ino) const {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(ino);
        if (it == nodes_.end() || !it->second.attached) return std::nullopt;
        return it->second.rel;
    }
    std::optional<fuse_ino_t> find(const std::string& rel) const {
        std::lock_guard lock(mu_);
        auto it = by_path_.find(rel);
        if (it == by_path_.end()) return std::nullopt;
        return it->second;
    }
    // The node and attributes of `rel` when they answer a lookup alone: the item's are known and
    // its folder's children are on disk (else the lookup may have to ask the provider). With
    // `count`, the lookup is counted as `remember` counts it.
    std::optional<std::pair<fuse_ino_t, Attr>> cached(const std::string& rel, bool count) {
        std::lock_guard lock(mu_);
        auto it = by_path_.find(rel);
        if (it == by_path_.end()) return std::nullopt;
        auto& node = nodes_[it->second];
        if (!node.attr || !(rel.empty() || settled_locked(parent_rel(rel)))) return std::nullopt;
        if (count) ++node.nlookup;
        return std::pair{it->second, *node.attr};
    }
    // For a listing of the settled folder `dir`: the node and attributes of each item that has
    // them, when the node still stands for the same backing item.
    void find_listed(const std::string& dir, std::vector<Listed>& items) const {
        std::lock_guard lock(mu_);
        std::string key;
        for (auto& l : items) {
            key.assign(dir).append(dir.empty() ? "" : "/").append(l.name);
            auto it = by_path_.find(key);
            if (it == by_path_.end()) continue;
            const auto& attr = nodes_.at(it->second).attr;
            if (!attr || attr->st.st_ino != l.disk_ino) continue;
            l.ino = it->second;
            l.attr = *attr;
            l.known = true;
        }
    }
    // `remember` for items of a listing of `dir` about to be sent: each gets its node, one more
    // lookup counted, and keeps its attributes unless something changed since `since`.
    void remember_listed(const std::string& dir, std::span<Listed> items, std::uint64_t since) {
        std::lock_guard lock(mu_);
        std::string key;
        for (auto& l : items) {
            if (l.ino != 0) {
                auto it = nodes_.find(l.ino);
                if (it != nodes_.end() && it->second.attached && names(it->second.rel, dir, l.name)) {
                    ++it->second.nlookup;
                    if (!l.known) keep_locked(it->second, l.attr, since);
                    continue;
                }
            }
            key.assign(dir).append(dir.empty() ? "" : "/").append(l.name);
            l.ino = remember_locked(key);
            keep_locked(nodes_[l.ino], l.attr, since);
        }
    }
    // The attributes of `rel` however its folder stands.
    std::optional<Attr> attr_at(const std::string& rel) const {
        std::lock_guard lock(mu_);
        auto it = by_path_.find(rel);
        if (it == by_path_.end()) return std::nullopt;
        return nodes_.at(it->second).attr;
    }
    // Drops counted so far; a fill passes what this said before it read the item.
    std::uint64_t changes() const {
        std::lock_guard lock(mu_);
        return changes_;
    }
    // The node of `rel`, made if need be, with one more lookup counted; it keeps the item's
    // attributes unless something changed since `since`.
    fuse_ino_t remember(const std::string& rel, const Attr& attr, std::uint64_t since) {
        std::lock_guard lock(mu_);
        auto ino = remember_locked(rel);
        keep_locked(nodes_[ino], attr, since);
        return ino;
    }
    void keep(fuse_ino_t ino, const Attr& attr, std::uint64_t since) {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(ino);
        if (it != nodes_.end() && it->second.attached) keep_locked(it->second, attr, since);
    }
    // `rel` changed: its attributes and its folder's are read again.
    void drop(const std::string& rel) {
        std::lock_guard lock(mu_);
        ++changes_;
        drop_locked(rel);
        if (!rel.empty()) drop_locked(parent_rel(rel));
    }
    void drop(fuse_ino_t ino) {
        std::lock_guard lock(mu_);
        ++changes_;
        if (auto it = nodes_.find(ino); it != nodes_.end()) it->second.attr.reset();
    }
    void forget(fuse_ino_t ino, std::uint64_t n) {
        if (ino == FUSE_ROOT_ID) return;
        std::lock_guard lock(mu_);
        auto it = nodes_.find(ino);
        if (it == nodes_.end()) return;
        if (it->second.nlookup > n) {
            it->second.nlookup -= n;
            return;
        }
        if (it->second.attached) by_path_.erase(it->second.rel);
        if (it->second.fd >= 0) ::close(it->second.fd);
        nodes_.erase(it);
    }
    // While a file of `ino` is open the table keeps a descriptor of its backing file, so the item
    // can still be looked at once its name is gone.
    void opened(fuse_ino_t ino, int fd) {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(ino);
        if (it == nodes_.end()) return;
        if (it->second.opens++ == 0) it->second.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    void released(fuse_ino_t ino) {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(ino);
        if (it == nodes_.end() || it->second.opens == 0) return;
        if (--it->second.opens == 0 && it->second.fd >= 0) {
            ::close(it->second.fd);
            it->second.fd = -1;
        }
    }
    // The item of an open node by its descriptor; none when no file of it is open.
    std::optional<FrontResult<Entry>> stat_open(fuse_ino_t ino, SyncRootCore& core) const {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(ino);
        if (it == nodes_.end() || it->second.fd < 0) return std::nullopt;
        return core.stat_open(it->second.fd);
    }
    void detach(const std::string& rel) {
        std::lock_guard lock(mu_);
        detach_locked(rel);
    }
    // `rel` went behind the mount: nodes the kernel still holds below it (open files, a working
    // folder) no longer stand for what their paths name, so their attributes go too.
    void gone(const std::string& rel) {
        std::lock_guard lock(mu_);
        ++changes_;
        auto it = by_path_.find(rel);
        const bool folder = it != by_path_.end() && nodes_[it->second].folder;
        detach_locked(rel);
        if (!folder) return;  // nothing can be below it: spares a walk over every node
        const std::string prefix = rel + "/";
        for (auto& [path, ino] : by_path_)
            if (path.compare(0, prefix.size(), prefix) == 0) nodes_[ino].attr.reset();
    }
    // `from` and everything below it now live at `to`; what was at `to` is detached.
    void moved(const std::string& from, const std::string& to) {
        std::lock_guard lock(mu_);
        detach_locked(to);
        std::vector<std::pair<std::string, fuse_ino_t>> below;
        const std::string prefix = from + "/";
        for (auto& [rel, ino] : by_path_)
            if (rel == from || rel.compare(0, prefix.size(), prefix) == 0) below.emplace_back(rel, ino);
        for (auto& [rel, ino] : below) {
            by_path_.erase(rel);
            auto now = to + rel.substr(from.size());
            nodes_[ino].rel = now;
            by_path_[now] = ino;
        }
    }
    // Names of the children of `dir` the kernel holds, with their nodes.
    std::vector<std::pair<std::string, fuse_ino_t>> children(const std::string& dir) const {
        std::lock_guard lock(mu_);
        std::vector<std::pair<std::string, fuse_ino_t>> out;
        const std::string prefix = dir.empty() ? "" : dir + "/";
        for (auto& [rel, ino] : by_path_) {
            if (rel.empty() || rel.compare(0, prefix.size(), prefix) != 0) continue;
            if (rel.find('/', prefix.size()) == std::string::npos) out.emplace_back(rel.substr(prefix.size()), ino);
        }
        return out;
    }

private:
    struct Node {
        std::string rel;
        std::uint64_t nlookup = 0;
        bool attached = true;
        int opens = 0;  // files of this node open now
        int fd = -1;    // a descriptor of the backing file while any is
        std::optional<Attr> attr;
        bool folder = false;  // the kernel may hold nodes below it
    };
    // Every node the kernel is handed comes with its attributes, so `folder` is always known.
    void keep_locked(Node& node, const Attr& attr, std::uint64_t since) {
        node.folder = S_ISDIR(attr.st.st_mode);
        if (since == changes_) node.attr = attr;
    }
    // Whether `rel` is `dir`/`name`.
    static bool names(const std::string& rel, const std::string& dir, const std::string& name) {
        if (dir.empty()) return rel == name;
        return rel.size() == dir.size() + 1 + name.size() && rel.compare(0, dir.size(), dir) == 0 &&
               rel[dir.size()] == '/' && rel.compare(dir.size() + 1, std::string::npos, name) == 0;
    }
    fuse_ino_t remember_locked(const std::string& rel) {
        auto [it, fresh] = by_path_.try_emplace(rel, 0);
        if (fresh) {
            it->second = next_++;
            nodes_[it->second] = Node{rel, 0, true};
        }
        ++nodes_[it->second].nlookup;
        return it->second;
    }
    bool settled_locked(const std::string& rel) const {
        auto it = by_path_.find(rel);
        if (it == by_path_.end()) return false;
        const auto& attr = nodes_.at(it->second).attr;
        return attr && attr->settled;
    }
    void drop_locked(const std::string& rel) {
        if (auto it = by_path_.find(rel); it != by_path_.end()) nodes_[it->second].attr.reset();
    }
    void detach_locked(const std::string& rel) {
        auto it = by_path_.find(rel);
        if (it == by_path_.end() || it->second == FUSE_ROOT_ID) return;
        auto& node = nodes_[it->second];
        node.attached = false;
        node.attr.reset();
        by_path_.erase(it);
    }

    mutable std::mutex mu_;
    std::unordered_map<fuse_ino_t, Node> nodes_;
    std::unordered_map<std::string, fuse_ino_t> by_path_;
    fuse_ino_t next_ = FUSE_ROOT_ID + 1;
    std::uint64_t changes_ = 0;
};

}  // namespace

struct FuseFront::State {
    std::shared_ptr<Layer> layer;
    std::shared_ptr<SyncRootCore> core;
    std::filesystem::path root;
    std::uint64_t feed = 0;  // the core's change feed for on_change, 0: none
    struct fuse_session* se = nullptr;
    bool mounted = false;
    NodeTable nodes;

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
};

namespace {

using State = FuseFront::State;

// Set on the loop's threads: a change made while serving a request is one the kernel made
// itself, and notifying the kernel from there can deadlock against the request.
thread_local bool t_serving = false;

State& state_of(fuse_req_t req) {
    t_serving = true;
    return *static_cast<State*>(fuse_req_userdata(req));
}
// FUSE reports the calling thread; callbacks name its process.
Caller caller_of(fuse_req_t req) { return Caller::for_thread(static_cast<std::uint32_t>(fuse_req_ctx(req)->pid)); }

using watch::EventKind;
using watch::ModifyKind;

template <class R>
int errno_of(const R& r) {
    return r ? 0 : (r.error().errnum ? r.error().errnum : EIO);
}

// How long the kernel may keep names and attributes without asking. Whatever the layer changes
// behind the mount is invalidated at once (see invalidate) and what goes through the mount the
// kernel sees itself, so this bounds only what nobody reports (an access time moved on by reads).
constexpr double kCacheSeconds = 60.0;
constexpr blksize_t kPreferredIoSize = 1 << 20;
// Reads are spliced from the backing file through a pipe of at most 1 MiB, which holds a reply
// of 512 KiB with its header; a larger request would be copied through a fresh buffer instead.
constexpr unsigned kMaxRead = 512 << 10;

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

bool hidden_from_listing(const Attr& a) {
    constexpr std::uint32_t both = attributes::kHidden | attributes::kSystem;
    return (a.attributes & both) == both;
}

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
        logger.warn("Failed to start a thread for a waiting request", {{"error", e.what()}});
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
FrontResult<Entry> lookup_interruptibly(fuse_req_t req, State& st, const std::string& rel) {
    auto c = st.core;
    if (rel.empty()) return c->stat(rel);
    auto parent = parent_rel(rel);
    if (!c->listing_would_wait(parent)) return c->lookup(rel, caller_of(req));
    return interruptibly<Entry>(req, [c, rel, who = caller_of(req)] { return c->lookup(rel, who); },
                                [c, parent] { (void)c->cancel_listing(parent, cancel_flags::kIoAborted); });
}

FrontResult<std::vector<Entry>> list_interruptibly(fuse_req_t req, State& st, const std::string& rel) {
    auto c = st.core;
    if (!c->listing_would_wait(rel)) return c->list(rel, caller_of(req), false);
    return interruptibly<std::vector<Entry>>(req, [c, rel, who = caller_of(req)] { return c->list(rel, who, false); },
                                             [c, rel] { (void)c->cancel_listing(rel, cancel_flags::kIoAborted); });
}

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

// ---- the kernel's caches ---------------------------------------------------------------------

void inval_inode(State& st, fuse_ino_t ino, bool with_content) {
    std::shared_lock lock(st.session_mu);
    // -ENOENT: the kernel holds nothing for that node.
    if (st.session_live) (void)fuse_lowlevel_notify_inval_inode(st.se, ino, with_content ? 0 : -1, 0);
}

// Names are invalidated on a thread of their own: the kernel takes the folder's lock for it,
// which a request waiting on the thread that changed the item may hold.
void queue_stale_name(State& st, fuse_ino_t folder, std::string name) {
    std::lock_guard lock(st.mu);
    st.stale_names.emplace_back(folder, std::move(name));
    st.cv.notify_all();
}

void run_notifier(std::shared_ptr<State> st) {
    std::unique_lock lock(st->mu);
    for (;;) {
        st->cv.wait(lock, [&] { return st->notifier_stop || !st->stale_names.empty(); });
        if (st->notifier_stop) return;
        auto [folder, name] = std::move(st->stale_names.front());
        st->stale_names.pop_front();
        lock.unlock();
        {
            std::shared_lock session(st->session_mu);
            if (st->session_live) (void)fuse_lowlevel_notify_inval_entry(st->se, folder, name.c_str(), name.size());
        }
        lock.lock();
    }
}

// Something changed `rels` behind the mount: drops the kernel's cached attributes and pages of
// them and the attributes of their folders, each folder once. Changes made while serving a
// request are the kernel's own.
void invalidate(const std::weak_ptr<State>& weak, std::span<const std::string> rels) {
    auto st = weak.lock();
    if (!st) return;
    for (const auto& rel : rels) st->nodes.drop(rel);
    if (t_serving) return;
    std::vector<fuse_ino_t> folders;
    for (const auto& rel : rels) {
        auto ino = st->nodes.find(rel);
        if (ino) inval_inode(*st, *ino, true);
        if (rel.empty()) continue;
        auto folder = st->nodes.find(parent_rel(rel));
        if (folder && std::find(folders.begin(), folders.end(), *folder) == folders.end()) folders.push_back(*folder);
        if (!ino) continue;
        struct stat bst {};
        if (lstat_at(st->core->store().at(rel), &bst) != 0) {
            // Gone (removed or moved away): the name must not keep standing for it.
            if (folder) queue_stale_name(*st, *folder, name_of(rel));
            st->nodes.gone(rel);
            continue;
        }
        if (!S_ISDIR(bst.st_mode) || !st->core->listing_would_wait(rel)) continue;
        // A folder that now asks the provider for its children: names the kernel holds below it are
        // looked up again, and their attributes refreshed at once, so a lookup raises the fetch.
        for (auto& [name, child] : st->nodes.children(rel)) {
            inval_inode(*st, child, false);
            queue_stale_name(*st, *ino, name);
        }
    }
    for (auto folder : folders) inval_inode(*st, folder, true);
}

// ---- operations ------------------------------------------------------------------------------

// The path of `ino`, or an ENOENT reply.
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

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& st = state_of(req);
    auto dir = path_or_reply(req, st, parent);
    if (!dir) return;
    auto rel = join_rel(*dir, name);
    if (auto hit = st.nodes.cached(rel, true)) {
        auto p = entry_param(hit->second, hit->first);
        return (void)fuse_reply_entry(req, &p);
    }
    const auto since = st.nodes.changes();
    auto e = lookup_interruptibly(req, st, rel);
    if (!e) return (void)fuse_reply_err(req, errno_of(e));
    const auto attr = attr_of(*e);
    auto p = entry_param(attr, st.nodes.remember(rel, attr, since));
    fuse_reply_entry(req, &p);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    state_of(req).nodes.forget(ino, nlookup);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto& st = state_of(req);
    for (size_t i = 0; i < count; ++i) st.nodes.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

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

// What an open file keeps: a descriptor of its backing file, writable when the open was. Reads
// are spliced from it, and it serves the file on once its name is gone, as a disk would.
struct OpenFile {
    int fd = -1;
    bool writable = false;
};
// The open file lives in the handle itself ((fd + 1) << 1 | writable; 0 is none): a file still open
// when the session ends gets no release, and nothing allocated is then left behind.
std::uint64_t open_file_handle(int fd, bool writable) {
    return (static_cast<std::uint64_t>(fd) + 1) << 1 | (writable ? 1u : 0u);
}
std::optional<OpenFile> open_file_of(const fuse_file_info* fi) {
    if (!fi || fi->fh == 0) return std::nullopt;
    return OpenFile{static_cast<int>((fi->fh >> 1) - 1), (fi->fh & 1) != 0};
}
int reader_of(const fuse_file_info* fi) {
    auto of = open_file_of(fi);
    return of ? of->fd : -1;
}

// Waits until an open file whose name is gone has all its content here; only a fetch already
// filling it can bring it.
int content_of_unnamed(fuse_req_t req, State& st, int fd) {
    return errno_of(st.core->prepare_read_open(fd, 0, 0, true, caller_of(req)));
}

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
        if (::fchownat(at.dir, at.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        metadata_changed();
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (int rc = errno_of(st.core->truncate(rel, attr->st_size, who)); rc != 0) return rc;
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW))
        return set_times(st, rel, attr, to_set, who);
    return 0;
}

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

// A listing is taken when the folder is read from its start and served from there in pieces.
struct DirHandle {
    std::mutex mu;
    std::vector<Listed> entries;  // what the listing shows, hidden entries left out
    ino_t self = 0, parent = 0;   // the inode numbers "." and ".." show
    std::uint64_t since = 0;      // the nodes' changes when it was taken
    bool listed = false;
};
DirHandle* dir_of(const fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& st = state_of(req);
    if (!path_or_reply(req, st, ino)) return;
    fi->fh = reinterpret_cast<std::uint64_t>(new DirHandle());
    fuse_reply_open(req, fi);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    t_serving = true;
    delete dir_of(fi);
    fuse_reply_err(req, 0);
}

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

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    read_dir(req, ino, size, off, fi, false);
}
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    read_dir(req, ino, size, off, fi, true);
}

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

// The kernel takes the range from the backing file itself (spliced, not copied through this
// process).
void reply_from(fuse_req_t req, int fd, size_t size, off_t off) {
    fuse_bufvec bv = FUSE_BUFVEC_INIT(size);
    bv.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    bv.buf[0].fd = fd;
    bv.buf[0].pos = off;
    fuse_reply_data(req, &bv, FUSE_BUF_SPLICE_MOVE);
}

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

// Items of the sync root are files and folders the service can hold: no links, no devices, no
// pipes. Each refusal says so in the log, as the program itself gets only EPERM.
void refuse_kind(fuse_req_t req, const char* what, fuse_ino_t parent, const char* name) {
    auto& st = state_of(req);
    auto dir = st.nodes.path_of(parent);
    logger.warn(fmt::format("{} cannot be made in the sync root: it holds only files and folders", what),
                {{"path", st.core->full_path(join_rel(dir.value_or(""), name))}});
    fuse_reply_err(req, EPERM);
}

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
    if (auto r = st.core->create_file(rel, {}, caller_of(req), mode & 07777); !r)
        return (void)fuse_reply_err(req, errno_of(r));
    reply_entry_of(req, st, rel);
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

// Runs fusermount3 with fixed arguments (no shell), for a dead mount we may not detach directly.
// fusermount3 is started without a fork: a forked child of this threaded process that touches the
// allocator before its exec (the library's own start sets the environment there) can find a lock
// another thread held at that instant, and then waits for it forever. `comm` becomes the helper's
// fd 3, its channel back to us.
pid_t spawn_fusermount(std::vector<std::string> args, int comm) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("_FUSE_COMMFD=")) env.emplace_back(*e);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (comm >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, comm, 3);
        env.emplace_back("_FUSE_COMMFD=3");
    }
    std::string program = "fusermount3";
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool run_fusermount_detach(const std::filesystem::path& root) {
    pid_t pid = spawn_fusermount({"-u", "-z", "--", root.string()}, -1);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The device descriptor fusermount3 passes back once it has mounted; -1 when it did not.
int receive_device(int sock) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// Mounts through fusermount3 with auto_unmount: the helper stays, holding its end of `sock`, and
// takes the mount down when this process ends however it ends. Our end is kept open for the
// process's life, as the library's own mount keeps it.
int mount_device(const std::filesystem::path& root, const std::string& options) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    const pid_t helper = spawn_fusermount({"-o", options, "--", root.string()}, pair[1]);
    ::close(pair[1]);
    const int device = helper > 0 ? receive_device(pair[0]) : -1;
    if (device < 0) {
        ::close(pair[0]);
        if (helper > 0)
            while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    return device;
}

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

// Moves what sits in the bare mount point into the backing folder. An entry whose name the
// backing folder holds already goes in under the name `aside_name` gives it; without one, or
// when that name is taken too, nothing is overwritten and the mount is refused.
VoidResult adopt_mount_point_entries(const std::filesystem::path& root, const std::filesystem::path& backing_dir,
                                     const std::function<std::string(const std::string&)>& aside_name) {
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
        const bool taken = ::lstat(to.c_str(), &st) == 0;
        if (taken && aside_name) to = backing_dir / aside_name(n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                return fail("cannot move " + from.string() + " into the sync root: " + to.string() + " exists");
            return fail("cannot move " + from.string() + " into the sync root: " + std::strerror(errno));
        }
        if (taken)
            logger.warn("An entry of the unmounted sync root folder had the name of one in the sync root; it was "
                        "moved aside",
                        {{"path", from.string()}, {"name", to.filename().string()}});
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
