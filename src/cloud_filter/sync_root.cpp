/*
 * Registers the user's sync folder with the cloud files layer, takes the registration away again,
 * and keeps small per-user marker files that remember the folder path and the registration
 * version. ensure_registered ties it together: it compares both markers with the current values,
 * asks for a full walk when the path moved, and forces an unregister and register when the version
 * differs. Registration failures go back to the caller, while marker failures are only logged. The
 * UTF-8 helpers at the top serve the marker parsing, the length check and the path texts.
 */
#include "cloud_filter/sync_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/private_files.hpp"
#include "context/app_identity.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "platform/cloudfiles/fuse/fuse_front.hpp"
#include "skyvane/tickets.hpp"
#include "state/app_state.hpp"

namespace quilta::cloud_filter {
namespace {

namespace fs = std::filesystem;

const log::Logger logger("quilta_desktop_lib::cloud_filter::sync_root");

// Counted in UTF-16 units, not bytes, which is why utf16_units exists.
constexpr std::size_t kMaxProviderNameUnits = 255;
constexpr std::uint32_t kHydrationFull = 2;
constexpr std::uint32_t kHydrationModifierAutoDehydrationAllowed = 4;
constexpr std::uint32_t kPopulationFull = 1;
constexpr std::uint32_t kProtectionPersonal = 1;
// File and directory creation and last-write times.
constexpr std::uint32_t kInSyncPolicy = 0x1 | 0x10 | 0x100 | 0x200;
constexpr std::uint32_t kHardlinkNone = 0;

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the code point at `at` and advances past it; a byte that does not start a well-formed
// UTF-8 sequence gives none and is skipped alone.
std::optional<std::uint32_t> next_code_point(std::string_view s, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(at);
    // Leads 0x80 to 0xC1 are continuation bytes or could only start an overlong two-byte form, and
    // leads from 0xF5 up would pass U+10FFFF; both get length 0, meaning malformed.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    std::optional<std::uint32_t> cp;
    if (len != 0 && at + len <= s.size()) {
        // The shift leaves just the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        std::uint32_t value = len == 1 ? lead : lead & (0x7Fu >> len);
        bool ok = true;
        for (std::size_t k = 1; k < len && ok; ++k) {
            ok = (byte(at + k) & 0xC0) == 0x80;
            value = (value << 6) | (byte(at + k) & 0x3F);
        }
        // Smallest value each length may encode, indexed by length. It rejects overlong forms: E0
        // 80 80 decodes to 0, below the 0x800 that three bytes need. Surrogates are rejected too,
        // as UTF-8 has no encoding for them.
        constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && value >= kLeast[len] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) cp = value;
    }
    // Moving by at least one byte guarantees that the callers' loops end. After a broken sequence
    // only the lead is skipped, so in E2 41 the letter A is still read.
    at += cp ? len : 1;
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t at = 0; at < s.size();)
        if (!next_code_point(s, at)) return false;
    return true;
}

bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x9 && cp <= 0xD) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The system error as the registration reports it: its message and the code in parentheses, or
// the code alone when there is no message.
std::string registration_error_text(const cf::CfError& e) {
    // The cast makes a negative code print as eight hex digits, so -1 becomes 0xFFFFFFFF.
    if (e.message.empty()) return fmt::format("0x{:08X}", static_cast<std::uint32_t>(e.code));
    return e.text();
}

std::size_t utf16_units(std::string_view s) {
    std::size_t units = 0;
    // Code points from U+10000 up take a surrogate pair, hence 2; a malformed byte counts as 1
    // through the zero fallback.
    for (std::size_t at = 0; at < s.size();) units += next_code_point(s, at).value_or(0) >= 0x10000 ? 2 : 1;
    return units;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Empty on success, else the system's reason.
std::string write_whole_file(const fs::path& path, std::string_view content) {
    const int fd = base::open_private_file(path, O_TRUNC);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!f) {
        // errno is saved first because close may overwrite it. When fdopen fails the descriptor is
        // still ours to close; once it succeeds, fclose closes it.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return std::error_code(err, std::generic_category()).message();
    }
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    int err = ok ? 0 : errno;
    // fclose flushes the buffer, so a full disk may show up only here. It runs whether or not the
    // write succeeded, but an earlier write error keeps its own code.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // A failure that left errno at zero is reported as EIO, so the text never describes a success.
    return ok ? std::string() : std::error_code(err ? err : EIO, std::generic_category()).message();
}

