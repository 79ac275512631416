// The kernel's caches: what changes behind the mount is invalidated there.
#include "platform/cloudfiles/fuse/fuse_internal.hpp"

#include <algorithm>
#include <vector>

namespace quilta::cf::fuse_detail {

namespace {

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

}  // namespace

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

}  // namespace quilta::cf::fuse_detail
