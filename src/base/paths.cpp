/*
 * Finds the program's folders from environment variables, falling back on the user's home
 * directory, and holds small checks on names and texts. A folder for the program's own data starts
 * from an XDG variable or a default under the home directory, then gets the application identifier
 * appended. When no base can be found, the data folders stop the program, the log folder reports
 * an error and the sync root falls back on "/". Nothing is cached, so a changed environment shows
 * in the next call.
 */
#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "context/app_identity.hpp"
#include "runtime/runtime.hpp"

namespace quilta::base {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so an empty HOME leads on to the password database.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path p(value);
    // Relative XDG values are to be ignored; HOME is taken as the system gives it.
    if (p.is_relative() && std::string_view(name) != "HOME") return std::nullopt;
    return p;
}

// The strings in `entry` point into `buffer`, so the result is built as a path of its own before
// the buffer goes away.
std::optional<fs::path> password_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit; 16384 bytes is then only a first guess.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles, 16384 to 32768 and so on, until
        // it holds 1 MiB, so the loop ends even if ERANGE keeps coming.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an entry gives rc 0 with `found` null, so both are tested.
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

std::optional<fs::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    return password_database_home();
}

// $VAR, else ~/fallback.
std::optional<fs::path> xdg_dir(const char* var, std::string_view fallback) {
    if (auto dir = absolute_env(var)) return dir;
    if (auto home = home_dir()) return *home / fs::path(fallback);
    return std::nullopt;
}

fs::path app_dir_or_stop(const char* var, std::string_view fallback) {
    auto base = xdg_dir(var, fallback);
    // The dereference after this relies on rt::fatal not returning.
    if (!base) rt::fatal(fmt::format("Cannot resolve {} or a home directory for the application's data", var));
    return *base / std::string(context::kAppIdentifier);
}

}  // namespace

std::optional<fs::path> home_directory() { return home_dir(); }

fs::path default_sync_root_path() {
    auto home = home_dir();
    // Without any home directory the root still has a definite, if odd, place.
    return (home ? *home : fs::path("/")) / "Quilta";
}

fs::path resolve_app_data_path(std::initializer_list<std::string_view> components) {
    fs::path p = app_dir_or_stop("XDG_CONFIG_HOME", ".config");
    // `/=` drops what came before when the right side is absolute: appending "/x" gives "/x", so
    // each component must be a plain name.
    for (auto c : components) p /= fs::path(c);
    return p;
}

fs::path resolve_app_data_path(const std::vector<std::string>& components) {
    fs::path p = app_dir_or_stop("XDG_CONFIG_HOME", ".config");
    for (const auto& c : components) p /= fs::path(c);
    return p;
}

fs::path resolve_local_data_path(std::string_view component) {
    return app_dir_or_stop("XDG_DATA_HOME", ".local/share") / fs::path(component);
}

Result<fs::path> resolve_log_directory() {
    auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
    if (!base) return fail("Cannot resolve the log directory: neither XDG_STATE_HOME nor a home directory is known");
    return *base / std::string(context::kAppIdentifier) / "logs";
}

VoidResult validate_name_component(std::string_view name) {
    if (name.empty()) return fail("the name is empty");
    if (name == "." || name == "..")
        return fail(fmt::format("\"{}\" is not a name \u2014 it refers to a directory relative to this one", name));
    for (char c : name) {
        if (c == '/') return fail("it contains '/', which separates directories rather than naming one");
        // The system cuts a path at a NUL, so "..\0x" would reach the parent.
        if (c == '\0') return fail("it contains a NUL character, which no file name may hold");
    }
    return {};
}

namespace {

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z and ignores the locale; the bytes of non-ASCII letters must match
        // exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

template <class Names>
bool any_equal(std::string_view text, const Names& names) {
    for (std::string_view n : names)
        if (eq_ignore_ascii_case(text, n)) return true;
    return false;
}

}  // namespace

bool equals_any_ignore_ascii_case(std::string_view text, std::initializer_list<std::string_view> names) {
    return any_equal(text, names);
}

bool equals_any_ignore_ascii_case(std::string_view text, const std::vector<std::string_view>& names) {
    return any_equal(text, names);
}

// Case matters here, unlike in the comparisons above: "Share" is an error.
Result<ContainerType> parse_container_type(std::string_view text) {
    if (text == "workspace") return ContainerType::Workspace;
    if (text == "share") return ContainerType::Share;
    return fail(fmt::format("Unknown container type: {}", text));
}

std::string_view container_type_text(ContainerType type) {
    return type == ContainerType::Workspace ? "workspace" : "share";
}

}  // namespace quilta::base
