/*
 * Exercises the registry of sync roots on real folders under a temporary directory. A root is
 * registered from an info record, which yields a backing folder, and is then looked up by id,
 * listed, replaced or unregistered through the same registry. Second registry objects over the
 * same folders stand in for a restart or for another process, since what they share is on disk.
 * The remaining checks cover folder modes, overlapping paths, refused records and the escaping of
 * ids.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/cloudfiles/registry.hpp"
#include "tests/cloudfiles/fixture.hpp"

namespace quilta::cf {
namespace {

using testing::sample_info;
using testing::TempDir;

// tmp has to be declared before registry: members are initialised in order, and the registry's
// paths are built from tmp.path(). In reverse order of destruction the registry also goes before
// its folders.
class RegistryTest : public ::testing::Test {
protected:
    // Creates the folder as well as naming it, because registering a path that does not exist is
    // refused.
    std::filesystem::path folder(const std::string& rel) {
        auto p = tmp.path() / rel;
        std::filesystem::create_directories(p);
        return p;
    }
    TempDir tmp;
    SyncRootRegistry registry{tmp.path() / "registry", tmp.path() / "backing"};
};

TEST_F(RegistryTest, RecordKeepsEveryPropertyAndReplacesOnReRegistration) {
    // The id holds '/', '!' and '@', so looking it up again also shows that such characters
    // survive storage.
    auto info = sample_info("app!S-1-22-1-5!a/b!c@d.e", folder("root"));
    // A zero byte and 255 would be lost or changed if the context were stored as plain text.
    info.context = {0, 1, 255};
    auto reg = registry.register_root(info);
    ASSERT_TRUE(reg) << reg.error().text();
    auto back = registry.info_for_id(info.id);
    ASSERT_TRUE(back);
    // The comparison is with the returned record, which carries the backing path given at
    // registration.
    EXPECT_EQ(*back, *reg);
    EXPECT_EQ(back->context, info.context);
    EXPECT_TRUE(std::filesystem::is_directory(back->backing_path));

    // Same id again: one record, the new properties, the same backing folder.
    auto moved = info;
    // The path changes but the id does not, and the id decides: the old record is replaced and the
    // bytes already in the backing folder stay reachable.
    moved.path = folder("elsewhere").string();
    moved.version = "0.7.0";
    auto again = registry.register_root(moved);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->backing_path, reg->backing_path);
    ASSERT_EQ(registry.all().size(), 1u);
    EXPECT_EQ(registry.info_for_id(info.id)->version, "0.7.0");
}

// The record holds the e-mail and the backing folder the account's bytes: both the user's alone,
// whatever the umask; a registry of an older install is narrowed when the layer opens it.
TEST_F(RegistryTest, RecordsAndBackingFoldersAreTheUsersAlone) {
    // On a failed stat it returns 01000000, a bit outside the 07777 mask, so a missing path can
    // never match an expected mode.
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
    };
    // With umask 0 nothing is masked off, so narrow modes can only come from the registry itself.
    // The old mask is restored before the first assertion, which could otherwise leave the test
    // with it changed.
    const mode_t old_mask = ::umask(0);
    auto reg = registry.register_root(sample_info("app!S-1-22-1-5!ada@example.test", folder("root")));
    ::umask(old_mask);
    ASSERT_TRUE(reg) << reg.error().text();
    const std::filesystem::path backing = reg->backing_path;
    const auto folders = {tmp.path() / "registry", tmp.path() / "backing", backing, SyncRootRegistry::side_store_for(backing)};
    for (const auto& dir : folders) EXPECT_EQ(mode_of(dir), 0700u) << dir;
    int records = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "registry")) {
        ++records;
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
    // Exactly one file also means that writing the record left no temporary file behind.
    EXPECT_EQ(records, 1);

    // Widens the folders to what an older install may have left, so the next open has something to
    // narrow.
    for (const auto& dir : folders) ::chmod(dir.c_str(), 0755);
    ::mkdir((backing / "Shared").c_str(), 0755);  // what the mount shows keeps its mode
    // Constructing the registry is enough to narrow the modes; no other call is made before they
    // are checked.
    SyncRootRegistry reopened{tmp.path() / "registry", tmp.path() / "backing"};
    for (const auto& dir : folders) EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_EQ(mode_of(backing / "Shared"), 0755u);
}

// A root may be neither the same as, inside, nor above another one. "a/root2" merely begins with
// the same text as "a/root" and is accepted, so the comparison must respect path separators.
TEST_F(RegistryTest, RefusesOverlappingRoots) {
    ASSERT_TRUE(registry.register_root(sample_info("one", folder("a/root"))));
    struct Case {
        std::string path;
        bool refused;
    };
    for (const auto& c : std::vector<Case>{{"a/root", true}, {"a/root/inner", true}, {"a", true}, {"a/root2", false}}) {
        SCOPED_TRACE(c.path);
        // Every attempt uses a new id; with the same id it would count as a re-registration and
        // not as an overlap.
        auto r = registry.register_root(sample_info("other-" + c.path, folder(c.path)));
        EXPECT_EQ(!r, c.refused);
        if (!r) {
            EXPECT_EQ(r.error().code, hr::kInvalidArg);
        }
    }
}

TEST_F(RegistryTest, ChecksTheRecordBeforeWriting) {
    auto root = folder("root");
    struct Case {
        std::function<void(SyncRootInfo&)> spoil;
        std::string message;
    };
    std::vector<Case> cases = {
        {[](auto& i) { i.display_name_resource.clear(); }, "display_name cannot be empty"},
        {[](auto& i) { i.icon_resource.clear(); }, "icon cannot be empty"},
        {[](auto& i) { i.version.clear(); }, "version cannot be empty"},
        {[](auto& i) { i.path.clear(); }, "path cannot be empty"},
    };
    for (auto& c : cases) {
        // Each case starts from a fresh valid record and spoils one field, so the message can be
        // traced to that field.
        auto info = sample_info("id", root);
        c.spoil(info);
        auto r = registry.register_root(info);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, hr::kInvalidArg);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Every field is filled in here, but the folder does not exist, which is refused too. The
    // empty list afterwards shows that no refused call left a record.
    EXPECT_FALSE(registry.register_root(sample_info("id", tmp.path() / "missing")));
    EXPECT_TRUE(registry.all().empty());
}

TEST_F(RegistryTest, UnregisterRemovesTheRecordOnly) {
    auto info = sample_info("id", folder("root"));
    auto reg = registry.register_root(info);
    ASSERT_TRUE(reg);
    // A file in the backing folder stands for the account's content, which must outlive the
    // record.
    std::ofstream(std::filesystem::path(reg->backing_path) / "kept.txt") << "content";
    ASSERT_TRUE(registry.unregister_root("id"));
    auto gone = registry.info_for_id("id");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, hr::kElementNotFound);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(reg->backing_path) / "kept.txt"));
    // Unregistering twice is reported as kElementNotFound, not passed over as success.
    auto again = registry.unregister_root("id");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, hr::kElementNotFound);
}

// The records are kept between calls; another process's write still shows at once, also one
// made in the same timestamp tick as the read that filled the cache.
TEST_F(RegistryTest, AnotherWritersRecordsShowThroughTheCache) {
    SyncRootRegistry other{tmp.path() / "registry", tmp.path() / "backing"};
    ASSERT_TRUE(other.register_root(sample_info("a", folder("ra"))));
    const auto dir = tmp.path() / "registry";
    // Sets the folder's time by hand, because each write to the folder moves it and the test needs
    // exact values.
    auto set_folder_time = [&](std::time_t secs) {
        const timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    };
    auto ids = [&] {
        std::set<std::string> out;
        for (const auto& r : registry.all()) out.insert(r.id);
        return out;
    };
    const std::time_t now = ::time(nullptr);
    struct Case {
        const char* name;
        std::time_t folder_time;  // what the folder's time reads when the cache is filled, and after the write
    };
    // In the first case the time goes from now - 60 to now - 59, so the change is visible. In the
    // second it reads now + 5 both before and after, so a cache that trusted an equal time would
    // still list "b".
    for (const Case& c : {Case{"an old folder time", now - 60}, Case{"the same tick as the read", now + 5}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(other.register_root(sample_info("b", folder("rb"))));
        set_folder_time(c.folder_time);
        EXPECT_EQ(ids(), (std::set<std::string>{"a", "b"}));
        // The second read may be answered from the cache and must give the same records as the
        // first.
        EXPECT_EQ(ids(), (std::set<std::string>{"a", "b"}));
        ASSERT_TRUE(other.unregister_root("b"));
        // Removing the record has just moved the folder's time, so it is set again, one second
        // later for the old time and unchanged for the other.
        set_folder_time(c.folder_time + (c.folder_time < now ? 1 : 0));
        EXPECT_EQ(ids(), (std::set<std::string>{"a"}));
    }
}

// If '%' passed through unescaped, "a/b" would become "a%2Fb" and share a record with the id of
// that spelling. The dots of ".." are escaped because the bare name would mean the parent folder.
TEST(SyncRootIds, EscapeKeepsDistinctIdsDistinct) {
    EXPECT_NE(escape_sync_root_id("a/b"), escape_sync_root_id("a%2Fb"));
    EXPECT_EQ(escape_sync_root_id("app!S-1!x/y"), "app%21S-1%21x%2Fy");
    EXPECT_EQ(escape_sync_root_id(".."), "%2E%2E");
    EXPECT_EQ(user_security_id(), "S-1-22-1-" + std::to_string(::getuid()));
}

}  // namespace
}  // namespace quilta::cf
