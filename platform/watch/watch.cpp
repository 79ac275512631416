/*
 * Watches a directory tree with inotify and turns kernel events into calls of one callback.
 * inotify covers a single directory per watch, so Impl puts one on each real directory it finds
 * and keeps two maps, descriptor to path and path to descriptor, in step as directories appear,
 * move and go. create() starts the thread that reads events; watch() then adds a root from the
 * caller's thread, and a mutex guards the maps between them. Callbacks run on the watcher thread
 * with the mutex released, so they may call watch(), but they must not destroy the Watcher, whose
 * destructor joins that thread.
 */
#include "platform/watch/watch.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"

namespace quilta::watch {
namespace {

// The last two flags make the kernel refuse a path that is no longer a real directory, which
// covers a swap for a file or symlink between the is_real_dir check and the adding of the watch.
constexpr uint32_t kDirMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_DONT_FOLLOW | IN_ONLYDIR;

const log::Logger logger("quilta_desktop_lib::watch");

std::string errno_text(int err) { return std::strerror(err); }

std::string join(const std::string& dir, const std::string& name) {
    // Keeps a root of "/" from producing "//etc".
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// lstat does not follow links, so a symlink to a directory is not descended into and a link
// pointing back up the tree cannot cause endless recursion.
bool is_real_dir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `path` is `prefix` or lies below it, compared component-wise.
bool under(const std::string& path, const std::string& prefix) {
    // The character after the prefix settles it: for prefix "/a/b", "/a/b/c" has '/' there and
    // counts, "/a/bc" has 'c' and does not.
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.back() == '/';
}

}  // namespace

struct Watcher::Impl {
    Callback callback;
    int inotify_fd = -1;
    // An eventfd polled beside the inotify descriptor; writing to it wakes the thread to stop.
    int stop_fd = -1;
    std::thread thread;

    std::mutex mutex;  // guards the maps below; the thread and watch() share them
    std::unordered_map<int, std::string> paths_by_wd;
    std::map<std::string, int> wds_by_path;
    // -1 while no root is watched; lets handle_batch tell the loss of the root from that of an
    // inner directory.
    int root_wd = -1;

    ~Impl() {
        // Signal, join, then close: closing a descriptor first would leave the thread polling one
        // that is closed or reused. The checks also let this clean up an Impl that create()
        // abandoned halfway.
        if (stop_fd >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    void emit(EventKind kind, ModifyKind modify, std::vector<std::string> paths) {
        callback(Event{kind, modify, std::move(paths)});
    }
    void emit_error(std::string text) { callback(fail(std::move(text))); }

    // Adds a watch on `dir` and every directory below it. With `report`, items found in the
    // newly watched directories are reported as creates: they may have appeared before the
    // watch was in place. Caller holds `mutex`.
    VoidResult add_tree(const std::string& dir, bool report, std::vector<std::string>* found) {
        // The watch goes on before the directory is listed, so an item created in between shows up
        // in the listing, as an event, or both. Listing first could miss it; this way it may be
        // reported twice.
        int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kDirMask);
        if (wd < 0) {
            int err = errno;
            if (err == ENOSPC) {
                // Changes below here go unseen until the limit is raised: say so where it shows.
                logger.error("inotify watch limit reached; raise fs.inotify.max_user_watches", {{"path", dir}});
                return fail("inotify watch limit reached (fs.inotify.max_user_watches) at " + dir);
            }
            return fail(errno_text(err));
        }
        // inotify returns the existing descriptor when the directory is already watched, perhaps
        // under another path. Dropping the old path keeps one path per descriptor.
        auto old = paths_by_wd.find(wd);
        if (old != paths_by_wd.end()) wds_by_path.erase(old->second);
        paths_by_wd[wd] = dir;
        wds_by_path[dir] = wd;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return {};  // vanished meanwhile; its removal is reported by the parent
        // Subdirectories are collected and visited after closedir, so a deep tree does not hold
        // one open directory per level.
        std::vector<std::string> subdirs;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = join(dir, name);
            if (report && found) found->push_back(child);
            if (is_real_dir(child)) subdirs.push_back(child);
        }
        ::closedir(d);
        for (const auto& sub : subdirs) {
            // The first failure ends the walk and leaves the watches added so far in place;
            // watch() undoes them, appeared_dir keeps them and reports the error.
            auto r = add_tree(sub, report, found);
            if (!r) return r;
        }
        return {};
    }

