/*
 * Prepares one user's SQLite database so that callers can work with it through a pool. The path
 * comes from user_database_path, and init_database takes it through a fixed sequence: drop files
 * of older generations, make the folder and the file private, build the pool, switch to
 * write-ahead logging, run the migrations. The generation number in the file name ties the parts
 * together, since it decides both which file is opened and which ones the clean-up may delete. The
 * pool is handed out once the migrations have succeeded.
 */
#include "db/database.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/private_files.hpp"
#include "db/migrations.hpp"

namespace quilta::db {
namespace {
const log::Logger logger("quilta_desktop_lib::db");

constexpr std::string_view kLegacyPrefix = "sync.db";
constexpr std::string_view kGenerationPrefix = "sync_v";

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Compares two digit strings as numbers of any length.
bool digits_less(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        while (!s.empty() && s.front() == '0') s.remove_prefix(1);
        return s;
    };
    // Leading zeros are dropped so that length can stand for size: "007" becomes "7" and is less
    // than "10" because it is shorter. At equal length, text order is number order. Nothing is
    // converted to an integer, so a long run of digits in a file name cannot overflow.
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// Raising the generation abandons the old data: at generation 2, a "sync_v1.db" in the folder
// counts as older and is deleted by the next init_database, and nothing here copies its rows
// across.
std::string database_file_name() {
    return std::string(kGenerationPrefix) + std::to_string(kDatabaseGeneration) + std::string(kDatabaseVariant) + ".db";
}

Result<std::filesystem::path> user_database_path(const std::filesystem::path& app_data_dir, std::string_view user_id) {
    if (auto ok = base::validate_name_component(user_id); !ok)
        return fail("Failed to open the user's database: the user id is not a usable folder name: " + ok.error().message);
    // A C-string file call stops at the first NUL, so an id of "a", NUL, "b" would end up naming
    // the folder "a", which belongs to a different id.
    if (user_id.find('\0') != std::string_view::npos)
        return fail("Failed to open the user's database: the user id is not a usable folder name: it contains a NUL character");
    return app_data_dir / "vfs" / std::string(user_id) / database_file_name();
}

void cleanup_database_dir(const std::filesystem::path& dir, std::string_view current_file_name) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // On a first start the folder does not exist yet: nothing to clean.
    if (ec == std::errc::no_such_file_or_directory) return;
    if (ec) {
        logger.warn("Failed to read DB directory for cleanup", {{"error", ec.message()}, {"dir", dir.string()}});
        return;
    }
    // The current generation's digits, to tell older generations from newer ones.
    std::string_view current_digits = current_file_name;
    // remove_prefix past the end is undefined, hence the min for names shorter than the prefix.
    // For "sync_v1.db" this leaves "1.db", and the next line cuts it to "1".
    current_digits.remove_prefix(std::min(current_digits.size(), kGenerationPrefix.size()));
    current_digits = current_digits.substr(0, current_digits.find_first_not_of("0123456789"));

    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path entry = it->path();
        const std::string name = entry.filename().string();
        std::string_view n = name;
        const char* message = nullptr;
        const char* failure = nullptr;
        // The prefix also matches names such as "sync.db-wal", so side files go along with the
        // legacy database.
        if (n.size() >= kLegacyPrefix.size() && n.starts_with(kLegacyPrefix)) {
            message = "Removing legacy database file";
            failure = "Failed to remove legacy database file";
        } else if (n.starts_with(kGenerationPrefix) && n.find(".db") != std::string_view::npos &&
                   !n.starts_with(current_file_name)) {
            // "sync_v0.db-wal" gives "0", so side files are judged like their database.
            // "sync_v0x.db" gives "0x", fails all_digits and stays.
            auto digits = n.substr(kGenerationPrefix.size(), n.find(".db") - kGenerationPrefix.size());
            // Only older generations go; a newer one may hold unpushed work from before a downgrade.
            if (all_digits(digits) && digits_less(digits, current_digits)) {
                message = "Removing old database file";
                failure = "Failed to remove old database file";
            }
        }
        if (!message) continue;
        logger.info(message, {{"file", name}});
        // unlink, not remove: a folder that matches must fail, never be taken away.
        if (::unlink(entry.c_str()) != 0)
            logger.warn(failure, {{"error", errno_text(errno)}, {"file", name}});
    }
}

// Trouble with the clean-up, the side files' modes or the WAL switch is logged and the open goes
// on; a failure of any other step returns an error and no pool.
Result<DbPool> init_database(const std::filesystem::path& path, PoolConfig config) {
    const std::string file_name = database_file_name();
    const std::filesystem::path dir = path.parent_path();
    cleanup_database_dir(dir, file_name);

    if (auto made = base::make_private_folder(dir); !made)
        return fail("Failed to create database directory: " + dir.string() + ": " + made.error().message);
    // SQLite gives the -wal and -shm files the mode of the database file, so one made 0600 here
    // keeps all three private; older installs are narrowed in place.
    const int created = base::open_private_file(path, 0);
    if (created < 0) return fail("Failed to create database file: " + path.string() + ": " + std::strerror(errno));
    ::close(created);
    for (const char* suffix : {"-wal", "-shm"}) {
        auto side = path;
        side += suffix;
        if (auto narrowed = base::narrow_to_private(side); !narrowed)
            logger.warn("Failed to make a database file private", {{"error", narrowed.error().message}});
    }

    auto pool = DbPool::build(path, std::move(config));
    if (!pool) return fail("Failed to create database pool: " + pool.error().message);

    {
        auto conn = pool->get();
        if (!conn) return fail("Failed to get connection for WAL setup: " + conn.error().message);
        // WAL mode is stored in the database file, so setting it through one connection is enough.
        // It has to happen outside a transaction, and here it comes before the migrations.
        if (auto ok = conn->exec("PRAGMA journal_mode=WAL;"); !ok)
            logger.warn("Failed to enable WAL mode", {{"error", ok.error().message}});
    }

    auto conn = pool->get();
    if (!conn) return fail("Failed to get connection for migrations: " + conn.error().message);
    if (auto ok = run_pending_migrations(*conn); !ok)
        return fail("Failed to run database migrations: " + ok.error().message);
    // Released by hand because the end of the scope comes after the return value has been formed
    // from the pool.
    conn->release();
    return pool;
}

}  // namespace quilta::db
