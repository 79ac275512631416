// Stands where the macOS edition runs its File Provider extensions: says so on standard error and
// exits 1. Built twice with a different line (QUILTA_STUB_LINE).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#ifndef QUILTA_STUB_LINE
#error "QUILTA_STUB_LINE must name the line to write"
#endif

namespace {

// The system's message for an errno, without trailing white space, as "text (os error N)".
std::string describe(int code) {
    std::string text = std::strerror(code);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    return text + " (os error " + std::to_string(code) + ")";
}

// Writes all of `data` to fd 2. Returns an empty string on success (or when there is no standard
// error at all), else the failure's description.
std::string write_all(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EBADF) return {};  // no standard error: counts as written
            return describe(errno);
        }
        if (n == 0) return "failed to write whole buffer";
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

int main() {
    // A closed pipe must give exit status 101, not death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    static const char line[] = QUILTA_STUB_LINE;
    std::string error = write_all(line, sizeof(line) - 1);
    if (!error.empty()) {
        std::string report = "failed printing to stderr: " + error + "\n";
        (void)write_all(report.data(), report.size());
        return 101;
    }
    return 1;
}