    void forget_tree(const std::string& dir) {
        // Caller holds `mutex`. The map is sorted, but siblings can fall between a directory and
        // its children: "/r/a-x" sorts before "/r/a/y" because '-' is less than '/'. Such entries
        // are stepped over rather than ending the loop.
        for (auto it = wds_by_path.lower_bound(dir); it != wds_by_path.end() && it->first.starts_with(dir);) {
            if (!under(it->first, dir)) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(inotify_fd, it->second);
            // Removing a watch makes the kernel queue an IN_IGNORED; with the descriptor already
            // gone from this map, handle_batch drops it.
            paths_by_wd.erase(it->second);
            it = wds_by_path.erase(it);
        }
    }

    // Caller holds `mutex`. Watches follow the directory and not its name, so the descriptors stay
    // valid and only the paths change.
    void rename_tree(const std::string& from, const std::string& to) {
        std::vector<std::pair<std::string, int>> moved;
        for (auto it = wds_by_path.lower_bound(from); it != wds_by_path.end() && it->first.starts_with(from);) {
            if (!under(it->first, from)) {
                ++it;
                continue;
            }
            // Moving "/r/a" to "/r/b" turns "/r/a/x" into "/r/b" + "/x". New entries wait in
            // `moved` so that none are inserted into the map while it is being walked.
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = wds_by_path.erase(it);
        }
        for (auto& [path, wd] : moved) {
            paths_by_wd[wd] = path;
            wds_by_path[path] = wd;
        }
    }

    // A directory that appeared: watch it and report it plus whatever is already inside.
    void appeared_dir(const std::string& path) {
        std::vector<std::string> found;
        VoidResult r;
        {
            std::lock_guard lock(mutex);
            r = add_tree(path, true, &found);
        }
        // The directory comes first, then its contents, parents before children. This happens even
        // when add_tree failed; the error follows.
        emit(EventKind::Create, ModifyKind::Any, {path});
        for (auto& p : found) emit(EventKind::Create, ModifyKind::Any, {std::move(p)});
        if (!r) emit_error("watch " + path + ": " + r.error().message);
    }

    struct PendingMove {
        std::string path;
        bool dir;
    };

    void handle_batch(const char* buf, ssize_t len) {
        // Pairs are matched by cookie within one read. If the halves land in separate reads, the
        // move is reported as a remove and then a create, and a directory's watches are dropped
        // and added again.
        std::map<uint32_t, PendingMove> moves;  // IN_MOVED_FROM waiting for its IN_MOVED_TO
        for (const char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<const inotify_event*>(p);
            // Records vary in length: `len` counts the name with its null padding, and is 0 when
            // there is no name.
            p += sizeof(inotify_event) + ev->len;
            // An overflow record carries descriptor -1, so it must be handled before the lookup
            // below would discard it.
            if (ev->mask & IN_Q_OVERFLOW) {
                emit_error("inotify event queue overflowed; events were lost");
                continue;
            }
            std::string dir;
            bool is_root = false;
            {
                std::lock_guard lock(mutex);
                auto it = paths_by_wd.find(ev->wd);
                // Events can still be queued for a watch that was already forgotten.
                if (it == paths_by_wd.end()) continue;
                dir = it->second;
                is_root = ev->wd == root_wd;
            }
            if (ev->mask & IN_IGNORED) {
                std::lock_guard lock(mutex);
                auto byp = wds_by_path.find(dir);
                // IN_IGNORED means the kernel has dropped this watch. Another directory may hold
                // the same path by now: if the path maps to 7 and this event is for 3, the entry
                // for 7 stays.
                if (byp != wds_by_path.end() && byp->second == ev->wd) wds_by_path.erase(byp);
                paths_by_wd.erase(ev->wd);
                if (is_root) root_wd = -1;
            }
            // `is_root` was read before root_wd was reset above, so the loss of the root is still
            // recognised here.
            if (is_root && (ev->mask & (IN_MOVE_SELF | IN_IGNORED))) {
                emit_error("watched root " + dir + " is gone");
                continue;
            }
            if (ev->len == 0) continue;  // events about the watched directory itself
            std::string path = join(dir, ev->name);
            bool isdir = ev->mask & IN_ISDIR;
            if (ev->mask & IN_CREATE) {
                if (isdir) appeared_dir(path);
                else emit(EventKind::Create, ModifyKind::Any, {path});
            } else if (ev->mask & IN_MOVED_FROM) {
                moves[ev->cookie] = PendingMove{path, isdir};
            } else if (ev->mask & IN_MOVED_TO) {
                auto from = moves.find(ev->cookie);
                if (from == moves.end()) {
                    // No matching first half in this batch means the item is treated as new; a
                    // directory needs watches on its whole subtree.
                    if (isdir) appeared_dir(path);
                    else emit(EventKind::Create, ModifyKind::Any, {path});
                } else {
                    if (isdir) {
                        std::lock_guard lock(mutex);
                        // Done before the next event is read, so later events from inside the
                        // directory resolve to the new path.
                        rename_tree(from->second.path, path);
                    }
                    // Old path first, new path second.
                    emit(EventKind::Modify, ModifyKind::Name, {from->second.path, path});
                    moves.erase(from);
                }
            } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
                // Writing a file and closing it gives at least two of these, so receivers should
                // expect repeats.
                emit(EventKind::Modify, ModifyKind::Data, {path});
            } else if (ev->mask & IN_ATTRIB) {
                emit(EventKind::Modify, ModifyKind::Metadata, {path});
            } else if (ev->mask & IN_DELETE) {
                // For a watched directory the map entries are cleared by its own IN_IGNORED, not
                // here.
                emit(EventKind::Remove, ModifyKind::Any, {path});
            }
        }
        // Moved out of the tree: the other half never came.
        for (auto& [cookie, m] : moves) {
            // The watches would follow the directory to its new place and keep reporting changes
            // there under the old path.
            if (m.dir) {
                std::lock_guard lock(mutex);
                forget_tree(m.path);
            }
            emit(EventKind::Remove, ModifyKind::Any, {m.path});
        }
    }

