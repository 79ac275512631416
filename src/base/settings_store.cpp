/*
 * Holds JSON settings files in memory, with one shared SettingsStore per path for the life of the
 * process. The first open reads the file; later opens return the same object, so changes made to
 * the file from outside are not seen. Changes touch memory only, until save writes all entries to
 * a temporary file and renames it over the old one. One mutex guards the entries, a second one
 * orders the saves, and the registry has its own.
 */
#include "base/settings_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/private_files.hpp"

namespace quilta::base {

namespace fs = std::filesystem;

namespace {

const log::Logger logger("quilta_desktop_lib::settings");

std::string errno_text(int err) { return std::strerror(err); }

// Reads the whole file; nullopt text with no error when it does not exist.
Result<std::optional<std::string>> read_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(fmt::format("{}: {}", file.string(), errno_text(errno)));
    }
    std::string text;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(fmt::format("{}: {}", file.string(), errno_text(err)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

VoidResult write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Replaces `file` with `data` so that a reader (or a crash) sees the old or the new content whole.
VoidResult write_atomically(const fs::path& file, std::string_view data) {
    if (auto made = make_private_folder(file.parent_path()); !made) return made;
    // The temporary file sits in the same folder because rename cannot cross file systems. For
    // "d/x.json" it is "d/.x.json.tmp-" and six characters that mkstemp fills in place.
    std::string tmp = (file.parent_path() / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return fail(fmt::format("{}: {}", tmp, errno_text(errno)));
    // For failures while `fd` is still open. Once close has been called, even without success, the
    // descriptor must not be closed again, so later failures only unlink.
    auto abandon = [&](std::string why) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(fmt::format("{}: {}", file.string(), why));
    };
    ::fchmod(fd, 0600);
    if (auto w = write_all(fd, data); !w) return abandon(w.error().message);
    // Synced before the rename; otherwise a crash could leave the new name on content that never
    // reached the disk.
    if (::fsync(fd) != 0) return abandon(errno_text(errno));
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return fail(fmt::format("{}: {}", file.string(), errno_text(errno)));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(fmt::format("{}: {}", file.string(), errno_text(err)));
    }
    // Make the rename itself durable.
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures here are not reported, since the new content is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Result<nlohmann::json> load_entries(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return tl::unexpected(text.error());
    // A missing, empty or blank file counts as empty settings, with no backup or warning.
    if (!*text || blank(**text)) return nlohmann::json::object();

    std::string why;
    try {
        auto parsed = nlohmann::json::parse(**text);
        // Valid JSON such as [1] is turned down too, as the store looks its entries up by key.
        if (parsed.is_object()) return parsed;
        why = "the file does not hold a JSON object";
    } catch (const nlohmann::json::exception& e) {
        why = e.what();
    }
    // Keep what was there before anything can overwrite it; without the copy, refuse to open.
    fs::path backup = file;
    // "x.json" is kept as "x.json.bak", replacing the copy of an earlier failure.
    backup += ".bak";
    if (auto kept = write_atomically(backup, **text); !kept)
        return fail(fmt::format("{} cannot be parsed ({}) and no copy could be kept: {}", file.string(), why,
                                kept.error().message));
    logger.warn("Settings file could not be parsed; kept a copy and started empty",
                {{"path", file.string()}, {"backup", backup.string()}, {"error", why}});
    return nlohmann::json::object();
}

struct Registry {
    std::mutex mutex;
    std::map<fs::path, std::shared_ptr<SettingsStore>> stores;
};

Registry& registry() {
    static auto* r = new Registry;  // lives to the end of the process, like the stores
    return *r;
}

}  // namespace

SettingsStore::SettingsStore(fs::path path, nlohmann::json entries) : path_(std::move(path)), entries_(std::move(entries)) {}

std::optional<nlohmann::json> SettingsStore::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Returns a copy, so the caller holds nothing that a later set could change.
    return *it;
}

bool SettingsStore::has(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

void SettingsStore::set(std::string key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    entries_[std::move(key)] = std::move(value);
}

bool SettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

std::vector<std::string> SettingsStore::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) out.push_back(it.key());
    return out;
}

nlohmann::json SettingsStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

VoidResult SettingsStore::save() const {
    // Held over both the snapshot and the write, so an older snapshot cannot land on top of a
    // newer one. The entries' own mutex is held only while copying, so get and set do not wait for
    // the disk.
    std::lock_guard order(save_mutex_);
    // Invalid UTF-8 is written as U+FFFD; the default handler would throw.
    std::string text = entries().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return write_atomically(path_, text);
}

Result<std::shared_ptr<SettingsStore>> open_store(const fs::path& file) {
    // "d/../x.json" and "x.json" share one store this way. Links are not resolved, so a file also
    // reached through a link gets a second store.
    const fs::path key = fs::absolute(file).lexically_normal();
    auto& reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        if (auto it = reg.stores.find(key); it != reg.stores.end()) return it->second;
    }
    // Read outside the lock; if two first opens race, the first one registered wins.
    auto entries = load_entries(key);
    if (!entries) return tl::unexpected(entries.error());
    std::lock_guard lock(reg.mutex);
    // The loser of a race finds the key taken, drops what it read and returns the winner's store.
    // The null placeholder is filled before the lock is released.
    auto [it, inserted] = reg.stores.try_emplace(key, nullptr);
    if (inserted) it->second = std::make_shared<SettingsStore>(key, std::move(*entries));
    return it->second;
}

Result<std::shared_ptr<SettingsStore>> open_settings_store() {
    // With neither XDG_CONFIG_HOME nor a home directory this stops the program instead of
    // returning an error.
    return open_store(resolve_app_data_path({kSettingsFileName}));
}

}  // namespace quilta::base
