/*
 * Checks how a login record is written, read, cleared and moved between its two homes: one entry
 * in the credential store, or auth.json when USE_FILE_STORE is exactly 1. The fixture supplies an
 * in-memory store and a folder of its own per test, and file_mode() switches the home before
 * storage is used. Loading can also migrate: five older keyring entries become one, and in file
 * mode a keyring record moves into the file. The source of a move may be removed only after the
 * new copy is written, so several tests make that write fail and look at what is left.
 */
#include "authorization/stored_auth.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/settings_store.hpp"
#include "context/app_identity.hpp"
#include "platform/credentials/memory_store.hpp"

namespace quilta::authorization {
namespace {

namespace fs = std::filesystem;
using credentials::EntryKey;
using credentials::MemoryCredentialStore;

// Entries share the app identifier as service and differ in the account name, so tests can name
// them by account alone.
EntryKey key(std::string_view account) { return {std::string(context::kAppIdentifier), std::string(account)}; }

// Whole seconds and the fraction are passed separately, so nanoseconds survive even where a clock
// type is coarser.
UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) {
    return UtcTime{UtcTime::Seconds(std::chrono::seconds(seconds)), nanos};
}

constexpr std::int64_t k2026 = 1767225600;  // 2026-01-01T00:00:00Z

StoredAuth sample(std::uint32_t nanos = 0) { return {"tok", at(k2026, nanos), "u1", "a@b.c", "ref"}; }

// A missing file reads as an empty string, so tests that care about existence check it separately.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders and replaces what the file held before.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Gives each test an empty store and a fresh path. USE_FILE_STORE is cleared before and after,
// because a value from the calling shell or an earlier test would change which home is used.
class StoredAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        // The process id separates parallel runs and the counter separates tests in one run. A
        // folder left by an older process with the same id is removed next.
        dir_ = fs::temp_directory_path() / ("stored-auth-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(dir_);
        // Not created here, so the code under test has to make the folder itself, and its
        // permissions can be checked.
        data_ = dir_ / "data" / "app";
        ::unsetenv("USE_FILE_STORE");
    }
    void TearDown() override {
        ::unsetenv("USE_FILE_STORE");
        fs::remove_all(dir_);
    }
    void file_mode() { ::setenv("USE_FILE_STORE", "1", 1); }
    // Built anew for each call, but over the same store_ and folder, so later calls see what
    // earlier ones wrote.
    AuthStorage storage() { return AuthStorage{store_, data_}; }
    fs::path auth_path() const { return data_ / "auth.json"; }
    // Writes the older layout with one entry per field and the expiry as seconds in text form.
    // Leaving out the email gives an incomplete set.
    void put_legacy(std::string_view expires, bool with_email = true) {
        store_.put(key("access_token"), "old-tok");
        store_.put(key("refresh_token"), "old-ref");
        store_.put(key("expires_at"), std::string(expires));
        store_.put(key("user_id"), "u9");
        if (with_email) store_.put(key("user_email"), "o@l.d");
    }

    fs::path dir_;
    fs::path data_;
    MemoryCredentialStore store_;
};

// Compared as exact text, with no trimming and no reading as a number or truth value. The null row
// is the unset variable.
TEST(StoredAuthMode, OnlyTheExactValueOneSelectsTheFile) {
    struct Case { const char* value; bool file; };
    for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"1 ", false}, Case{"01", false},
                          Case{"", false}, Case{nullptr, false}}) {
        EXPECT_EQ(use_file_auth_store_value(c.value), c.file) << (c.value ? c.value : "(unset)");
    }
    ::setenv("USE_FILE_STORE", "1", 1);
    EXPECT_TRUE(use_file_auth_store());
    ::setenv("USE_FILE_STORE", "true", 1);
    EXPECT_FALSE(use_file_auth_store());  // read again on every call
    ::unsetenv("USE_FILE_STORE");
}