    void run() {
        // Aligned because handle_batch reads inotify_event structures straight out of it.
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                emit_error("poll: " + errno_text(errno));
                return;
            }
            // Stop is checked before reading, so events still queued at shutdown are not
            // delivered.
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) {
                ssize_t len = ::read(inotify_fd, buf, sizeof buf);
                if (len < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    emit_error("read inotify: " + errno_text(errno));
                    // Leaving the loop ends the thread: after this error no further events arrive,
                    // though the Watcher still exists.
                    return;
                }
                handle_batch(buf, len);
            }
        }
    }
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

Result<std::unique_ptr<Watcher>> Watcher::create(Callback callback) {
    auto impl = std::make_unique<Impl>();
    impl->callback = std::move(callback);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return fail("inotify_init1: " + errno_text(errno));
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->stop_fd < 0) return fail("eventfd: " + errno_text(errno));
    try {
        // The thread keeps a plain pointer, which stays valid when `impl` is moved into the
        // Watcher because the Impl itself does not move. Both descriptors must be set before the
        // thread starts, as run() copies them once.
        Impl* raw = impl.get();
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(std::string("watcher thread: ") + e.what());
    }
    return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

VoidResult Watcher::watch(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail("not a directory");
    // Held for the whole walk, so the thread cannot look up events from the new watches until the
    // maps and root_wd are complete.
    std::lock_guard lock(impl_->mutex);
    // Without `report`, what already exists under the root produces no create events.
    auto r = impl_->add_tree(root, false, nullptr);
    if (!r) {
        impl_->forget_tree(root);
        return r;
    }
    impl_->root_wd = impl_->wds_by_path[root];
    return {};
}

std::string_view event_kind_name(const Event& e) {
    // `modify` matters only for the Modify kind; a Create event carrying ModifyKind::Any is just
    // "create".
    switch (e.kind) {
        case EventKind::Any: return "any";
        case EventKind::Access: return "access";
        case EventKind::Create: return "create";
        case EventKind::Remove: return "remove";
        case EventKind::Other: return "other";
        case EventKind::Modify:
            switch (e.modify) {
                case ModifyKind::Data: return "modify(data)";
                case ModifyKind::Metadata: return "modify(metadata)";
                case ModifyKind::Name: return "modify(name)";
                case ModifyKind::Other: return "modify(other)";
                case ModifyKind::Any: return "modify(any)";
            }
    }
    return "other";
}

}  // namespace quilta::watch
