// Mounting through fusermount3, and the bare mount point's entries taken into the backing folder.
#include "platform/cloudfiles/fuse/fuse_internal.hpp"

#include <dirent.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace quilta::cf::fuse_detail {

namespace {
constexpr const log::Logger& logger = fuse_logger;
}

namespace {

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

}  // namespace

bool run_fusermount_detach(const std::filesystem::path& root) {
    pid_t pid = spawn_fusermount({"-u", "-z", "--", root.string()}, -1);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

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

}  // namespace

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

}  // namespace quilta::cf::fuse_detail