// Both texts are compared byte for byte. The keyring form is a bare object with the user before
// the refresh token, while the file form wraps it in "auth" and sorts the keys by name.
TEST(StoredAuthText, ExactBytesPerModeAndExpiryFraction) {
    EXPECT_EQ(auth_to_keyring_text(sample()),
              R"({"auth_token":"tok","expires_at":"2026-01-01T00:00:00Z","user_id":"u1","user_email":"a@b.c","refresh_token":"ref"})");
    EXPECT_EQ(auth_to_file_text(sample()),
              R"({"auth":{"auth_token":"tok","expires_at":"2026-01-01T00:00:00Z","refresh_token":"ref","user_email":"a@b.c","user_id":"u1"}})");
    struct Case { std::uint32_t nanos; const char* text; };
    // The fraction uses 3, 6 or 9 digits, whichever is the shortest that loses nothing:
    // 123'000'000 ns gives .123 and 123'456'789 ns gives all nine. Reading the text back must
    // return the same value.
    for (const Case& c : {Case{123'000'000, "2026-01-01T00:00:00.123Z"}, Case{123'456'000, "2026-01-01T00:00:00.123456Z"},
                          Case{123'456'789, "2026-01-01T00:00:00.123456789Z"}}) {
        EXPECT_NE(auth_to_keyring_text(sample(c.nanos)).find(c.text), std::string::npos) << c.text;
        EXPECT_EQ(parse_stored_auth(auth_to_keyring_text(sample(c.nanos))), sample(c.nanos));
    }
}

// A missing refresh token reads as empty and the unknown field x is ignored, but a missing,
// repeated or wrongly typed required field is an error.
TEST(StoredAuthText, StrictReading) {
    // 01:00 at offset +01:00 is midnight UTC, the same instant as k2026.
    auto no_refresh = parse_stored_auth(R"({"auth_token":"t","expires_at":"2026-01-01T01:00:00+01:00","user_id":"u","user_email":"e","x":1})");
    ASSERT_TRUE(no_refresh);
    EXPECT_EQ(no_refresh->refresh_token, "");
    EXPECT_EQ(no_refresh->expires_at, at(k2026));  // the offset is applied
    struct Case { const char* text; const char* error_part; };
    for (const Case& c : {
             Case{R"({"auth_token":"t","expires_at":"2026-01-01T00:00:00Z","user_id":"u"})", "user_email"},
             Case{R"({"auth_token":"t","auth_token":"u","expires_at":"2026-01-01T00:00:00Z","user_id":"u","user_email":"e"})", "duplicate field `auth_token`"},
             Case{R"({"auth_token":"t","expires_at":"soon","user_id":"u","user_email":"e"})", "expires_at"},
             Case{R"({"auth_token":5,"expires_at":"2026-01-01T00:00:00Z","user_id":"u","user_email":"e"})", "auth_token"},
             Case{R"([1])", "expected struct StoredAuth"},
             Case{R"({)", "EOF"}}) {
        auto r = parse_stored_auth(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
}

TEST_F(StoredAuthTest, KeyringRoundTripAndClear) {
    ASSERT_TRUE(persist_auth(storage(), sample()));
    EXPECT_EQ(store_.peek(key("auth_data")), auth_to_keyring_text(sample()));
    EXPECT_FALSE(fs::exists(auth_path()));
    auto loaded = load_stored_auth(storage());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, sample());
    // Clearing has to remove entries of the older layout too, not just auth_data, so the store
    // ends up empty.
    store_.put(key("user_id"), "stale-legacy");
    ASSERT_TRUE(clear_stored_auth(storage()));
    EXPECT_EQ(store_.size(), 0u);
    // An empty store is a successful load without a login, not an error.
    EXPECT_EQ(load_stored_auth(storage()).value(), std::nullopt);
}

// A damaged entry is reported instead of being taken for a signed-out state. The write fault then
// shows that the store's own text follows a fixed prefix.
TEST_F(StoredAuthTest, KeyringErrors) {
    store_.put(key("auth_data"), "not json");
    auto bad = load_stored_auth(storage());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("Failed to parse auth_data from keyring: ", 0), 0u) << bad.error().message;

    store_.set_faults({.set = "denied"});
    auto write = persist_auth(storage(), sample());
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message, "Keyring set error: denied");
}