// A refused user id, a missing file and malformed UTF-8 all give nothing, which ensure_registered
// treats as a marker not yet written. An empty file is different: it gives an empty string.
std::optional<std::string> read_marker(std::string_view user_id, std::string_view name) {
    auto path = marker_path(user_id, name);
    if (!path) return std::nullopt;
    auto bytes = read_whole_file(*path);
    if (!bytes) return std::nullopt;
    return marker_text(*bytes);
}

struct MarkerMessages {
    std::string_view dir_failed, write_failed;
};

// Writes a marker; failures are logged with the messages given and never stop the caller.
void write_marker(std::string_view user_id, std::string_view name, std::string_view content, MarkerMessages msgs) {
    auto path = marker_path(user_id, name);
    if (!path) {
        logger.warn(msgs.dir_failed, {{"error", path.error().message}, {"path", base::resolve_app_data_path().string()}});
        return;
    }
    // The user's folder may not exist yet, and opening the marker would not create its parent.
    if (auto made = base::make_private_folder(path->parent_path()); !made) {
        logger.warn(msgs.dir_failed, {{"error", made.error().message}, {"path", path->parent_path().string()}});
        return;
    }
    if (auto err = write_whole_file(*path, content); !err.empty())
        logger.warn(msgs.write_failed, {{"error", err}, {"path", path->string()}});
}

std::string icon_resource() {
    const fs::path staged = staged_icons_dir() / icon_file_name(kProductIconBaseName);
    std::error_code ec;
    // The error_code overload reports a missing or unreadable staged icon as false instead of
    // throwing, which leads to the system icon below.
    if (fs::is_regular_file(staged, ec)) return fmt::format("{},0", path_text_lossy(staged));
    std::string system_root = "C:\\Windows";
    if (const char* env = std::getenv("SystemRoot")) {
        if (valid_utf8(env)) system_root = env;
    }
    return fmt::format("{}\\System32\\imageres.dll,-1043", system_root);
}

// A registration of this program for another account of this user on the same folder (left by
// a logout, say) would refuse this account's root as overlapping: it goes. Its placeholders stay
// in their backing folder, for that account to find again.
void release_other_accounts(const SyncRootId& id, const fs::path& root) {
    // The closing separator makes the match cover the whole security id: a prefix ending in "S-1!"
    // does not match an id that continues with "S-12!".
    const auto prefix = fmt::format("{}!{}!", id.provider_name, id.security_id);
    for (const auto& other : cf::sync_root_manager::GetCurrentSyncRoots()) {
        // Our own id can still be listed here, because register_sync_root also goes on when its
        // registration query fails. Roots of other programs or users, and roots on unrelated
        // folders, are left alone.
        if (other.id == id.text() || other.id.rfind(prefix, 0) != 0 || !cf::paths_overlap(other.path, root)) continue;
        if (auto r = cf::sync_root_manager::Unregister(other.id); !r) {
            logger.warn("Failed to unregister the sync root of another account",
                        {{"error", registration_error_text(r.error())}, {"path", other.path}});
            // One failure does not stop the loop; if that root really blocks ours, Register
            // reports it afterwards.
            continue;
        }
        logger.info("Unregistered the sync root of another account on the same folder", {{"path", other.path}});
    }
}

}  // namespace

std::string SyncRootId::text() const { return fmt::format("{}!{}!{}", provider_name, security_id, account_name); }

Result<SyncRootId> build_sync_root_id(std::string_view account_name) {
    SyncRootId id{std::string(context::kAppIdentifier), cf::user_security_id(), std::string(account_name)};
    if (auto units = utf16_units(id.provider_name); units > kMaxProviderNameUnits)
        return fail(fmt::format("provider name must not exceed {} characters, got {} characters", kMaxProviderNameUnits, units));
    // The separator is banned from the first two parts so that the prefix test in
    // release_other_accounts stays unambiguous. The account name comes last and is not checked.
    if (id.provider_name.find('!') != std::string::npos) return fail("provider name must not contain exclamation points");
    if (id.security_id.find('!') != std::string::npos) return fail("security id cannot contain exclamation points");
    return id;
}

// The user id becomes a folder under the app data path, so it is validated before any path is
// built. The name is used as given; callers here pass the marker name constants.
Result<fs::path> marker_path(std::string_view user_id, std::string_view name) {
    if (auto ok = base::validate_name_component(user_id); !ok)
        return fail("the user id is not a usable folder name: " + ok.error().message);
    return base::resolve_app_data_path({user_id, name});
}

