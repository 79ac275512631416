// The operating-system version text every report's Device carries: the distribution's
// PRETTY_NAME and the kernel release, probed once per process and cached.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quilta::bugsnag {

struct OsProbeSources {
    // Tried in order; the first readable one gives PRETTY_NAME.
    std::vector<std::filesystem::path> os_release{"/etc/os-release", "/usr/lib/os-release"};
    // The kernel release (uname(2)); none when it cannot be read.
    std::function<std::optional<std::string>()> kernel_release;
};

// "{PRETTY_NAME} {kernel release}", either part alone when the other is missing, "unknown"
// when neither can be read. Never fails.
std::string probe_os_version(const OsProbeSources& sources = {});

// The value of PRETTY_NAME in os-release text (quotes and escapes removed); none without one.
std::optional<std::string> os_release_pretty_name(std::string_view text);

// Runs its probe once, the first time a caller asks; callers arriving meanwhile wait for it.
class OsVersionCache {
public:
    explicit OsVersionCache(std::function<std::string()> probe) : probe_(std::move(probe)) {}
    std::string get();

private:
    std::function<std::string()> probe_;
    std::once_flag once_;
    std::string value_;
};

// The process's cached text (probe_os_version with the real sources).
std::string os_version();

}  // namespace quilta::bugsnag
