/*
 * Keeps the signed-in user's tokens and identity across restarts, either as one JSON entry in the
 * keyring or in a JSON file, chosen by an environment variable. Loading also moves older layouts
 * forward: five separate keyring entries become one, and in file mode a keyring login is copied to
 * the file. In each move the old copy is removed only after the new one has been written. Loading
 * tells three results apart: an error, no stored login, and a record. The file is replaced through
 * a temporary file and a rename, so a reader sees the old or the new content and never half of it.
 */
#include "authorization/stored_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/settings_store.hpp"
#include "context/app_identity.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "quilta/api/request.hpp"

namespace quilta::authorization {
namespace {

namespace fs = std::filesystem;
using credentials::CredentialStore;

const log::Logger logger("quilta_desktop_lib::authorization::store");

constexpr std::string_view kService = context::kAppIdentifier;
// The order is a contract: load_auth_from_keyring reads these into an array and picks the fields
// by position, with the expiry at index 2.
constexpr std::array<std::string_view, 5> kLegacyEntries = {"access_token", "refresh_token", "expires_at",
                                                            "user_id", "user_email"};
// Years 1 to 9999, what the RFC 3339 text can carry.
constexpr std::int64_t kMinUnixSeconds = -62135596800;
constexpr std::int64_t kMaxUnixSeconds = 253402300799;

// The JSON type decides the key order. ordered_json keeps the order written here, while plain json
// sorts by name, which puts refresh_token before user_email and user_id.
template <class J>
J record_object(const StoredAuth& a) {
    J o = J::object();
    o["auth_token"] = a.auth_token;
    o["expires_at"] = format_rfc3339_z(a.expires_at);
    o["user_id"] = a.user_id;
    o["user_email"] = a.user_email;
    o["refresh_token"] = a.refresh_token;
    return o;
}

// An absent optional member reads as an empty string. A member that is present but not a string is
// an error even when optional, and that includes null.
Result<std::string> string_member(const json::Json& o, std::string_view key, bool required) {
    const auto it = o.find(std::string(key));
    if (it == o.end()) {
        if (required) return fail(fmt::format("missing field `{}`", key));
        return std::string();
    }
    if (!it->is_string()) return fail(fmt::format("invalid type for field `{}`: {}, expected a string", key, it->dump()));
    return it->get<std::string>();
}

// Only refresh_token may be absent; it then becomes empty, and logout skips revoking it. Any other
// gap or wrong type fails the whole record, so callers never receive one that is partly filled.
Result<StoredAuth> read_record(const json::Json& v) {
    if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected struct StoredAuth", v.dump()));
    StoredAuth a;
    auto token = string_member(v, "auth_token", true);
    if (!token) return tl::unexpected(token.error());
    auto expires = string_member(v, "expires_at", true);
    if (!expires) return tl::unexpected(expires.error());
    auto id = string_member(v, "user_id", true);
    if (!id) return tl::unexpected(id.error());
    auto email = string_member(v, "user_email", true);
    if (!email) return tl::unexpected(email.error());
    auto refresh = string_member(v, "refresh_token", false);
    if (!refresh) return tl::unexpected(refresh.error());
    const auto when = parse_rfc3339(*expires);
    if (!when) return fail(fmt::format("invalid value for field `expires_at`: \"{}\", expected an RFC 3339 date-time", *expires));
    a.auth_token = std::move(*token);
    a.expires_at = *when;
    a.user_id = std::move(*id);
    a.user_email = std::move(*email);
    a.refresh_token = std::move(*refresh);
    return a;
}

Result<json::Json> parse_document(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return fail(doc.error().message);
    return std::move(*doc);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::string> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(errno_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Logs fingerprints in place of the tokens, so a log line can be matched to a token without
// containing it.
void log_persisted(const StoredAuth& a) {
    logger.debug("Persisted auth to disk", {{"access_fp", api::token_fingerprint(a.auth_token)},
                                            {"refresh_fp", api::token_fingerprint(a.refresh_token)},
                                            {"expires_at", format_rfc3339_z(a.expires_at)}});
}

// Gives null when the store cannot be opened. Callers then skip it, since the file has already
// been dealt with by that point.
std::shared_ptr<base::SettingsStore> open_auth_settings(const fs::path& file) {
    auto store = base::open_store(file);
    return store ? *store : nullptr;
}

}  // namespace

// Only the exact text "1" selects the file; an unset variable, "0", "true" or an empty value all
// mean the keyring.
bool use_file_auth_store_value(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

// Read anew on each call, so saving, loading and clearing agree only while the variable keeps its
// value for the life of the process.
bool use_file_auth_store() { return use_file_auth_store_value(std::getenv("USE_FILE_STORE")); }

std::string auth_to_keyring_text(const StoredAuth& auth) { return record_object<nlohmann::ordered_json>(auth).dump(); }

// The record sits under an "auth" key, the same key the settings store uses for it; the keyring
// text has no such wrapper.
std::string auth_to_file_text(const StoredAuth& auth) {
    nlohmann::json doc = nlohmann::json::object();
    doc["auth"] = record_object<nlohmann::json>(auth);
    return doc.dump();
}

Result<StoredAuth> parse_stored_auth(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return tl::unexpected(doc.error());
    return read_record(*doc);
}

Result<fs::path> auth_file_path(const AuthStorage& storage) {
    if (storage.app_data_dir.empty()) return fail("App data dir unavailable: no application data directory");
    return storage.app_data_dir / kAuthFileName;
}

// Writes a temporary file beside the target, flushes it and renames it over the target. Both must
// be in the same directory, because rename cannot cross file systems. On any error the temporary
// file is removed and the old target stays as it was.
VoidResult atomic_write_file(const fs::path& path, std::string_view bytes) {
    const fs::path dir = path.parent_path();
    if (dir.empty()) return fail("target path has no parent directory");
    if (auto made = base::make_private_folder(dir); !made) return made;
    std::string name = path.filename().string();
    if (name.empty()) name = std::string(kAuthFileName);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The process id and the time keep two writers off the same temporary file. For target x.json,
    // process 42 and time 1000 the name is ".x.json.42.1000.tmp".
    const fs::path tmp = dir / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), nanos < 0 ? 0 : nanos);

    const int fd = base::open_private_file(tmp, O_TRUNC);
    if (fd < 0) return fail(errno_text(errno));
    int err = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked, so the loop goes on from `done`; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The flush comes before the rename: otherwise a crash could leave the new name pointing at
    // data that never reached the disk. Each later step runs or reports only if no earlier one
    // failed, so the first error is the one returned; close runs in either case.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return fail(errno_text(err));
    }
    return {};
}

VoidResult save_auth_to_keyring(CredentialStore& store, const StoredAuth& auth) {
    return store.write(kService, kAuthDataAccount, auth_to_keyring_text(auth));
}

VoidResult persist_auth_to_file_store(const AuthStorage& storage, const StoredAuth& auth) {
    auto path = auth_file_path(storage);
    if (!path) return tl::unexpected(path.error());
    if (auto written = atomic_write_file(*path, auth_to_file_text(auth)); !written)
        return fail("Atomic write failed: " + written.error().message);
    // The store opened on this path is given the same record once the file is written, so the two
    // agree. If it cannot be opened, the save still counts as done.
    if (auto settings = open_auth_settings(*path)) settings->set("auth", record_object<nlohmann::json>(auth));
    log_persisted(auth);
    return {};
}

VoidResult persist_auth(const AuthStorage& storage, const StoredAuth& auth) {
    return use_file_auth_store() ? persist_auth_to_file_store(storage, auth) : save_auth_to_keyring(storage.store, auth);
}

// Prefers the single entry. If that entry exists but does not parse, the result is an error and
// the older entries are not tried.
Result<std::optional<StoredAuth>> load_auth_from_keyring(CredentialStore& store) {
    if (auto text = store.read(kService, kAuthDataAccount)) {
        auto parsed = parse_stored_auth(*text);
        if (!parsed) return fail("Failed to parse auth_data from keyring: " + parsed.error().message);
        return std::optional<StoredAuth>(std::move(*parsed));
    }
    std::array<std::string, 5> values;
    for (std::size_t i = 0; i < kLegacyEntries.size(); ++i) {
        auto v = store.read(kService, kLegacyEntries[i]);
        // The older layout counts only when complete: if even one of the five cannot be read, the
        // answer is "no stored login" and not an error.
        if (!v) return std::optional<StoredAuth>();
        values[i] = std::move(*v);
    }
    // The older layout kept the expiry as Unix seconds in decimal text: "86400" stands for
    // 1970-01-02T00:00:00Z.
    const auto seconds = json::parse_integer<std::int64_t>(values[2]);
    if (!seconds) return fail("Failed to parse expires_at from keyring: " + seconds.error().message);
    // Checked before the time is built, because the record is written back as RFC 3339 text with a
    // four-digit year; 253402300800 would already be year 10000.
    if (*seconds < kMinUnixSeconds || *seconds > kMaxUnixSeconds) return fail("Invalid expires_at timestamp from keyring");
    StoredAuth auth;
    auth.auth_token = values[0];
    auth.refresh_token = values[1];
    auth.expires_at = UtcTime{UtcTime::Seconds(std::chrono::seconds(*seconds)), 0};
    auth.user_id = values[3];
    auth.user_email = values[4];
    // The old entries go only once the new one is written, so a failed write loses nothing.
    if (auto saved = save_auth_to_keyring(store, auth))
        delete_legacy_keyring_entries(store);
    else
        logger.warn("Failed to migrate legacy auth entries", {{"error", saved.error().message}});
    // Returned even when the rewrite failed; the older entries are then still there, and the next
    // load tries the move again.
    return std::optional<StoredAuth>(std::move(auth));
}

// In file mode the file is asked first, or the settings store if there is no file, and the keyring
// last. A file that exists but is damaged is an error and does not fall through to the keyring.
Result<std::optional<StoredAuth>> load_stored_auth(const AuthStorage& storage) {
    if (!use_file_auth_store()) return load_auth_from_keyring(storage.store);
    auto path = auth_file_path(storage);
    if (!path) return tl::unexpected(path.error());
    std::error_code ec;
    if (fs::exists(*path, ec)) {
        auto read = read_whole_file(*path);
        if (!read) return fail("Failed to read auth.json: " + read.error().message);
        const std::string text = std::move(*read);
        // "{}" is what clear_stored_auth writes. Like an empty file or a document without "auth",
        // it holds no login, so the search goes on to the keyring.
        if (!text.empty() && text != "{}") {
            auto doc = parse_document(text);
            if (!doc) return fail("Failed to parse auth.json: " + doc.error().message);
            if (doc->is_object() && doc->contains("auth")) {
                auto auth = read_record((*doc)["auth"]);
                if (!auth) return fail("Failed to deserialize auth.json: " + auth.error().message);
                return std::optional<StoredAuth>(std::move(*auth));
            }
        }
    } else {
        auto settings = base::open_store(*path);
        if (!settings) return fail("Failed to open store: " + settings.error().message);
        if (auto value = (*settings)->get("auth")) {
            auto auth = read_record(*value);
            if (!auth) return fail("Failed to parse stored auth: " + auth.error().message);
            return std::optional<StoredAuth>(std::move(*auth));
        }
    }
    auto from_keyring = load_auth_from_keyring(storage.store);
    // An error and "no stored login" are passed on unchanged; only a real record is worth
    // migrating.
    if (!from_keyring || !*from_keyring) return from_keyring;
    logger.info("Migrating auth from keyring to file store");
    // The keyring copy stays when the file could not be written.
    if (auto saved = persist_auth_to_file_store(storage, **from_keyring))
        (void)delete_keyring_auth_data(storage.store);
    else
        logger.warn("Failed to migrate auth to file store", {{"error", saved.error().message}});
    return from_keyring;
}

void delete_legacy_keyring_entries(CredentialStore& store) {
    for (const auto name : kLegacyEntries) store.remove(kService, name);
}

// Removes the current entry and the five older ones, then reads each back. perform_logout stops on
// a failure from here before it drops the session, so the user stays signed in and can try again.
VoidResult delete_keyring_auth_data(CredentialStore& store) {
    // Only "no such entry" counts as gone. A store that cannot be reached now may answer at the
    // next start, and would then restore the login of the user who signed out.
    std::optional<std::string> failure;
    // Notes the first failure but still lets the remaining entries be tried, so one refusal does
    // not keep the others stored.
    const auto remove = [&](std::string_view account) {
        auto entry = store.open(kService, account);
        auto removed = entry ? entry->delete_credential() : VoidResult(tl::unexpected(entry.error()));
        if (!removed && removed.error().message != credentials::kNoEntryText && !failure) failure = removed.error().message;
    };
    remove(kAuthDataAccount);
    for (const auto name : kLegacyEntries) remove(name);
    // Catches an entry that can still be read although its deletion reported no error.
    const auto still_stored = [&](std::string_view account) { return store.read(kService, account).has_value(); };
    if (!failure && (still_stored(kAuthDataAccount) || std::ranges::any_of(kLegacyEntries, still_stored)))
        failure = "it is still stored";
    if (failure) return fail("Failed to log out: the stored login could not be removed: " + *failure);
    return {};
}

// In file mode an existing file is overwritten with "{}" instead of being deleted, and no file is
// created where none exists. The settings store drops its "auth" value only after that write
// succeeded.
VoidResult clear_stored_auth(const AuthStorage& storage) {
    if (!use_file_auth_store()) return delete_keyring_auth_data(storage.store);
    auto path = auth_file_path(storage);
    if (!path) return tl::unexpected(path.error());
    std::error_code ec;
    if (fs::exists(*path, ec)) {
        if (auto written = atomic_write_file(*path, "{}"); !written)
            return fail("Failed to atomically clear auth.json: " + written.error().message);
    }
    if (auto settings = open_auth_settings(*path)) settings->remove("auth");
    return {};
}

}  // namespace quilta::authorization
