// The placeholder store: a sync root's items are real files and folders in a backing directory,
// and a placeholder's state lives in `user.` extended attributes of its inode: a packed state
// record and the identity blob. Identities too large to sit beside the record (ext4 keeps about
// 4 KiB of xattrs per inode) go to a side store keyed by inode. The record also holds the inode
// it was written for, so xattrs copied to another file do not make that file a placeholder.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <span>
#include <string>
#include <vector>

#include "platform/cloudfiles/folders.hpp"
#include "platform/cloudfiles/types.hpp"

namespace quilta::cf {

inline constexpr const char* kStateXattr = "user.quilta.state";
inline constexpr const char* kIdentityXattr = "user.quilta.identity";
inline constexpr const char* kAttributesXattr = "user.quilta.attributes";  // plain items only
inline constexpr const char* kModeXattr = "user.quilta.mode";              // plain items only
// Identities above this size go to the side store.
inline constexpr std::size_t kInlineIdentityLimit = 3584;

struct PlaceholderState {
    bool in_sync = false;
    bool populated = false;    // folders: children are on disk, no FETCH_PLACEHOLDERS
    bool hydrated = false;     // files: content is on disk
    bool always_full = false;  // never dehydrated
    std::uint32_t attributes = 0;  // Windows attribute bits (hidden, system, ...)
    std::int64_t logical_size = 0;
    FileTime creation_time = 0;
    // The permission bits programs see, when they differ from the backing item's (which the
    // layer keeps open to itself: owner read-write, folders owner rwx).
    std::optional<std::uint32_t> mode;
    // The change time programs see, in nanoseconds since 1970: it moves only with what programs
    // do through the mount, never with the layer's own work on the backing item.
    std::optional<std::int64_t> change_time;
    bool operator==(const PlaceholderState&) const = default;
};

// The backing item's permission bits for the mode `mode` shown of it: the layer's own work
// (hydration, writes, its extended attributes) must never be refused by the user's mode.
inline std::uint32_t backing_mode(std::uint32_t mode, bool is_directory) {
    return (mode & 0777) | (is_directory ? 0700u : 0600u);
}

struct PlaceholderRecord {
    PlaceholderState state;
    std::vector<std::uint8_t> identity;
    bool is_directory = false;
    std::uint64_t inode = 0;
    std::int64_t disk_size = 0;  // bytes actually in the backing file
    bool identity_external = false;  // the identity is in the side store
    // The size an observer sees: the logical size while dehydrated, else what is on disk.
    std::int64_t visible_size() const { return is_directory ? 0 : (state.hydrated ? disk_size : state.logical_size); }
};

// Packs and unpacks the state record (fixed little-endian layout, versioned).
std::vector<std::uint8_t> pack_state(const PlaceholderState& s, std::uint64_t inode, bool identity_external,
                                     std::uint32_t identity_length);
struct UnpackedState {
    PlaceholderState state;
    std::uint64_t inode = 0;
    bool identity_external = false;
    std::uint32_t identity_length = 0;
};
std::optional<UnpackedState> unpack_state(std::span<const std::uint8_t> bytes);

// Windows file time <-> Unix time.
struct timespec filetime_to_timespec(FileTime ft);
FileTime timespec_to_filetime(const struct timespec& ts);

// An item of the backing folder as the *at calls name it: a descriptor of its folder and its own
// name ("." for a folder itself), the folder held open while this lives. Without the backing
// folder's descriptor, `dir` is AT_FDCWD and `name` the whole path. The calls below fail with
// `error` when the item's folder could not be reached.
struct BackingAt {
    int dir = AT_FDCWD;
    std::string name;
    FolderTable::Handle folder;
    int error = 0;
    const char* c_str() const { return name.c_str(); }
};

// The path calls the layer makes on backing items, by BackingAt.
int lstat_at(const BackingAt& at, struct stat* st);
int open_at(const BackingAt& at, int flags, mode_t mode = 0);
DIR* opendir_at(const BackingAt& at);
int truncate_at(const BackingAt& at, off_t size);
int utimens_at(const BackingAt& at, const struct timespec times[2]);
int mkdir_at(const BackingAt& at, mode_t mode);
int unlink_at(const BackingAt& at, bool folder);
int rename_at(const BackingAt& from, const BackingAt& to, unsigned flags);
int chown_at(const BackingAt& at, uid_t uid, gid_t gid);

class PlaceholderStore {
public:
    PlaceholderStore(std::filesystem::path backing_dir, std::filesystem::path side_dir);

