/*
 * Makes the program the handler for a link scheme by writing a desktop entry and then running
 * xdg-mime to select it. The text and its quoting build on the autostart helpers, and run_program
 * starts the tool and turns its exit into a result.
 */
#include "platform/shell/deep_link_registration.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "context/app_identity.hpp"
#include "platform/shell/autostart.hpp"

extern char** environ;

namespace quilta::shell {

std::filesystem::path deep_link_entry_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An unset or empty XDG_DATA_HOME falls back to .local/share under HOME.
    std::filesystem::path base = xdg && *xdg ? xdg : std::filesystem::path(home ? home : "") / ".local" / "share";
    return base / "applications" / fmt::format("{}.desktop", context::kAppIdentifier);
}

std::string deep_link_entry_text(std::string_view name, const std::filesystem::path& executable, std::string_view scheme) {
    // %u: the launcher passes the link as one argument; NoDisplay keeps the entry out of menus.
    return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nNoDisplay=true\nMimeType=x-scheme-handler/{};\n",
                       name, desktop_exec_quote(executable), scheme);
}

VoidResult run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("No program to run");
    std::vector<char*> args;
    // posix_spawnp wants non-const pointers. They point into the strings of argv, which stay alive
    // and unchanged during the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The null pointer marks the end of the argument list.
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    // posix_spawnp returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) return fail(fmt::format("Failed to run {}: {}", argv[0], std::strerror(rc)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handled by this process can interrupt the wait; the child is still running
        // then, so the wait is repeated.
        if (errno != EINTR) return fail(fmt::format("Failed to wait for {}: {}", argv[0], std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return fail(fmt::format("{} exited with status {}", argv[0], WEXITSTATUS(status)));
    // The child did not exit by itself, so there is no exit status to report, only the signal.
    return fail(fmt::format("{} ended by signal {}", argv[0], WTERMSIG(status)));
}

VoidResult register_deep_link_scheme(const std::filesystem::path& entry, std::string_view name,
                                     const std::filesystem::path& executable, std::string_view scheme) {
    if (auto written = write_desktop_entry(entry, deep_link_entry_text(name, executable, scheme)); !written)
        return fail(fmt::format("Failed to write {}: {}", entry.string(), written.error().message));
    // The entry must exist before xdg-mime is told to use it. The tool takes the file name without
    // its folder. If it fails, its error is returned and the written entry stays in place.
    return run_program({"xdg-mime", "default", entry.filename().string(), fmt::format("x-scheme-handler/{}", scheme)});
}

}  // namespace quilta::shell
