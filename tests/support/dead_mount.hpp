// A mount whose server died, as a run killed with SIGKILL leaves it: a child mounts `root` with an
// empty file system and is killed. Needs /dev/fuse and the right to mount (root).
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#endif
#include <fuse3/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/cloudfiles/fuse/fuse_front.hpp"

namespace quilta::testing {

inline bool leave_dead_mount(const std::filesystem::path& root) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    pid_t child = ::fork();
    if (child == 0) {
        char arg0[] = "dead";
        char* argv[] = {arg0, nullptr};
        struct fuse_args args = FUSE_ARGS_INIT(1, argv);
        struct fuse_operations ops {};
        struct fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
        char ok = (f && fuse_mount(f, root.c_str()) == 0) ? 1 : 0;
        [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    [[maybe_unused]] auto r = ::read(ready[0], &ok, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return ok == 1 && cf::is_dead_mount(root);
}

// Takes away what a test left dead at `root`, whatever the test's outcome.
struct DetachDeadMount {
    std::filesystem::path root;
    ~DetachDeadMount() {
        if (cf::is_dead_mount(root)) ::umount2(root.c_str(), MNT_DETACH);
    }
};

}  // namespace quilta::testing
