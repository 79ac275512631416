/*
 * Keeps the placeholder metadata of backing files in extended attributes: a fixed-size state
 * record and an identity, which moves to a side folder file named by inode when it is too long to
 * sit inline. A relative path becomes a folder descriptor plus a last name in `at()`, and the
 * `*_at` helpers hand that pair to the system calls; attribute calls go through `ItemPath` and
 * `Target` instead. A read takes the item's stat, tries the records written moments ago, then the
 * disk, and accepts a state record only when the inode in it is the item's own. Writes by path
 * drop the remembered entry first, then store the identity, then the state record that describes
 * it.
 */
#include "platform/cloudfiles/store.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/private_files.hpp"

namespace quilta::cf {
namespace {

// Version 1 records (40 bytes) are still read; version 2 adds the shown mode at 36 and the
// shown change time at 40, and keeps bytes 48 to 55 free (zero).
constexpr std::uint8_t kStateVersion = 2;
// Layout, numbers least significant byte first: version at 0, bits at 1, attributes at 4, logical
// size at 8, creation time at 16, inode at 24, identity length at 32, then the version 2 fields.
// Readers check the exact size as well as the version, so a record of another length is not read
// at all.
constexpr std::size_t kStateSize = 56;
constexpr std::size_t kStateSizeV1 = 40;
// These values are stored on disk, so they cannot be renumbered without a new version. The last
// two tell a kept mode or change time of zero from none kept.
enum : std::uint8_t {
    kBitInSync = 1,
    kBitPopulated = 2,
    kBitHydrated = 4,
    kBitAlwaysFull = 8,
    kBitIdentityExternal = 16,
    kBitModeKept = 32,
    kBitChangeTimeKept = 64,
};

// Writes the lowest byte first whatever the host's order: 0x01020304 becomes 04 03 02 01. The
// caller sizes `out` beforehand; nothing is appended here.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return v;
}
std::uint64_t get_u64(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint64_t v = 0;
    // The widening has to come before the shift: a byte promotes to a 32-bit int, and shifting
    // that by 32 or more is undefined.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
    return v;
}

// A path that reaches an item for the calls that take nothing else (extended attributes): its
// whole backing path while that fits the kernel's limit, else one through its folder's descriptor.
class ItemPath {
public:
    ItemPath(BackingAt at, std::filesystem::path full) : at_(std::move(at)), full_(std::move(full)) {
        // PATH_MAX counts the terminating zero, so a path of exactly that length is already too
        // long, hence `<`. Without a folder descriptor there is no other route, and with an error
        // the string goes unused because `Target` checks the error first.
        if (full_.native().size() < PATH_MAX || at_.dir == AT_FDCWD || at_.error) reach_ = full_.native();
        else reach_ = fmt::format("/proc/self/fd/{}/{}", at_.dir, at_.name);
    }
    const BackingAt& at() const { return at_; }
    // The item's folder could not be reached: every call fails with this errno.
    int error() const { return at_.error; }
    const char* c_str() const { return reach_.c_str(); }
    std::string string() const { return full_.string(); }

private:
    // Kept as long as this object, since `reach_` may spell out the number of the descriptor it
    // came with.
    BackingAt at_;
    std::filesystem::path full_;
    std::string reach_;
};

// An item's xattrs, by path or by an open descriptor (whatever name the file has now).
struct Target {
    // When set, the path calls are used, otherwise `fd`. The `ItemPath` is borrowed and has to
    // outlive this object.
    const ItemPath* path = nullptr;
    int fd = -1;
    std::string text() const { return path ? path->string() : fmt::format("descriptor {}", fd); }
    // Puts the folder's errno in place, so callers handle an unreachable item just like a failed
    // system call.
    bool unreachable() const {
        if (!path || !path->error()) return false;
        errno = path->error();
        return true;
    }
    ssize_t get(const char* name, void* buf, std::size_t size) const {
        if (unreachable()) return -1;
        // The path variants with `l` act on a symbolic link itself and not on what it points to.
        return path ? ::lgetxattr(path->c_str(), name, buf, size) : ::fgetxattr(fd, name, buf, size);
    }
    int set(const char* name, const void* buf, std::size_t size) const {
        if (unreachable()) return -1;
        return path ? ::lsetxattr(path->c_str(), name, buf, size, 0) : ::fsetxattr(fd, name, buf, size, 0);
    }
    int remove(const char* name) const {
        if (unreachable()) return -1;
        return path ? ::lremovexattr(path->c_str(), name) : ::fremovexattr(fd, name);
    }
};
Target target(const ItemPath& p) { return Target{&p, -1}; }

// Reads a whole xattr; nullopt when absent.
CfResult<std::optional<std::vector<std::uint8_t>>> read_xattr(const Target& t, const char* name) {
    // A first guess that holds a 56-byte state record, so the usual read takes one call and no
    // size query.
    std::vector<std::uint8_t> buf(256);
    for (;;) {
        ssize_t n = t.get(name, buf.data(), buf.size());
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return std::optional<std::vector<std::uint8_t>>(std::move(buf));
        }
        if (errno == ENODATA) return std::nullopt;
        if (errno != ERANGE) return tl::unexpected(error_from_errno(errno, fmt::format("getxattr({})", t.text())));
        // The value did not fit, so its size is asked for and the read tried again; the loop
        // covers a value that grows in between.
        ssize_t need = t.get(name, nullptr, 0);
        if (need < 0) return tl::unexpected(error_from_errno(errno, fmt::format("getxattr({})", t.text())));
        // The extra byte keeps the buffer from being empty: a get with size 0 only reports the
        // length and would copy nothing.
        buf.resize(static_cast<std::size_t>(need) + 1);
    }
}
CfResult<std::optional<std::vector<std::uint8_t>>> read_xattr(const ItemPath& p, const char* name) {
    return read_xattr(target(p), name);
}