    const std::filesystem::path& backing_dir() const { return backing_dir_; }
    // `rel` is relative to the backing directory ("" is the root itself), already checked.
    // For messages and for callers outside the layer; the layer's own calls use `at`.
    std::filesystem::path backing_path(const std::string& rel) const;
    // `rel` from its folder's descriptor (folders.hpp), whatever its depth.
    BackingAt at(const std::string& rel) const;
    // A path of `rel` that this process's path calls can use: the whole backing path, or, when
    // that passes PATH_MAX, one through the descriptor of the backing folder.
    std::filesystem::path reachable_path(const std::string& rel) const;
    // The layer moved the folder `from` to `to`, or removed the folder `rel`: the descriptors
    // they were reached by no longer stand for those paths.
    void folder_moved(const std::string& from, const std::string& to) { folders_->moved(from, to); }
    void folder_removed(const std::string& rel) { folders_->removed(rel); }

    // None when the item is not a placeholder (no record, or one copied from another inode).
    // Errors carry the errno-derived code: a missing item gives file/path not found.
    CfResult<std::optional<PlaceholderRecord>> read(const std::string& rel) const;
    // The same for an item whose lstat the caller has at hand; without `with_identity` the
    // record's identity is left empty (a listing shows no identities and reads one xattr less).
    CfResult<std::optional<PlaceholderRecord>> read(const std::string& rel, const struct stat& st,
                                                    bool with_identity) const;
    // The same by an open descriptor of the item, whatever name it has now.
    CfResult<std::optional<PlaceholderRecord>> read_open(int fd, const struct stat& st, bool with_identity) const;
    // Makes the item a placeholder with this state and identity (replacing what was there).
    CfVoid write(const std::string& rel, const PlaceholderState& state, std::span<const std::uint8_t> identity);
    // The same for an item just created and open as `fd` (`st` its fstat): it has no identity,
    // side entry or plain attributes to drop, so only the new record is written. With
    // `read_soon` the record is also held for the item's next read.
    CfVoid write_new_open(int fd, const struct stat& st, const PlaceholderState& state,
                          std::span<const std::uint8_t> identity, bool read_soon = false);
    // Changes the state and keeps the identity.
    CfVoid write_state(const std::string& rel, const PlaceholderState& state);
    CfVoid write_state_open(int fd, const PlaceholderState& state);
    // Drops the side-store entry of an inode that is gone.
    void forget(std::uint64_t inode);
    // Makes a placeholder plain again (undoes `write`).
    void clear(const std::string& rel);

    // Attribute bits of plain (non-placeholder) items.
    std::uint32_t plain_attributes(const std::string& rel) const;
    CfVoid set_plain_attributes(const std::string& rel, std::uint32_t bits);
    // The mode shown of a plain item when it differs from its backing item's; none: the backing
    // item's. By path or by an open descriptor.
    std::optional<std::uint32_t> plain_mode(const std::string& rel) const;
    std::optional<std::uint32_t> plain_mode_open(int fd) const;
    CfVoid set_plain_mode(const std::string& rel, std::optional<std::uint32_t> mode);
    CfVoid set_plain_mode_open(int fd, std::optional<std::uint32_t> mode);

    // Records held for items made just now (at most this many; beyond it they are let go).
    static constexpr std::size_t kFreshLimit = 1 << 15;
    std::size_t fresh_records() const;

private:
    struct FreshRecords;
    std::filesystem::path side_path(std::uint64_t inode) const;
    void drop_fresh(std::uint64_t inode) const;
    std::filesystem::path backing_dir_;
    std::filesystem::path side_dir_;
    std::shared_ptr<FolderTable> folders_;
    std::shared_ptr<FreshRecords> fresh_;
};

}  // namespace quilta::cf
