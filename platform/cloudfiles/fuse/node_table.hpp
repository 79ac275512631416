// The kernel's nodes of the FUSE front and what each holds of its item; shared by the front's
// source files only.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/cloudfiles/core.hpp"

namespace quilta::cf::fuse_detail {

inline std::string parent_rel(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
inline std::string name_of(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}
inline std::string join_rel(const std::string& dir, const char* name) { return dir.empty() ? name : dir + "/" + name; }

// What the kernel is shown of an item, kept with its node so that lookups, getattr and listings
// of items seen before read nothing from disk. A node keeps them packed (PackedAttr).
struct Attr {
    struct stat st {};             // as the kernel sees it
    std::uint32_t attributes = 0;  // hidden items stay out of listings
    bool settled = false;          // a folder whose children are all on disk: nothing below it waits
};

// A node's copy of an Attr, in the fields the kernel is shown (a whole struct stat is 144 bytes,
// and a walk of a large account leaves a node for each of a million items).
class PackedAttr {
public:
    PackedAttr() = default;
    explicit PackedAttr(const Attr& a)
        : ino_(a.st.st_ino), size_(a.st.st_size), blocks_(a.st.st_blocks), rdev_(a.st.st_rdev),
          sec_{a.st.st_atim.tv_sec, a.st.st_mtim.tv_sec, a.st.st_ctim.tv_sec},
          nsec_{static_cast<std::uint32_t>(a.st.st_atim.tv_nsec), static_cast<std::uint32_t>(a.st.st_mtim.tv_nsec),
                static_cast<std::uint32_t>(a.st.st_ctim.tv_nsec)},
          mode_(a.st.st_mode), nlink_(static_cast<std::uint32_t>(a.st.st_nlink)), uid_(a.st.st_uid), gid_(a.st.st_gid),
          blksize_(static_cast<std::uint32_t>(a.st.st_blksize)), attributes_(a.attributes), settled_(a.settled) {}
    Attr unpack() const {
        Attr a;
        a.st.st_ino = ino_;
        a.st.st_size = size_;
        a.st.st_blocks = blocks_;
        a.st.st_rdev = rdev_;
        a.st.st_atim = {sec_[0], nsec_[0]};
        a.st.st_mtim = {sec_[1], nsec_[1]};
        a.st.st_ctim = {sec_[2], nsec_[2]};
        a.st.st_mode = mode_;
        a.st.st_nlink = nlink_;
        a.st.st_uid = uid_;
        a.st.st_gid = gid_;
        a.st.st_blksize = blksize_;
        a.attributes = attributes_;
        a.settled = settled_;
        return a;
    }
    std::uint64_t ino() const { return ino_; }
    bool settled() const { return settled_; }

private:
    std::uint64_t ino_ = 0;
    std::int64_t size_ = 0, blocks_ = 0;
    std::uint64_t rdev_ = 0;
    std::int64_t sec_[3] = {};  // access, change of content, change of state
    std::uint32_t nsec_[3] = {};
    std::uint32_t mode_ = 0, nlink_ = 0, uid_ = 0, gid_ = 0, blksize_ = 0;
    std::uint32_t attributes_ = 0;
    bool settled_ = false;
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
    NodeTable() { nodes_[FUSE_ROOT_ID] = Node{&by_path_.try_emplace("", FUSE_ROOT_ID).first->first, 1, true}; }

    std::optional<std::string> path_of(fuse_ino_t ino) const {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(ino);
        if (it == nodes_.end() || !it->second.attached) return std::nullopt;
        return *it->second.rel;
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
        return std::pair{it->second, node.attr->unpack()};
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
            if (!attr || attr->ino() != l.disk_ino) continue;
            l.ino = it->second;
            l.attr = attr->unpack();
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
                if (it != nodes_.end() && it->second.attached && names(*it->second.rel, dir, l.name)) {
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
        const auto& attr = nodes_.at(it->second).attr;
        if (!attr) return std::nullopt;
        return attr->unpack();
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
        if (it->second.attached) by_path_.erase(by_path_.find(*it->second.rel));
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
        for (auto& [rel, ino] : below) by_path_.erase(rel);
        for (auto& [rel, ino] : below) {
            auto now = to + rel.substr(from.size());
            // A node still named `now` (left below what stood at `to`) stands for it no more.
            detach_locked(now);
            nodes_[ino].rel = &by_path_.try_emplace(std::move(now), ino).first->first;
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
        const std::string* rel = nullptr;  // its key in by_path_ while attached: one copy of each path
        std::uint64_t nlookup = 0;
        bool attached = true;
        bool folder = false;  // the kernel may hold nodes below it
        int opens = 0;        // files of this node open now
        int fd = -1;          // a descriptor of the backing file while any is
        std::optional<PackedAttr> attr;
    };
    // Every node the kernel is handed comes with its attributes, so `folder` is always known.
    void keep_locked(Node& node, const Attr& attr, std::uint64_t since) {
        node.folder = S_ISDIR(attr.st.st_mode);
        if (since == changes_) node.attr = PackedAttr(attr);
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
            nodes_[it->second] = Node{&it->first, 0, true};
        }
        ++nodes_[it->second].nlookup;
        return it->second;
    }
    bool settled_locked(const std::string& rel) const {
        auto it = by_path_.find(rel);
        if (it == by_path_.end()) return false;
        const auto& attr = nodes_.at(it->second).attr;
        return attr && attr->settled();
    }
    void drop_locked(const std::string& rel) {
        if (auto it = by_path_.find(rel); it != by_path_.end()) nodes_[it->second].attr.reset();
    }
    void detach_locked(const std::string& rel) {
        auto it = by_path_.find(rel);
        if (it == by_path_.end() || it->second == FUSE_ROOT_ID) return;
        auto& node = nodes_[it->second];
        node.attached = false;
        node.rel = nullptr;
        node.attr.reset();
        by_path_.erase(it);
    }

    mutable std::mutex mu_;
    std::unordered_map<fuse_ino_t, Node> nodes_;
    std::unordered_map<std::string, fuse_ino_t> by_path_;
    fuse_ino_t next_ = FUSE_ROOT_ID + 1;
    std::uint64_t changes_ = 0;
};

}  // namespace quilta::cf::fuse_detail