CfVoid write_xattr(const Target& t, const char* name, std::span<const std::uint8_t> bytes) {
    if (t.set(name, bytes.data(), bytes.size()) != 0)
        return tl::unexpected(error_from_errno(errno, fmt::format("setxattr({})", t.text())));
    return {};
}
CfVoid write_xattr(const ItemPath& p, const char* name, std::span<const std::uint8_t> bytes) {
    return write_xattr(target(p), name, bytes);
}

// The result is ignored because the attribute is often not there to begin with.
void remove_xattr(const ItemPath& p, const char* name) { (void)target(p).remove(name); }

// A read error or a value that is not four bytes long counts as no mode kept.
std::optional<std::uint32_t> read_mode(const Target& t) {
    auto raw = read_xattr(t, kModeXattr);
    if (!raw || !*raw || (*raw)->size() != 4) return std::nullopt;
    return get_u32(**raw, 0);
}

// No mode means the attribute goes away, and one that is already absent counts as success.
CfVoid write_mode(const Target& t, std::optional<std::uint32_t> mode) {
    if (!mode) {
        if (t.remove(kModeXattr) != 0 && errno != ENODATA)
            return tl::unexpected(error_from_errno(errno, fmt::format("removexattr({})", t.text())));
        return {};
    }
    std::vector<std::uint8_t> b(4);
    put_u32(b, 0, *mode);
    return write_xattr(t, kModeXattr, b);
}

CfResult<struct stat> lstat_path(const ItemPath& p) {
    struct stat st{};
    if (lstat_at(p.at(), &st) != 0) return tl::unexpected(error_from_errno(errno, fmt::format("stat({})", p.string())));
    return st;
}

// The bytes go to a neighbour with ".tmp" added, and the rename puts it in place of `p`. A write
// that fails half way therefore leaves the previous file at `p` as it was, and O_TRUNC clears the
// leftover on the next try.
CfVoid write_file_atomically(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
    auto tmp = p;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(error_from_errno(errno, fmt::format("open({})", tmp.string())));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted before any byte was written, so the same range is tried again. A short write
        // instead moves `done` on: after 3000 of 4096 bytes the next call starts at 3000.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved because the close may overwrite errno before the message is built.
            int e = errno;
            ::close(fd);
            return tl::unexpected(error_from_errno(e, fmt::format("write({})", tmp.string())));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), p.c_str()) != 0)
        return tl::unexpected(error_from_errno(errno, fmt::format("rename({})", p.string())));
    return {};
}

}  // namespace