// Trims Unicode white space from both ends and keeps what lies inside. One malformed byte anywhere
// rejects the whole text. For " 12" plus a newline, begin ends at 1 and end at 3, which gives
// "12".
std::optional<std::string> marker_text(std::string_view bytes) {
    // Code point boundaries of the first and past the last non-space character.
    std::size_t begin = bytes.size(), end = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t start = at;
        auto cp = next_code_point(bytes, at);
        if (!cp) return std::nullopt;
        if (is_unicode_space(*cp)) continue;
        begin = std::min(begin, start);
        end = at;
    }
    // With nothing but white space, begin is still the size and end still 0; the answer is an
    // empty string, not a missing value.
    if (begin >= end) return std::string();
    return std::string(bytes.substr(begin, end - begin));
}

// Accepts decimal digits with at most one leading plus; an empty text, a lone plus, a minus or an
// inner space gives nothing. Leading zeros are fine, so "007" is 7.
std::optional<std::uint32_t> parse_registration_version(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value stays within 32 bits before the next
        // multiplication and the 64-bit sum cannot wrap. 4294967295 passes, 4294967296 does not.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Compares by component, so repeated and trailing slashes do not matter: "/a//b/" equals "/a/b".
// Dots and symbolic links are not resolved. Without this, a mere trailing slash would trigger a
// full walk in ensure_registered.
bool same_root_path(std::string_view a, std::string_view b) {
    auto components = [](std::string_view p) {
        std::vector<std::string_view> out;
        // The loop includes at equal to the size, where find gives npos and min turns it into the
        // size; that yields an empty piece, which is dropped, and the next step ends the loop.
        for (std::size_t at = 0; at <= p.size();) {
            auto next = std::min(p.find('/', at), p.size());
            if (next > at) out.push_back(p.substr(at, next - at));
            at = next + 1;
        }
        return out;
    };
    // An absolute path and a relative one are never the same folder.
    bool a_abs = !a.empty() && a.front() == '/', b_abs = !b.empty() && b.front() == '/';
    return a_abs == b_abs && components(a) == components(b);
}

// Each malformed byte becomes one U+FFFD. Two different paths can therefore give the same text, so
// use it for messages and markers, not for opening files.
std::string path_text_lossy(const fs::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t start = at;
        if (next_code_point(raw, at)) out.append(raw, start, at - start);
        else out += kReplacementUtf8;
    }
    return out;
}

VoidResult register_sync_root(std::string_view user_id, std::string_view account_name) {
    const fs::path root = base::default_sync_root_path();
    // A run that ended without unmounting (killed, or its display gone) leaves a mount nobody
    // serves; for a user who is not root nothing else takes it away, and no look at the folder
    // succeeds while it stays.
    if (auto detached = cf::detach_dead_mount(root); !detached)
        return fail(fmt::format("Failed to create sync root at {}: {}", path_text_lossy(root), detached.error().message));
    std::error_code ec;
    // A folder that already exists is not an error here, so repeated calls pass through.
    fs::create_directories(root, ec);
    if (ec) return fail(fmt::format("Failed to create sync root at {}: {}", path_text_lossy(root), ec.message()));
    auto id = build_sync_root_id(account_name);
    if (!id) return tl::unexpected(id.error());
    // An existing registration is left as it is, so a change to the fields below reaches it only
    // when a new kRegistrationVersion makes ensure_registered unregister first. A failed query
    // falls through to a registration attempt.
    if (auto registered = skyvane::sync_root_is_registered(id->text()); registered && *registered) {
        logger.debug("Quilta sync root already registered, skipping");
        return {};
    }

    // Has to come before Register, which would refuse an overlapping root.
    release_other_accounts(*id, root);

    cf::SyncRootInfo info;
    info.display_name_resource = std::string(kSyncRootDisplayName);
    info.icon_resource = icon_resource();
    info.version = std::string(context::kVersion);
    // The native path, not the lossy text, because it must name the real folder.
    info.path = root.string();
    info.hydration_policy = kHydrationFull;
    info.hydration_policy_modifier = kHydrationModifierAutoDehydrationAllowed;
    info.population_policy = kPopulationFull;
    info.protection_mode = kProtectionPersonal;
    info.in_sync_policy = kInSyncPolicy;
    info.show_siblings_as_group = false;
    info.hardlink_policy = kHardlinkNone;
    // Stores the user id as raw bytes with the registration; the id set next must be the same text
    // that the query and Unregister use.
    info.context.assign(user_id.begin(), user_id.end());
    info.id = id->text();
    if (auto r = cf::sync_root_manager::Register(info); !r)
        return fail(fmt::format("Cloud Filter registration failed: {}", registration_error_text(r.error())));
    logger.info("Registered Quilta sync root", {{"path", path_text_lossy(root)}});
    return {};
}

