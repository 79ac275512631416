/*
 * Stands in for read, pread and pread64 throughout the test binary so that chosen reads of one
 * file can fail. Each call resolves its descriptor to a path and compares it with the armed one; a
 * match is counted and, once the count is high enough, gets EIO. Other calls go on to the next
 * definition the dynamic linker finds. The armed path and the counters are one process-wide state,
 * which arming sets and every thread's reads consult.
 */
#include "tests/upload/read_faults.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace quilta::upload::testing {
namespace {

// The mutex guards only the path; the flag and the counters are atomics.
struct ReadFaultState {
    std::atomic<bool> armed{false};
    std::atomic<std::uint64_t> from{0};
    std::atomic<std::uint64_t> seen{0};
    std::mutex mutex;
    std::string path;
};

ReadFaultState& read_fault_state() {
    static ReadFaultState s;
    return s;
}

// Whether this read of `fd` is to fail; counts it when `fd` is the armed file.
bool read_fails(int fd) {
    auto& s = read_fault_state();
    // While unarmed, a read costs one atomic load and takes no lock.
    if (!s.armed.load(std::memory_order_acquire)) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    {
        std::lock_guard lock(s.mutex);
        // readlink adds no terminator, so the comparison is bounded by the length it returned.
        if (s.path.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) != 0) return false;
    }
    // fetch_add returns the count before this read: with from = 2, reads 0 and 1 pass and the
    // third fails.
    return s.seen.fetch_add(1) >= s.from.load();
}

template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void ReadFaults::arm(const std::filesystem::path& path, std::uint64_t from_nth) {
    auto& s = read_fault_state();
    // Off while the path and counters change; the release store at the end publishes them.
    s.armed.store(false);
    {
        std::lock_guard lock(s.mutex);
        // The link in /proc holds an absolute path, so a relative one would never match.
        s.path = std::filesystem::absolute(path).lexically_normal().string();
    }
    s.from.store(from_nth);
    s.seen.store(0);
    s.armed.store(true, std::memory_order_release);
}

void ReadFaults::disarm() { read_fault_state().armed.store(false); }

}  // namespace quilta::upload::testing

namespace {

// EIO for a read of the armed file, else the call the C library would have made.
template <class Real, class... Args>
ssize_t read_or_fail(Real real, int fd, Args... args) {
    if (quilta::upload::testing::read_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, args...);
}

using quilta::upload::testing::next_definition;

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    static const auto real = next_definition<ssize_t (*)(int, void*, size_t)>("read");
    return read_or_fail(real, fd, buf, count);
}

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static const auto real = next_definition<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return read_or_fail(real, fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    static const auto real = next_definition<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return read_or_fail(real, fd, buf, count, offset);
}