// The identity itself is not in the record, only its length and whether it lies in the side store.
// The inode ties the record to one file, so that a copy carrying the attribute along is not taken
// for a placeholder.
std::vector<std::uint8_t> pack_state(const PlaceholderState& s, std::uint64_t inode, bool identity_external,
                                     std::uint32_t identity_length) {
    std::vector<std::uint8_t> out(kStateSize, 0);
    out[0] = kStateVersion;
    std::uint8_t bits = 0;
    if (s.in_sync) bits |= kBitInSync;
    if (s.populated) bits |= kBitPopulated;
    if (s.hydrated) bits |= kBitHydrated;
    if (s.always_full) bits |= kBitAlwaysFull;
    if (identity_external) bits |= kBitIdentityExternal;
    if (s.mode) bits |= kBitModeKept;
    if (s.change_time) bits |= kBitChangeTimeKept;
    out[1] = bits;
    put_u32(out, 4, s.attributes);
    put_u64(out, 8, static_cast<std::uint64_t>(s.logical_size));
    put_u64(out, 16, static_cast<std::uint64_t>(s.creation_time));
    put_u64(out, 24, inode);
    put_u32(out, 32, identity_length);
    // Without a value the bytes stay zero, and the cleared bit in byte 1 says so.
    if (s.mode) put_u32(out, 36, *s.mode);
    if (s.change_time) put_u64(out, 40, static_cast<std::uint64_t>(*s.change_time));
    return out;
}

// Gives nullopt for any size and version pair it does not know. The size is compared first, so an
// empty input is rejected before its first byte is looked at.
std::optional<UnpackedState> unpack_state(std::span<const std::uint8_t> in) {
    const bool v1 = in.size() == kStateSizeV1 && in[0] == 1;
    if (!v1 && (in.size() != kStateSize || in[0] != kStateVersion)) return std::nullopt;
    UnpackedState u;
    std::uint8_t bits = in[1];
    u.state.in_sync = bits & kBitInSync;
    u.state.populated = bits & kBitPopulated;
    u.state.hydrated = bits & kBitHydrated;
    u.state.always_full = bits & kBitAlwaysFull;
    u.identity_external = bits & kBitIdentityExternal;
    u.state.attributes = get_u32(in, 4);
    u.state.logical_size = static_cast<std::int64_t>(get_u64(in, 8));
    u.state.creation_time = static_cast<std::int64_t>(get_u64(in, 16));
    u.inode = get_u64(in, 24);
    u.identity_length = get_u32(in, 32);
    // A version 1 record ends at byte 40, so the change time would lie past its end. Neither field
    // is taken from one, whatever its bits say.
    if (!v1 && (bits & kBitModeKept)) u.state.mode = get_u32(in, 36);
    if (!v1 && (bits & kBitChangeTimeKept)) u.state.change_time = static_cast<std::int64_t>(get_u64(in, 40));
    return u;
}

namespace {
constexpr std::int64_t kEpochDifference = 116444736000000000LL;  // 1601 -> 1970 in 100 ns units
}

struct timespec filetime_to_timespec(FileTime ft) {
    std::int64_t since = ft - kEpochDifference;
    struct timespec ts{};
    ts.tv_sec = since / 10000000;
    std::int64_t rest = since % 10000000;
    // Division rounds toward zero, so a time before 1970 can leave a negative rest, while tv_nsec
    // must be 0 to 999999999. One unit before 1970 gives second 0 and rest -1, which becomes
    // second -1 and 999999900 ns.
    if (rest < 0) {
        rest += 10000000;
        ts.tv_sec -= 1;
    }
    ts.tv_nsec = rest * 100;
    return ts;
}

// Nanoseconds below a full 100 are cut off: 150 ns counts as one unit and comes back as 100 ns. A
// FileTime turned into a timespec and back is unchanged.
FileTime timespec_to_filetime(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kEpochDifference;
}