VoidResult unregister_sync_root(std::string_view account_name) {
    auto id = build_sync_root_id(account_name);
    if (!id) return tl::unexpected(id.error());
    auto registered = skyvane::sync_root_is_registered(id->text());
    // A failed query takes the same way as a missing registration: success is returned without
    // calling Unregister.
    if (!registered || !*registered) {
        logger.debug("Quilta sync root not registered, skipping unregister");
        return {};
    }
    if (auto r = cf::sync_root_manager::Unregister(id->text()); !r)
        return fail(fmt::format("Cloud Filter registration failed: {}", registration_error_text(r.error())));
    logger.info("Unregistered Quilta sync root");
    return {};
}

VoidResult ensure_registered(state::AppState& app, const IconLocations& icons, std::string_view user_id,
                             std::string_view account_name) {
    // Comes before any registration because icon_resource picks the staged icon only if the file
    // is there at that moment.
    ensure_icons_present(icons);

    // The lossy text is always valid UTF-8, so marker_text can read the marker back, and both
    // sides of the comparison went through the same conversion.
    const std::string root = path_text_lossy(base::default_sync_root_path());
    const MarkerMessages path_messages{"Failed to create path marker dir", "Failed to write sync root path marker"};
    auto stored_path = read_marker(user_id, kPathMarkerName);
    // With no earlier path to compare against, the path is recorded without asking for a full
    // walk.
    if (!stored_path) {
        logger.info("Recording sync root path for the first time", {{"path", root}});
        write_marker(user_id, kPathMarkerName, root, path_messages);
    } else if (!same_root_path(*stored_path, root)) {
        logger.warn("Sync root path changed \u2014 the whole tree must be repainted under the new root",
                    {{"previous", *stored_path}, {"current", root}});
        // Asked for before the marker is overwritten: if the process stops in between, the old
        // path is still stored and the next call notices the change again.
        app.cadence.request_full_walk("sync root path changed");
        write_marker(user_id, kPathMarkerName, root, path_messages);
    }

    auto stored_text = read_marker(user_id, kVersionMarkerName);
    auto stored_version = stored_text ? parse_registration_version(*stored_text) : std::nullopt;
    // A missing or unparsable version is an empty optional, which never equals the constant, so it
    // takes the forced re-register below.
    if (stored_version == kRegistrationVersion) return register_sync_root(user_id, account_name);

    logger.info("Sync root registration version changed \u2014 forcing re-register",
                {stored_version ? log::Field("previous", *stored_version) : log::Field("previous", nullptr),
                 {"current", kRegistrationVersion}});
    if (auto r = unregister_sync_root(account_name); !r)
        logger.warn("unregister before re-register failed (likely first run)", {{"error", r.error().message}});
    if (auto r = register_sync_root(user_id, account_name); !r) return r;
    // Written only after the registration succeeded; a failed one leaves the old marker, and the
    // next call forces a re-register again.
    write_marker(user_id, kVersionMarkerName, std::to_string(kRegistrationVersion),
                 {"Failed to create version marker dir", "Failed to write registration version"});
    return {};
}

// The marker goes only once unregistering has succeeded, and failing to remove it does not fail
// the call. The path marker stays, so a later ensure_registered can still notice that the root
// moved.
VoidResult unregister_and_clear(std::string_view user_id, std::string_view account_name) {
    if (auto r = unregister_sync_root(account_name); !r) return r;
    auto path = marker_path(user_id, kVersionMarkerName);
    if (!path) {
        logger.warn("Failed to remove version marker", {{"error", path.error().message}, {"path", base::resolve_app_data_path().string()}});
        return {};
    }
    std::error_code ec;
    // Removing a marker that does not exist sets no error, so nothing is logged for it.
    fs::remove(*path, ec);
    if (ec) logger.warn("Failed to remove version marker", {{"error", ec.message()}, {"path", path->string()}});
    return {};
}

}  // namespace quilta::cloud_filter