// 86400 seconds is one day after the epoch. The five old entries become a single auth_data entry,
// so the size drops from 5 to 1.
TEST_F(StoredAuthTest, LegacyEntriesMigrateIntoOneEntry) {
    put_legacy("86400");
    auto loaded = load_auth_from_keyring(store_);
    ASSERT_TRUE(loaded && *loaded);
    const StoredAuth expected{"old-tok", at(86400), "u9", "o@l.d", "old-ref"};
    EXPECT_EQ(**loaded, expected);
    EXPECT_EQ(store_.size(), 1u);
    EXPECT_EQ(parse_stored_auth(store_.peek(key("auth_data")).value()), expected);
}

// A bad expiry is an error, while an incomplete set counts as no login. In both cases nothing is
// deleted and no auth_data is written.
TEST_F(StoredAuthTest, LegacyEntriesThatCannotMigrateStayInPlace) {
    struct Case { const char* expires; bool email; const char* error; };
    for (const Case& c : {Case{"soon", true, "Failed to parse expires_at from keyring: invalid digit found in string"},
                          Case{"9999999999999", true, "Invalid expires_at timestamp from keyring"},
                          Case{"86400", false, nullptr}}) {
        // Entries of the row before are removed first; otherwise the last row would still find an
        // email and be complete.
        for (auto a : {"access_token", "refresh_token", "expires_at", "user_id", "user_email"}) store_.remove(key(a).service, a);
        put_legacy(c.expires, c.email);
        const auto before = store_.size();
        auto r = load_auth_from_keyring(store_);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, std::nullopt);
        }
        EXPECT_EQ(store_.size(), before) << c.expires;
        EXPECT_FALSE(store_.peek(key("auth_data")));
    }
}

// The combined entry cannot be written, so the five old ones must stay for a later attempt.
TEST_F(StoredAuthTest, FailedLegacyMigrationKeepsTheOldEntries) {
    put_legacy("86400");
    store_.set_faults({.set = "locked"});
    auto r = load_auth_from_keyring(store_);
    ASSERT_TRUE(r && *r);  // this run still gets the login
    EXPECT_EQ((*r)->user_id, "u9");
    EXPECT_EQ(store_.size(), 5u);
}

TEST_F(StoredAuthTest, FileModeRoundTripWithPrivateModes) {
    file_mode();
    ASSERT_TRUE(persist_auth(storage(), sample()));
    EXPECT_EQ(read_file(auth_path()), auth_to_file_text(sample()));
    // The file holds tokens, so just the owner may read and write it (0600), and just the owner
    // may enter its folder (0700).
    EXPECT_EQ(fs::status(auth_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(store_.size(), 0u);  // the keyring is not touched
    auto loaded = load_stored_auth(storage());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, sample());
    // Opens the settings view of the same file and keeps it, to show below that clearing also
    // reaches a copy that is already open.
    auto settings = base::open_store(auth_path());
    ASSERT_TRUE(settings);
    EXPECT_TRUE((*settings)->has("auth"));

    ASSERT_TRUE(clear_stored_auth(storage()));
    // The file is emptied to an object without entries, not deleted.
    EXPECT_EQ(read_file(auth_path()), "{}");
    EXPECT_FALSE((*settings)->has("auth"));
    EXPECT_EQ(load_stored_auth(storage()).value(), std::nullopt);
}

// An empty file, an object without "auth" and even a top-level array or string count as holding no
// login rather than as errors. The load then takes the keyring record, writes it to the file and
// removes it from the keyring.
TEST_F(StoredAuthTest, FileContentsThatHoldNothingLeadOnToTheKeyringAndMigrate) {
    file_mode();
    for (const char* content : {"", "{}", "[1,2]", R"({"other":1})", R"("text")"}) {
        write_file(auth_path(), content);
        // Put back in each round because the migration before has emptied the keyring.
        store_.put(key("auth_data"), auth_to_keyring_text(sample()));
        auto loaded = load_stored_auth(storage());
        ASSERT_TRUE(loaded && *loaded) << content;
        EXPECT_EQ(**loaded, sample());
        EXPECT_EQ(read_file(auth_path()), auth_to_file_text(sample())) << content;
        EXPECT_EQ(store_.size(), 0u) << content;
        write_file(auth_path(), "");
    }
}

TEST_F(StoredAuthTest, FailedFileMigrationKeepsTheKeyringCopy) {
    file_mode();
    ASSERT_TRUE(base::open_store(auth_path()));  // the settings copy is open and empty
    // With a plain file at the folder's path, auth.json cannot be created beneath it, so the
    // migration must fail. The login is still returned and its keyring copy stays.
    write_file(data_, "a file where the folder should be");
    store_.put(key("auth_data"), auth_to_keyring_text(sample()));
    auto loaded = load_stored_auth(storage());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, sample());
    EXPECT_EQ(store_.peek(key("auth_data")), auth_to_keyring_text(sample()));
}

