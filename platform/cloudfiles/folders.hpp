// The backing folders the store works in, each open once (O_PATH) and shared by every call in it:
// a call on a backing item goes from its folder's descriptor with the item's own name, so the
// path handed to the kernel never grows with the folder's depth, and any path a program may use
// under the mount reaches its item. A folder is found by its path below the backing folder and
// kept by its inode, one descriptor each, counted by its users and closed when the last lets go.
// Beside the calls under way, the folders used last stay open for the calls that follow in them;
// not every folder the kernel knows, as a passthrough file system keeps them: after a walk of a
// large account that would hold a descriptor, and the backing inode, for each of its folders.
// The layer tells the table of its own moves and removals; a folder removed behind it (a program
// in the backing store) is noticed by its link count when next used, and looked for again.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quilta::cf {

class FolderTable {
public:
    struct Folder {
        Folder(int fd, dev_t device, ino_t inode) : fd(fd), device(device), inode(inode) {}
        ~Folder();
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        const int fd;
        const dev_t device;
        const ino_t inode;
        // Guarded by the table's lock:
        std::string rel;             // the path that found it last
        std::uint64_t kept_at = 0;   // the use at which it last took a place among the kept
        bool kept = false;
    };
    using Handle = std::shared_ptr<const Folder>;
    // Places for the folders used last, which stay open once no call holds them.
    static constexpr std::size_t kKept = 64;

    explicit FolderTable(const std::filesystem::path& backing_dir);

    // The backing folder itself, open while the table lives; null when it could not be opened.
    const Handle& root() const { return root_; }
    // The folder `rel` below the backing folder ("" is the backing folder): the one held, else
    // opened from the nearest folder held above it. Null, with errno set, when it cannot be reached.
    Handle folder(const std::string& rel);
    // The store moved the item `from` to `to` (replacing an empty folder there), or removed the
    // folder `rel`: paths at and below them no longer name the folders they found.
    void moved(const std::string& from, const std::string& to);
    void removed(const std::string& rel);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Key {
        dev_t device;
        ino_t inode;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return std::hash<ino_t>{}(k.inode) ^ k.device; }
    };
    static bool present(const Folder& f);  // false once the folder is removed
    void forget_removed(const std::shared_ptr<Folder>& f);
    // The folder just opened as `fd` for `rel`: the one held for its inode, else a new one.
    Handle take(int fd, const std::string& rel, std::uint64_t generation);
    std::shared_ptr<Folder> find_locked(std::string_view rel);
    void keep_locked(const std::shared_ptr<Folder>& f);
    // Drops the paths at and below `rel` (and what is kept of their folders when `gone`).
    void forget_locked(const std::string& rel, bool gone);
    void sweep_locked();

    Handle root_;
    std::mutex mu_;  // guards everything below and each folder's fields marked so
    std::unordered_map<std::string, std::weak_ptr<Folder>, Hash, std::equal_to<>> by_rel_;
    std::unordered_map<Key, std::weak_ptr<Folder>, KeyHash> by_inode_;
    std::array<std::shared_ptr<Folder>, kKept> kept_{};
    std::uint64_t uses_ = 0;
    // Moves and removals so far: a folder opened across one may not be what its path names now.
    std::uint64_t generation_ = 0;
    std::size_t sweep_at_ = 256;
};

}  // namespace quilta::cf
