/*
 * Keeps the registered sync roots as one JSON file each, named after the escaped id, and finds the
 * root that a path belongs to. Registration checks the input, refuses overlapping roots, makes the
 * private folders and then swaps the record into place. Lookups by path go through all(), which
 * reuses the last directory read while the folder's modification time is unchanged; a lookup by id
 * reads its file directly. One mutex puts registering and unregistering in sequence and a second
 * one guards the cache; where both are held, the cache one is taken last.
 */
#include "platform/cloudfiles/registry.hpp"

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/private_files.hpp"

namespace quilta::cf {
namespace {

constexpr const char* kRecordSuffix = ".json";

// write may take only part of the text or be interrupted by a signal, so it is repeated until all
// bytes are out. Success needs the full length and a clean close, because some file systems report
// a failed write only at close.
CfVoid write_private(const std::filesystem::path& file, const std::string& text) {
    const int fd = base::open_private_file(file, O_TRUNC);
    if (fd < 0) return tl::unexpected(error_from_errno(errno, fmt::format("open({})", file.string())));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (done != text.size() || !closed) return cf_fail(hr::kFail, fmt::format("write({}) failed", file.string()));
    return {};
}

// The keys must match those in from_json, which requires every one of them.
nlohmann::json to_json(const SyncRootInfo& i) {
    return nlohmann::json{
        {"id", i.id},
        {"display_name_resource", i.display_name_resource},
        {"icon_resource", i.icon_resource},
        {"version", i.version},
        {"path", i.path},
        {"hydration_policy", i.hydration_policy},
        {"hydration_policy_modifier", i.hydration_policy_modifier},
        {"population_policy", i.population_policy},
        {"protection_mode", i.protection_mode},
        {"in_sync_policy", i.in_sync_policy},
        {"show_siblings_as_group", i.show_siblings_as_group},
        {"hardlink_policy", i.hardlink_policy},
        {"context", i.context},
        {"backing_path", i.backing_path},
    };
}

// A missing key or a value of the wrong type throws and makes the whole record count as absent. A
// field added here with at() would therefore make records written before it unreadable.
std::optional<SyncRootInfo> from_json(const nlohmann::json& j) {
    try {
        SyncRootInfo i;
        i.id = j.at("id").get<std::string>();
        i.display_name_resource = j.at("display_name_resource").get<std::string>();
        i.icon_resource = j.at("icon_resource").get<std::string>();
        i.version = j.at("version").get<std::string>();
        i.path = j.at("path").get<std::string>();
        i.hydration_policy = j.at("hydration_policy").get<std::uint32_t>();
        i.hydration_policy_modifier = j.at("hydration_policy_modifier").get<std::uint32_t>();
        i.population_policy = j.at("population_policy").get<std::uint32_t>();
        i.protection_mode = j.at("protection_mode").get<std::uint32_t>();
        i.in_sync_policy = j.at("in_sync_policy").get<std::uint32_t>();
        i.show_siblings_as_group = j.at("show_siblings_as_group").get<bool>();
        i.hardlink_policy = j.at("hardlink_policy").get<std::uint32_t>();
        i.context = j.at("context").get<std::vector<std::uint8_t>>();
        i.backing_path = j.at("backing_path").get<std::string>();
        return i;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<SyncRootInfo> read_record(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions switched off, broken JSON comes back as a discarded value, so a damaged file
    // reads as no record.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return from_json(j);
}

}  // namespace

// Uses the real user id: 1000 gives S-1-22-1-1000.
std::string user_security_id() { return fmt::format("S-1-22-1-{}", ::getuid()); }

// Turns an id into a single file name, and different ids into different names. Since % itself
// becomes %25, an escape can't be confused with plain text: "a/b" gives a%2Fb, while "a%2Fb" gives
// a%252Fb.
std::string escape_sync_root_id(const std::string& id) {
    std::string out;
    // Read as unsigned, so that bytes above 127 print as two hex digits: é in UTF-8 becomes
    // %C3%A9.
    for (unsigned char c : id) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        if (keep) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    // "." and ".." are not file names of their own.
    if (out.empty() || out == "." || out == "..") {
        std::string all;
        for (unsigned char c : out) all += fmt::format("%{:02X}", c);
        // An empty id gets a lone %, which no other id yields, since elsewhere two hex digits
        // follow the sign.
        out = all.empty() ? "%" : all;
    }
    return out;
}

// Works on the text alone: the disk isn't read and symbolic links aren't resolved. /a/b/../c/
// gives /a/c. The trailing slash has to go because it would count as an extra empty component when
// paths are compared piece by piece; a lone / is kept.
std::filesystem::path normal_path(const std::filesystem::path& p) {
    auto n = p.lexically_normal();
    auto s = n.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return std::filesystem::path(s);
}

// Compares whole components, not characters: /s/a overlaps /s/a/b and itself, but not /s/ab.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto na = normal_path(a), nb = normal_path(b);
    auto ia = na.begin(), ib = nb.begin();
    for (; ia != na.end() && ib != nb.end(); ++ia, ++ib) {
        if (*ia != *ib) return false;
    }
    return true;  // one ran out: it is a prefix of the other
}

SyncRootRegistry::SyncRootRegistry(std::filesystem::path registry_dir, std::filesystem::path backing_parent)
    : registry_dir_(std::move(registry_dir)), backing_parent_(std::move(backing_parent)) {
    // Installs made before these were private are narrowed in place: the folders and each root's
    // own backing folder, never what the mount shows inside it.
    base::narrow_folder_tree(registry_dir_, 0);
    base::narrow_folder_tree(backing_parent_, 1);
}

std::filesystem::path SyncRootRegistry::record_path(const std::string& id) const {
    return registry_dir_ / (escape_sync_root_id(id) + kRecordSuffix);
}

// The suffix is added to the folder's own name, so the store lies beside the backing folder and
// not among its contents: x gets x.identities.
std::filesystem::path SyncRootRegistry::side_store_for(const std::filesystem::path& backing) {
    auto p = backing;
    p += ".identities";
    return p;
}

// An id that is already registered is updated in place, and its path may change.
CfResult<SyncRootInfo> SyncRootRegistry::register_root(SyncRootInfo info) {
    if (info.display_name_resource.empty()) return cf_fail(hr::kInvalidArg, "display_name cannot be empty");
    if (info.icon_resource.empty()) return cf_fail(hr::kInvalidArg, "icon cannot be empty");
    if (info.version.empty()) return cf_fail(hr::kInvalidArg, "version cannot be empty");
    if (info.path.empty()) return cf_fail(hr::kInvalidArg, "path cannot be empty");
    if (info.id.empty()) return cf_fail(hr::kInvalidArg, "id cannot be empty");
    std::filesystem::path root(info.path);
    if (!root.is_absolute()) return cf_fail(hr::kInvalidArg, fmt::format("path {} is not absolute", info.path));
    struct stat st{};
    // stat follows symbolic links, so a link to a directory is accepted, and the stored path keeps
    // the link's name.
    if (::stat(root.c_str(), &st) != 0) return tl::unexpected(error_from_errno(errno, fmt::format("stat({})", info.path)));
    if (!S_ISDIR(st.st_mode)) return cf_fail(hr::kInvalidArg, fmt::format("path {} is not a directory", info.path));
    info.path = normal_path(root).string();

    // Held from the overlap check to the rename, so two calls on this registry can't both pass the
    // check and then store overlapping roots.
    std::lock_guard lock(mu_);
    std::string backing;
    for (const auto& other : all()) {
        if (other.id == info.id) {
            // The same id keeps its present backing folder, so its contents stay in use, and its
            // own old path doesn't count as an overlap.
            backing = other.backing_path;
            continue;
        }
        if (paths_overlap(info.path, other.path))
            return cf_fail(hr::kInvalidArg,
                           fmt::format("sync root {} overlaps the registered sync root {}", info.path, other.path));
    }
    if (backing.empty()) backing = (backing_parent_ / escape_sync_root_id(info.id)).string();
    info.backing_path = backing;

    for (const std::filesystem::path& dir : {registry_dir_, std::filesystem::path(backing), side_store_for(backing)})
        if (auto made = base::make_private_folder(dir); !made) return cf_fail(hr::kFail, made.error().message);

    auto file = record_path(info.id);
    // The record is written beside its final place and then renamed over it, so a reader finds the
    // old or the new one whole. The .tmp ending keeps read_all from picking up a half-written
    // file.
    auto tmp = file;
    tmp += ".tmp";
    if (auto written = write_private(tmp, to_json(info).dump(2)); !written) return tl::unexpected(written.error());
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    forget_cached();
    if (ec) return tl::unexpected(error_from_errno(ec.value(), fmt::format("rename({})", file.string())));
    return info;
}

// Only the record goes; the backing folder and the side store stay on disk.
CfVoid SyncRootRegistry::unregister_root(const std::string& id) {
    std::lock_guard lock(mu_);
    auto file = record_path(id);
    const int unlinked = ::unlink(file.c_str());
    // Saved at once, because the calls that follow may overwrite errno.
    const int err = errno;
    forget_cached();
    if (unlinked != 0) {
        if (err == ENOENT) return cf_fail(hr::kElementNotFound, fmt::format("sync root {} is not registered", id));
        return tl::unexpected(error_from_errno(err, fmt::format("remove({})", file.string())));
    }
    return {};
}

CfResult<SyncRootInfo> SyncRootRegistry::info_for_id(const std::string& id) const {
    auto rec = read_record(record_path(id));
    // The id inside the file must match too, so a record stored under another id's file name isn't
    // taken for it.
    if (!rec || rec->id != id) return cf_fail(hr::kElementNotFound, fmt::format("sync root {} is not registered", id));
    return *rec;
}

// A missing folder gives an empty list, an error midway ends the walk with what was found so far,
// and unreadable records are left out. The order is that of the directory.
std::vector<SyncRootInfo> SyncRootRegistry::read_all() const {
    std::vector<SyncRootInfo> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(registry_dir_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() != kRecordSuffix) continue;
        if (auto rec = read_record(it->path())) out.push_back(std::move(*rec));
    }
    return out;
}

void SyncRootRegistry::forget_cached() const {
    std::lock_guard lock(cache_mu_);
    cache_.reset();
}

// Creating, renaming or removing a file changes the folder's time, so changes by other processes
// are noticed too. Editing a record in place would not change it, which is one more reason why
// register_root replaces the file.
std::vector<SyncRootInfo> SyncRootRegistry::all() const {
    struct stat st{};
    // Taken before the read, so a change made while reading shows as a new time next call.
    const bool stated = ::stat(registry_dir_.c_str(), &st) == 0;
    const std::int64_t mtime_ns = stated ? std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
    {
        std::lock_guard lock(cache_mu_);
        if (stated && cache_ && cache_->trusted && cache_->folder_mtime_ns == mtime_ns) return cache_->records;
    }
    auto out = read_all();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    std::lock_guard lock(cache_mu_);
    // A read is reused only if the folder had been unchanged for over a second, since a further
    // change within the clock's resolution could leave the same time. Changed at 10.0 s and read
    // at 10.4 s, the next call reads again; read at 11.5 s, the list is kept.
    if (stated) cache_ = Cached{mtime_ns, now_ns - mtime_ns > 1'000'000'000, out};
    else cache_.reset();
    return out;
}

// The first match is enough, because register_root refuses overlapping roots.
std::optional<SyncRootInfo> SyncRootRegistry::root_containing(const std::filesystem::path& path) const {
    auto p = normal_path(path);
    for (auto& rec : all()) {
        auto r = normal_path(rec.path);
        auto ir = r.begin(), ip = p.begin();
        for (; ir != r.end() && ip != p.end() && *ir == *ip; ++ir, ++ip) {}
        // All of the root's components were matched, so the path is the root or lies below it: /s
        // contains /s/a but not /sa.
        if (ir == r.end()) return rec;
    }
    return std::nullopt;
}

}  // namespace quilta::cf
