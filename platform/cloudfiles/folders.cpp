#include "platform/cloudfiles/folders.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace quilta::cf {
namespace {

// Opens the folder `rel` below `dir`, in pieces the kernel takes when the whole is longer than
// PATH_MAX; -1 with errno set when it cannot.
int open_folder(int dir, std::string_view rel) {
    int held = -1;  // a folder on the way
    for (;;) {
        std::string_view piece = rel;
        rel = {};
        if (piece.size() >= PATH_MAX) {
            const auto cut = piece.rfind('/', PATH_MAX - 1);
            if (cut == std::string_view::npos || cut == 0) {
                if (held >= 0) ::close(held);
                errno = ENAMETOOLONG;  // a single name longer than any the kernel takes
                return -1;
            }
            rel = piece.substr(cut + 1);
            piece = piece.substr(0, cut);
        }
        const std::string name(piece);
        const int fd = ::openat(held >= 0 ? held : dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int e = errno;
        if (held >= 0) ::close(held);
        if (fd < 0) {
            errno = e;
            return -1;
        }
        if (rel.empty()) return fd;
        held = fd;
    }
}

// Whether `path` is `rel` or lies below it.
bool at_or_below(std::string_view path, std::string_view rel) {
    return path.substr(0, rel.size()) == rel && (path.size() == rel.size() || path[rel.size()] == '/');
}

}  // namespace

FolderTable::Folder::~Folder() {
    if (fd >= 0) ::close(fd);
}

FolderTable::FolderTable(const std::filesystem::path& backing_dir) {
    const int fd = ::open(backing_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    root_ = std::make_shared<Folder>(fd, st.st_dev, st.st_ino);
}

FolderTable::Handle FolderTable::folder(const std::string& rel) {
    if (!root_) {
        errno = EBADF;
        return nullptr;
    }
    if (rel.empty()) return root_;
    for (;;) {
        std::shared_ptr<Folder> held;  // the folder itself, or the nearest one above it
        std::size_t below = 0;         // where the path below `held` begins
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mu_);
            if ((held = find_locked(rel))) {
                keep_locked(held);
                below = rel.size();
            } else {
                for (auto slash = rel.rfind('/'); slash != std::string::npos && slash > 0;
                     slash = rel.rfind('/', slash - 1)) {
                    if ((held = find_locked(std::string_view(rel).substr(0, slash)))) {
                        below = slash + 1;
                        break;
                    }
                }
            }
            generation = generation_;
        }
        // Removed behind the layer (a program in the backing store), a folder is looked for again.
        if (held && !present(*held)) {
            forget_removed(held);
            continue;
        }
        if (below == rel.size()) return held;
        const Handle base = held ? Handle(std::move(held)) : root_;
        const int fd = open_folder(base->fd, std::string_view(rel).substr(below));
        if (fd < 0) return nullptr;
        return take(fd, rel, generation);
    }
}

bool FolderTable::present(const Folder& f) {
    struct stat st{};
    return ::fstat(f.fd, &st) == 0 && st.st_nlink > 0;
}

void FolderTable::forget_removed(const std::shared_ptr<Folder>& f) {
    std::lock_guard lock(mu_);
    if (auto it = by_rel_.find(f->rel); it != by_rel_.end() && it->second.lock() == f) by_rel_.erase(it);
    for (auto& k : kept_)
        if (k == f) k.reset();
}

FolderTable::Handle FolderTable::take(int fd, const std::string& rel, std::uint64_t generation) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    std::lock_guard lock(mu_);
    const Key key{st.st_dev, st.st_ino};
    std::shared_ptr<Folder> f;
    if (auto it = by_inode_.find(key); it != by_inode_.end()) f = it->second.lock();
    if (f) {
        ::close(fd);
    } else {
        f = std::make_shared<Folder>(fd, st.st_dev, st.st_ino);
        by_inode_.insert_or_assign(key, f);
    }
    // Moved or removed meanwhile, the folder may not be what `rel` names now: it serves this call only.
    if (generation != generation_) return f;
    if (f->rel != rel) {
        if (auto it = by_rel_.find(f->rel); it != by_rel_.end() && it->second.lock() == f) by_rel_.erase(it);
        f->rel = rel;
    }
    by_rel_.insert_or_assign(rel, f);
    keep_locked(f);
    sweep_locked();
    return f;
}

std::shared_ptr<FolderTable::Folder> FolderTable::find_locked(std::string_view rel) {
    auto it = by_rel_.find(rel);
    if (it == by_rel_.end()) return nullptr;
    auto f = it->second.lock();
    if (!f) by_rel_.erase(it);
    return f;
}

void FolderTable::keep_locked(const std::shared_ptr<Folder>& f) {
    // A folder used again soon keeps the place it took; its place is taken only kKept uses on.
    if (f->kept && uses_ - f->kept_at < kKept / 2) return;
    kept_[uses_ % kKept] = f;  // what had the place closes here unless a call still holds it
    f->kept_at = uses_;
    f->kept = true;
    ++uses_;
}

void FolderTable::forget_locked(const std::string& rel, bool gone) {
    for (auto it = by_rel_.begin(); it != by_rel_.end();) {
        if (!at_or_below(it->first, rel)) {
            ++it;
            continue;
        }
        if (gone) {
            if (auto f = it->second.lock()) {
                for (auto& k : kept_)
                    if (k == f) k.reset();
            }
        }
        it = by_rel_.erase(it);
    }
}

void FolderTable::moved(const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    ++generation_;
    forget_locked(to, true);  // an empty folder replaced there is gone
    std::vector<std::pair<std::string, std::weak_ptr<Folder>>> moving;
    for (auto it = by_rel_.begin(); it != by_rel_.end();) {
        if (!at_or_below(it->first, from)) {
            ++it;
            continue;
        }
        moving.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
        it = by_rel_.erase(it);
    }
    for (auto& [rel, weak] : moving) {
        if (auto f = weak.lock()) {
            f->rel = rel;
            by_rel_.insert_or_assign(std::move(rel), f);
        }
    }
}

void FolderTable::removed(const std::string& rel) {
    std::lock_guard lock(mu_);
    ++generation_;
    forget_locked(rel, true);
}

void FolderTable::sweep_locked() {
    if (by_rel_.size() < sweep_at_) return;
    std::erase_if(by_rel_, [](const auto& e) { return e.second.expired(); });
    std::erase_if(by_inode_, [](const auto& e) { return e.second.expired(); });
    sweep_at_ = std::max<std::size_t>(256, 2 * by_rel_.size());
}

}  // namespace quilta::cf