namespace {

// Named by inode and not by path, so renaming an item leaves its entry valid.
std::filesystem::path side_entry(const std::filesystem::path& dir, std::uint64_t inode) {
    return dir / std::to_string(inode);
}

// Gives an error when reading fails, nullopt for a plain item, and otherwise the record. `st` must
// describe the same item as `target`, since the inode check, the type and the disk size all rest
// on it.
CfResult<std::optional<PlaceholderRecord>> read_record(const Target& target, const struct stat& st, bool with_identity,
                                                       const std::filesystem::path& side_dir) {
    const auto path = target.text();
    auto raw = read_xattr(target, kStateXattr);
    if (!raw) return tl::unexpected(raw.error());
    if (!*raw) return std::nullopt;
    auto unpacked = unpack_state(**raw);
    // A record of another inode was copied along with the file: this one is plain.
    if (!unpacked || unpacked->inode != static_cast<std::uint64_t>(st.st_ino)) return std::nullopt;
    PlaceholderRecord rec;
    rec.state = unpacked->state;
    rec.inode = st.st_ino;
    rec.identity_external = unpacked->identity_external;
    rec.is_directory = S_ISDIR(st.st_mode);
    rec.disk_size = rec.is_directory ? 0 : st.st_size;
    // Without `with_identity` the state is still complete but `identity` stays empty, which spares
    // a second read.
    if (unpacked->identity_length > 0 && with_identity) {
        if (unpacked->identity_external) {
            int fd = ::open(side_entry(side_dir, rec.inode).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return cf_fail(hr::kFail, fmt::format("identity side store entry for {} is missing", path));
            rec.identity.resize(unpacked->identity_length);
            ssize_t n = ::pread(fd, rec.identity.data(), rec.identity.size(), 0);
            ::close(fd);
            if (n != static_cast<ssize_t>(rec.identity.size()))
                return cf_fail(hr::kFail, fmt::format("identity side store entry for {} is short", path));
        } else {
            auto id = read_xattr(target, kIdentityXattr);
            if (!id) return tl::unexpected(id.error());
            // State and identity are separate attributes, so the recorded length serves as the
            // check that the two belong together.
            if (!*id || (*id)->size() != unpacked->identity_length)
                return cf_fail(hr::kFail, fmt::format("identity of {} does not match its state record", path));
            rec.identity = std::move(**id);
        }
    }
    return std::optional<PlaceholderRecord>(std::move(rec));
}

// Replaces the state alone: the identity's place and length are carried over from the old record,
// so the item must already be a placeholder. A version 1 record comes out as version 2.
CfVoid write_state_record(const Target& target, const struct stat& st, const PlaceholderState& state) {
    auto raw = read_xattr(target, kStateXattr);
    if (!raw) return tl::unexpected(raw.error());
    std::optional<UnpackedState> old;
    if (*raw) old = unpack_state(**raw);
    if (!old || old->inode != static_cast<std::uint64_t>(st.st_ino))
        return cf_fail(hr::kNotACloudFile, fmt::format("{} is not a placeholder", target.text()));
    auto packed = pack_state(state, old->inode, old->identity_external, old->identity_length);
    return write_xattr(target, kStateXattr, packed);
}

}  // namespace

// `rel` has to be relative, because joining an absolute path would discard the backing folder. An
// empty one means the backing folder itself.
std::filesystem::path PlaceholderStore::backing_path(const std::string& rel) const {
    return rel.empty() ? backing_dir_ : backing_dir_ / rel;
}

namespace {
// A call on an item whose folder could not be reached fails as that did.
bool unreachable(const BackingAt& at) {
    if (!at.error) return false;
    errno = at.error;
    return true;
}
}  // namespace

// Like the helpers after it, returns -1 with errno set, whether the folder was unreachable or the
// call itself failed. A symbolic link is described itself, not followed.
int lstat_at(const BackingAt& at, struct stat* st) {
    if (unreachable(at)) return -1;
    return ::fstatat(at.dir, at.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int open_at(const BackingAt& at, int flags, mode_t mode) {
    if (unreachable(at)) return -1;
    return ::openat(at.dir, at.c_str(), flags | O_CLOEXEC, mode);
}

DIR* opendir_at(const BackingAt& at) {
    const int fd = open_at(at, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
    // On success the stream owns the descriptor and closedir closes it. On failure it is still
    // ours, so it is closed here with errno kept for the caller.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return d;
}

// Opens the item to cut it through its descriptor, as truncate has no form relative to a folder.
// O_NOFOLLOW makes a symbolic link fail instead of changing its target.
int truncate_at(const BackingAt& at, off_t size) {
    const int fd = open_at(at, O_WRONLY | O_NOFOLLOW);
    if (fd < 0) return -1;
    const int rc = ::ftruncate(fd, size);
    const int e = errno;
    ::close(fd);
    errno = e;
    return rc;
}

int utimens_at(const BackingAt& at, const struct timespec times[2]) {
    if (unreachable(at)) return -1;
    return ::utimensat(at.dir, at.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int mkdir_at(const BackingAt& at, mode_t mode) {
    if (unreachable(at)) return -1;
    return ::mkdirat(at.dir, at.c_str(), mode);
}

int unlink_at(const BackingAt& at, bool folder) {
    if (unreachable(at)) return -1;
    // unlinkat removes a folder only with AT_REMOVEDIR, and then only an empty one.
    return ::unlinkat(at.dir, at.c_str(), folder ? AT_REMOVEDIR : 0);
}

int rename_at(const BackingAt& from, const BackingAt& to, unsigned flags) {
    if (unreachable(from) || unreachable(to)) return -1;
    return ::renameat2(from.dir, from.c_str(), to.dir, to.c_str(), flags);
}

int chown_at(const BackingAt& at, uid_t uid, gid_t gid) {
    if (unreachable(at)) return -1;
    return ::fchownat(at.dir, at.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

// For a path that is too long, only `rel` and the short prefix count toward the limit. The result
// works in this process alone, because /proc/self means the process that uses it.
std::filesystem::path PlaceholderStore::reachable_path(const std::string& rel) const {
    auto whole = backing_path(rel);
    const auto& root = folders_->root();
    if (whole.native().size() < PATH_MAX || !root) return whole;
    return fmt::format("/proc/self/fd/{}/{}", root->fd, rel);
}

// Splits at the last slash: "a/b/c.txt" becomes the descriptor of "a/b" and the name "c.txt", so
// the name stays short however deep the item lies.
BackingAt PlaceholderStore::at(const std::string& rel) const {
    const auto& root = folders_->root();
    // Without the folder's descriptor (it could not be opened) whole paths are all there is.
    if (!root) return BackingAt{AT_FDCWD, backing_path(rel).native()};
    if (rel.empty()) return BackingAt{root->fd, "."};
    const auto slash = rel.rfind('/');
    // The backing folder's own descriptor lives as long as the store.
    if (slash == std::string::npos) return BackingAt{root->fd, rel};
    auto folder = folders_->folder(rel.substr(0, slash));
    if (!folder) {
        // The failure is carried in the result, and the first call made with it reports this
        // errno.
        const int e = errno;
        return BackingAt{-1, rel.substr(slash + 1), nullptr, e};
    }
    const int fd = folder->fd;
    return BackingAt{fd, rel.substr(slash + 1), std::move(folder)};
}

std::filesystem::path PlaceholderStore::side_path(std::uint64_t inode) const { return side_entry(side_dir_, inode); }

// What the store wrote for the items it made just now, kept until their first read: a folder
// filled for a listing is read back at once, and its children's records need not come from disk
// again. An entry serves only while the item's inode, type, size and change and write times are
// as they were once its records were written; every other write of the store drops it first.
struct PlaceholderStore::FreshRecords {
    struct Fresh {
        struct stat st {};
        UnpackedState unpacked;
        std::vector<std::uint8_t> identity;
    };
    std::mutex mu;
    std::unordered_map<std::uint64_t, Fresh> by_inode;

    void keep(const struct stat& st, UnpackedState unpacked, std::span<const std::uint8_t> identity) {
        std::lock_guard lock(mu);
        // Emptying the whole table at the limit is enough, since a lost entry only costs a read
        // from disk.
        if (by_inode.size() >= kFreshLimit) by_inode.clear();
        by_inode.insert_or_assign(static_cast<std::uint64_t>(st.st_ino),
                                  Fresh{st, unpacked, {identity.begin(), identity.end()}});
    }
    // The entry is removed whether or not it still matches, so it answers one read at most.
    std::optional<Fresh> take(const struct stat& st) {
        std::lock_guard lock(mu);
        auto it = by_inode.find(static_cast<std::uint64_t>(st.st_ino));
        if (it == by_inode.end()) return std::nullopt;
        Fresh f = std::move(it->second);
        by_inode.erase(it);
        const auto same_time = [](const struct timespec& a, const struct timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        // The change time moves with attribute writes too, so a record changed by another process
        // is noticed even when size and write time are the same.
        if (f.st.st_dev != st.st_dev || f.st.st_mode != st.st_mode || f.st.st_size != st.st_size ||
            !same_time(f.st.st_ctim, st.st_ctim) || !same_time(f.st.st_mtim, st.st_mtim))
            return std::nullopt;
        return f;
    }
};

PlaceholderStore::PlaceholderStore(std::filesystem::path backing_dir, std::filesystem::path side_dir)
    : backing_dir_(std::move(backing_dir)),
      side_dir_(std::move(side_dir)),
      folders_(std::make_shared<FolderTable>(backing_dir_)),
      fresh_(std::make_shared<FreshRecords>()) {}

std::size_t PlaceholderStore::fresh_records() const {
    std::lock_guard lock(fresh_->mu);
    return fresh_->by_inode.size();
}

void PlaceholderStore::drop_fresh(std::uint64_t inode) const {
    std::lock_guard lock(fresh_->mu);
    fresh_->by_inode.erase(inode);
}

CfResult<std::optional<PlaceholderRecord>> PlaceholderStore::read(const std::string& rel) const {
    const ItemPath path(at(rel), backing_path(rel));
    auto st = lstat_path(path);
    if (!st) return tl::unexpected(st.error());
    return read(rel, *st, true);
}

// `st` must be the item's current stat, as it decides whether a remembered or stored record
// applies.
CfResult<std::optional<PlaceholderRecord>> PlaceholderStore::read(const std::string& rel, const struct stat& st,
                                                                  bool with_identity) const {
    auto fresh = fresh_->take(st);
    // An identity in the side store is read from there as always.
    if (fresh && !(with_identity && fresh->unpacked.identity_external && fresh->unpacked.identity_length > 0)) {
        PlaceholderRecord rec;
        rec.state = fresh->unpacked.state;
        rec.inode = st.st_ino;
        rec.identity_external = fresh->unpacked.identity_external;
        rec.is_directory = S_ISDIR(st.st_mode);
        rec.disk_size = rec.is_directory ? 0 : st.st_size;
        if (with_identity) rec.identity = std::move(fresh->identity);
        return std::optional<PlaceholderRecord>(std::move(rec));
    }
    const ItemPath path(at(rel), backing_path(rel));
    return read_record(target(path), st, with_identity, side_dir_);
}

// Reads from the descriptor and leaves the remembered records alone.
CfResult<std::optional<PlaceholderRecord>> PlaceholderStore::read_open(int fd, const struct stat& st,
                                                                       bool with_identity) const {
    return read_record(Target{nullptr, fd}, st, with_identity, side_dir_);
}

CfVoid PlaceholderStore::write(const std::string& rel, const PlaceholderState& state,
                               std::span<const std::uint8_t> identity) {
    if (identity.size() > kMaxIdentityLength)
        return cf_fail(hr::kInvalidArg, fmt::format("identity of {} bytes exceeds {} bytes", identity.size(), kMaxIdentityLength));
    const ItemPath path(at(rel), backing_path(rel));
    auto st = lstat_path(path);
    if (!st) return tl::unexpected(st.error());
    std::uint64_t inode = st->st_ino;
    drop_fresh(inode);
    bool external = identity.size() > kInlineIdentityLimit;
    // Each branch also removes what the other would have left, since the item may have had an
    // identity of the other kind before.
    if (external) {
        (void)base::make_private_folder(side_dir_);  // a failure shows in the write below
        if (auto w = write_file_atomically(side_path(inode), identity); !w) return w;
        remove_xattr(path, kIdentityXattr);
    } else {
        ::unlink(side_path(inode).c_str());
        if (identity.empty()) {
            remove_xattr(path, kIdentityXattr);
        } else if (auto w = write_xattr(path, kIdentityXattr, identity); !w) {
            return w;
        }
    }
    // Written after the identity, so the new length and place are recorded only once the bytes
    // they describe are stored.
    auto packed = pack_state(state, inode, external, static_cast<std::uint32_t>(identity.size()));
    if (auto w = write_xattr(path, kStateXattr, packed); !w) return w;
    remove_xattr(path, kAttributesXattr);
    remove_xattr(path, kModeXattr);  // the record holds it now
    return {};
}

// For an item just created: it removes no earlier identity, attributes or mode, as `write` does.
// `st` must come from the same descriptor, because its inode goes into the record and names the
// side entry.
CfVoid PlaceholderStore::write_new_open(int fd, const struct stat& st, const PlaceholderState& state,
                                        std::span<const std::uint8_t> identity, bool read_soon) {
    if (identity.size() > kMaxIdentityLength)
        return cf_fail(hr::kInvalidArg, fmt::format("identity of {} bytes exceeds {} bytes", identity.size(), kMaxIdentityLength));
    const Target target{nullptr, fd};
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    const bool external = identity.size() > kInlineIdentityLimit;
    if (external) {
        (void)base::make_private_folder(side_dir_);  // a failure shows in the write below
        if (auto w = write_file_atomically(side_path(inode), identity); !w) return w;
    } else if (!identity.empty()) {
        if (auto w = write_xattr(target, kIdentityXattr, identity); !w) return w;
    }
    const auto length = static_cast<std::uint32_t>(identity.size());
    if (auto w = write_xattr(target, kStateXattr, pack_state(state, inode, external, length)); !w) return w;
    if (!read_soon) return {};
    // The change time as the records left it, for the next read to know them unchanged.
    struct stat after {};
    // If this fails the entry is simply not kept, and the next read goes to disk.
    if (::fstat(fd, &after) == 0) fresh_->keep(after, UnpackedState{state, inode, external, length}, identity);
    return {};
}

CfVoid PlaceholderStore::write_state(const std::string& rel, const PlaceholderState& state) {
    const ItemPath path(at(rel), backing_path(rel));
    auto st = lstat_path(path);
    if (!st) return tl::unexpected(st.error());
    drop_fresh(st->st_ino);
    return write_state_record(target(path), *st, state);
}

CfVoid PlaceholderStore::write_state_open(int fd, const PlaceholderState& state) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return tl::unexpected(error_from_errno(errno, fmt::format("fstat(descriptor {})", fd)));
    drop_fresh(st.st_ino);
    return write_state_record(Target{nullptr, fd}, st, state);
}

// Removes what is kept outside the file under its inode number. An item without a side entry is
// fine, as the result of the unlink is ignored.
void PlaceholderStore::forget(std::uint64_t inode) {
    drop_fresh(inode);
    ::unlink(side_path(inode).c_str());
}

void PlaceholderStore::clear(const std::string& rel) {
    const ItemPath path(at(rel), backing_path(rel));
    struct stat st{};
    if (lstat_at(path.at(), &st) != 0) return;
    drop_fresh(st.st_ino);
    // The item shows the mode it showed as a placeholder.
    if (auto rec = read_record(target(path), st, false, side_dir_); rec && *rec && (*rec)->state.mode)
        (void)write_mode(target(path), (*rec)->state.mode);
    // The mode had to be read before this, as it lives in the state record. Removing the state
    // ahead of the identity means a stop in between leaves a plain item, not a placeholder whose
    // identity is gone.
    remove_xattr(path, kStateXattr);
    remove_xattr(path, kIdentityXattr);
    forget(st.st_ino);
}

// Zero stands for no attributes kept as well as for a value that cannot be read.
std::uint32_t PlaceholderStore::plain_attributes(const std::string& rel) const {
    const ItemPath path(at(rel), backing_path(rel));
    auto raw = read_xattr(path, kAttributesXattr);
    if (!raw || !*raw || (*raw)->size() != 4) return 0;
    return get_u32(**raw, 0);
}

CfVoid PlaceholderStore::set_plain_attributes(const std::string& rel, std::uint32_t bits) {
    std::vector<std::uint8_t> b(4);
    put_u32(b, 0, bits);
    const ItemPath path(at(rel), backing_path(rel));
    return write_xattr(path, kAttributesXattr, b);
}

std::optional<std::uint32_t> PlaceholderStore::plain_mode(const std::string& rel) const {
    const ItemPath path(at(rel), backing_path(rel));
    return read_mode(target(path));
}

std::optional<std::uint32_t> PlaceholderStore::plain_mode_open(int fd) const { return read_mode(Target{nullptr, fd}); }

CfVoid PlaceholderStore::set_plain_mode(const std::string& rel, std::optional<std::uint32_t> mode) {
    const ItemPath path(at(rel), backing_path(rel));
    return write_mode(target(path), mode);
}

CfVoid PlaceholderStore::set_plain_mode_open(int fd, std::optional<std::uint32_t> mode) {
    return write_mode(Target{nullptr, fd}, mode);
}

}  // namespace quilta::cf
