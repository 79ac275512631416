/*
 * Creates, opens, copies and narrows files and folders so that only their owner has access. Modes
 * are set again after creation where needed, because the umask alters the mode asked for. Folders
 * are made one path part at a time, while a file is opened and narrowed through the same
 * descriptor. The tree walk applies narrow_to_private to each folder it reaches and logs failures
 * instead of returning them.
 */
#include "base/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"

namespace quilta::base {

namespace fs = std::filesystem;

namespace {

const log::Logger logger("quilta_desktop_lib::private_files");

tl::unexpected<Error> fail_errno(std::string_view what, const fs::path& path, int err) {
    return fail(fmt::format("Failed to {} {}: {}", what, path.string(), std::strerror(err)));
}

// The umask may have taken owner bits as well, so what was made is set, not trusted.
VoidResult make_one(const fs::path& dir, bool& made) {
    // Reset on each call, so after make_private_folder's loop it tells about the last part alone.
    made = false;
    if (::mkdir(dir.c_str(), kPrivateFolderMode) == 0) {
        made = true;
        if (::chmod(dir.c_str(), kPrivateFolderMode) != 0) return fail_errno("set the mode of", dir, errno);
        return {};
    }
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as a folder. A plain file in the way
    // is reported as "Not a directory" rather than "File exists".
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail_errno("create folder", dir, err == EEXIST ? ENOTDIR : err);
}

VoidResult write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

VoidResult copy_bytes(int in, int out) {
    bool plain = false;
    char buffer[64 * 1024];
    while (true) {
        ssize_t n;
        if (!plain) {
            // With null offsets both descriptors' own positions move on, so the switch to read and
            // write continues where this stopped. One call asks for at most 1 GiB; the loop goes
            // on until 0 marks the end.
            n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain = true;
                continue;
            }
        } else {
            n = ::read(in, buffer, sizeof buffer);
            if (n > 0) {
                if (auto w = write_all(out, buffer, static_cast<std::size_t>(n)); !w) return w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) return {};
    }
}

void narrow_logging(const fs::path& path) {
    if (auto narrowed = narrow_to_private(path); !narrowed)
        logger.warn("Failed to make a folder of the program private", {{"path", path.string()}, {"error", narrowed.error().message}});
}

}  // namespace

// At depth 0 only `dir` itself is narrowed; depth 1 adds its direct subfolders. Files are not
// touched.
void narrow_folder_tree(const fs::path& dir, int depth) {
    narrow_logging(dir);
    if (depth == 0) return;
    std::error_code ec;
    // is_directory follows links, so the link test comes first and keeps the walk inside the tree.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_symlink(ec) && it->is_directory(ec)) narrow_folder_tree(it->path(), depth - 1);
}

VoidResult make_private_folder(const fs::path& dir) {
    if (dir.empty()) return fail("Failed to create folder: the path is empty");
    fs::path at;
    bool made = false;
    for (const auto& part : dir) {
        at /= part;
        if (at == at.root_path()) continue;
        if (auto one = make_one(at, made); !one) return one;
    }
    return made ? VoidResult{} : narrow_to_private(dir);
}

VoidResult narrow_to_private(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? VoidResult{} : fail_errno("read the mode of", path, errno);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return {};
    const unsigned wanted = S_ISDIR(st.st_mode) ? kPrivateFolderMode : kPrivateFileMode;
    // 07777 includes the setuid, setgid and sticky bits, so a folder at 02700 is also reset to
    // 0700.
    if ((st.st_mode & 07777) == wanted) return {};
    if (::chmod(path.c_str(), wanted) != 0) return fail_errno("set the mode of", path, errno);
    return {};
}

int open_private_file(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, kPrivateFileMode);
    if (fd < 0) return -1;
    struct stat st {};
    // The mode given to open counts only for a new file, and the umask cuts it, so the
    // descriptor's actual mode is checked and set.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != kPrivateFileMode && ::fchmod(fd, kPrivateFileMode) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

VoidResult copy_to_private_file(const fs::path& source, const fs::path& dest) {
    // Opened before `dest`, so a source that cannot be opened leaves `dest` untouched.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail_errno("open", source, errno);
    const int out = open_private_file(dest, O_TRUNC);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return fail_errno("create", dest, err);
    }
    auto copied = copy_bytes(in, out);
    ::close(in);
    // A delayed write error may show only at close, so its result counts as part of the copy.
    const bool closed = ::close(out) == 0;
    if (!copied) return fail(fmt::format("Failed to copy {} to {}: {}", source.string(), dest.string(), copied.error().message));
    if (!closed) return fail_errno("write", dest, errno);
    return {};
}

void narrow_program_folders() {
    narrow_folder_tree(resolve_app_data_path(), 2);
    // The component is stripped again at once: parent_path gives the data folder itself.
    narrow_folder_tree(resolve_local_data_path("uploads").parent_path(), 2);
    if (auto logs = resolve_log_directory()) narrow_folder_tree(logs->parent_path(), 1);
}

}  // namespace quilta::base
