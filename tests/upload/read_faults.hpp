// Reads of one file failing with EIO, as a disk with a bad region would answer them: from the
// N-th read of that file on (counted from arming, over every descriptor opened on it), each
// read() and pread() of it fails. The test binary's own definitions of those calls come before
// the C library's; unarmed, they pass straight through.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quilta::upload::testing {

struct ReadFaults {
    static void arm(const std::filesystem::path& path, std::uint64_t from_nth);
    static void disarm();
};

// Disarms on leaving scope, so a failed assertion leaves no fault behind for the next test.
struct ScopedReadFaults {
    ScopedReadFaults(const std::filesystem::path& path, std::uint64_t from_nth) { ReadFaults::arm(path, from_nth); }
    ~ScopedReadFaults() { ReadFaults::disarm(); }
    ScopedReadFaults(const ScopedReadFaults&) = delete;
    ScopedReadFaults& operator=(const ScopedReadFaults&) = delete;
};

}  // namespace quilta::upload::testing
