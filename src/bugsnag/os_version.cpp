/*
 * Builds one line of text naming the system from the os-release PRETTY_NAME and the kernel
 * release. probe_os_version takes the text of the first readable os-release file, has
 * os_release_pretty_name pick out the name, then asks the given source or uname for the release; a
 * part that is empty or not valid UTF-8 is dropped. os_version keeps the result in a static
 * OsVersionCache, so later calls probe nothing.
 */
#include "bugsnag/os_version.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "json/utf8.hpp"

namespace quilta::bugsnag {
namespace {

std::optional<std::string> uname_release() {
    utsname info{};
    if (::uname(&info) != 0) return std::nullopt;
    return std::string(info.release);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// A shell-style value: one pair of matching quotes removed, backslash escapes inside double quotes.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'') return std::string(value);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Drops the backslash and keeps the next character as it stands, so \n gives the
            // letter n, not a line break.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return std::string(value);
}

}  // namespace

std::optional<std::string> os_release_pretty_name(std::string_view text) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, kKey.size()) != kKey) continue;
        auto value = json::trim_unicode_whitespace(unquote(line.substr(kKey.size())));
        // The first PRETTY_NAME line decides: a bad value gives none, without trying later lines.
        if (value.empty() || !json::is_valid_utf8(value)) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::string probe_os_version(const OsProbeSources& sources) {
    std::optional<std::string> name;
    for (const auto& path : sources.os_release) {
        auto text = read_text(path);
        if (!text) continue;
        name = os_release_pretty_name(*text);
        // The first readable file ends the search even when it holds no name.
        break;
    }
    auto release = sources.kernel_release ? sources.kernel_release() : uname_release();
    if (release) {
        *release = json::trim_unicode_whitespace(*release);
        if (release->empty() || !json::is_valid_utf8(*release)) release.reset();
    }
    if (name && release) return *name + " " + *release;
    if (name) return *name;
    if (release) return *release;
    return "unknown";
}

std::string OsVersionCache::get() {
    // call_once makes value_ visible to each caller that returns from it, so the read below needs
    // no lock.
    std::call_once(once_, [this] { value_ = probe_ ? probe_() : std::string("unknown"); });
    return value_;
}

std::string os_version() {
    static OsVersionCache cache([] { return probe_os_version(); });
    return cache.get();
}

}  // namespace quilta::bugsnag
