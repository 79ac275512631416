// A real FUSE mount of a temp sync root with the test provider, and small helpers for tests that
// drive it with system calls and programs. Skipped, with the reason, where mounting is not possible.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/cloudfiles/fuse/fuse_front.hpp"
#include "tests/cloudfiles/feed_scenario.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/run_program.hpp"

namespace quilta::cf::testing {

inline std::vector<std::string> list_names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {"<opendir failed: " + std::string(std::strerror(errno)) + ">"};
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A one-way switch whose waits are bounded.
class Flag {
public:
    void raise() {
        std::lock_guard lock(mu_);
        up_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return up_; });
    }
    void reset() {
        std::lock_guard lock(mu_);
        up_ = false;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool up_ = false;
};

// A separate process reading one block at `offset`, so it can be killed mid-read.
inline pid_t start_reader(const std::string& path, std::int64_t offset) {
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDONLY);
        char buf[4096];
        (void)::pread(fd, buf, sizeof buf, offset);
        ::_exit(0);
    }
    return child;
}

// With `ordinary_user` set before SetUp, the mount serves as an ordinary user's program would
// (its threads and the layer's without root's bypass of mode bits; the mount itself is still
// made as root, as /dev/fuse asks) and `run` starts programs the same way.
class FuseFrontTest : public LayerTest {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available here";
        if (ordinary_user) {
            bypass_dropped.emplace();
            if (!bypass_dropped->ok()) GTEST_SKIP() << "capabilities cannot be dropped here";
        }
        LayerTest::SetUp();
        // Every wait on the provider is bounded, so a fault fails the test instead of hanging it.
        layer->set_ticket_timeout(std::chrono::seconds(20));
        auto m = FuseFront::mount(layer, root, options);
        if (!m && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << m.error().message;
        ASSERT_TRUE(m) << m.error().message;
        fuse = std::move(*m);
    }
    void TearDown() override {
        fuse.reset();
        if (layer) LayerTest::TearDown();
        bypass_dropped.reset();
    }
    int count(CallbackType t) { return static_cast<int>(provider->seen_of(t).size()); }
    // `argv` in `cwd` (empty: this process's), as the fixture's user.
    quilta::testing::Run run(std::vector<std::string> argv, const std::filesystem::path& cwd = {}) {
        return quilta::testing::run_program(ordinary_user ? quilta::testing::as_ordinary_user(std::move(argv)) : argv,
                                            tmp.path(), cwd);
    }

    FuseMountOptions options;
    bool ordinary_user = false;
    std::optional<quilta::testing::WithoutRootBypass> bypass_dropped;
    std::unique_ptr<FuseFront> fuse;
};

}  // namespace quilta::cf::testing