// The prefixes tell the stages apart: text that is not valid JSON or repeats a key, valid JSON
// whose "auth" lacks fields, and a file that cannot be read at all.
TEST_F(StoredAuthTest, FileModeErrors) {
    file_mode();
    struct Case { const char* content; const char* prefix; };
    for (const Case& c : {Case{"{", "Failed to parse auth.json: "},
                          Case{R"({"auth":{},"auth":{}})", "Failed to parse auth.json: duplicate field `auth`"},
                          Case{R"({"auth":{"auth_token":"t"}})", "Failed to deserialize auth.json: "}}) {
        write_file(auth_path(), c.content);
        auto r = load_stored_auth(storage());
        ASSERT_FALSE(r) << c.content;
        EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
    }
    fs::remove(auth_path());
    // A folder in the file's place makes reading fail even for root, unlike a permission change.
    fs::create_directories(auth_path());
    auto unreadable = load_stored_auth(storage());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message.rfind("Failed to read auth.json: ", 0), 0u) << unreadable.error().message;
    auto no_dir = AuthStorage{store_, {}};
    EXPECT_EQ(persist_auth(no_dir, sample()).error().message.rfind("App data dir unavailable: ", 0), 0u);
}

TEST_F(StoredAuthTest, ClearWithoutFileTouchesOnlyTheSettingsCopy) {
    file_mode();
    auto settings = base::open_store(auth_path());
    ASSERT_TRUE(settings);
    (*settings)->set("auth", nlohmann::json::parse(auth_to_keyring_text(sample())));
    auto loaded = load_stored_auth(storage());  // no file: the settings copy is read
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, sample());
    // Not valid JSON on purpose: clearing in file mode has to leave the keyring entry alone and
    // must not need to read it.
    store_.put(key("auth_data"), "kept");
    ASSERT_TRUE(clear_stored_auth(storage()));
    EXPECT_FALSE(fs::exists(auth_path()));
    EXPECT_FALSE((*settings)->has("auth"));
    EXPECT_EQ(store_.peek(key("auth_data")), "kept");
}

TEST_F(StoredAuthTest, FailedAtomicWriteKeepsTheOldFile) {
    file_mode();
    ASSERT_TRUE(persist_auth(storage(), sample()));
    // Without write permission on the folder no new file can be created in it, so the write fails
    // before the old auth.json is touched.
    ASSERT_EQ(::chmod(data_.c_str(), 0500), 0);
    // Root may write despite the mode, so the failure is checked just for other users.
    const bool root_ignores_modes = ::geteuid() == 0;
    // The mode is restored directly after this call, before any assertion can end the test, so
    // that TearDown is able to delete the folder.
    auto r = persist_auth(storage(), StoredAuth{"new", at(0), "u2", "x@y.z", ""});
    ::chmod(data_.c_str(), 0700);
    if (!root_ignores_modes) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message.rfind("Atomic write failed: ", 0), 0u);
        EXPECT_EQ(read_file(auth_path()), auth_to_file_text(sample()));
    }
    // A target that is a folder makes the rename fail, whoever runs the test.
    const fs::path target = dir_ / "busy";
    fs::create_directories(target / "inner");
    ASSERT_FALSE(atomic_write_file(target, "x"));
    EXPECT_TRUE(fs::is_directory(target / "inner"));
    // The folders here have no extension, so a temporary file left behind with one would be
    // noticed.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().extension(), "") << e.path();
    // A bare file name has no parent path, so there is no folder to place a temporary file in.
    EXPECT_EQ(atomic_write_file("auth.json", "x").error().message, "target path has no parent directory");
}

}  // namespace
}  // namespace quilta::authorization
