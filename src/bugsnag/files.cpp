/*
 * Writes a file by filling a temporary sibling and renaming it over the target, and reads a file
 * whole into a string. Both functions keep their descriptor in a small owner that closes it on
 * early returns too, and turn errno into the error text they give back.
 */
#include "bugsnag/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/private_files.hpp"

namespace quilta::bugsnag {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Returns close's result, which the destructor drops. Setting fd_ to -1 keeps the destructor
    // from closing the same number again.
    int release_close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view text, bool sync) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    Fd fd(base::open_private_file(tmp, O_TRUNC));
    if (fd.get() < 0) return fail(os_error(errno));
    // A write may take only part of the text, so each round continues at `done`; an interrupted
    // call is retried.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    // The flush must come before the rename, or a power loss could leave the final name on
    // incomplete data.
    if (sync && ::fsync(fd.get()) != 0) return fail(os_error(errno));
    if (fd.release_close() != 0) return fail(os_error(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
    return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing) {
    if (missing) *missing = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (missing) *missing = err == ENOENT;
        return fail(os_error(err));
    }
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace quilta::bugsnag
