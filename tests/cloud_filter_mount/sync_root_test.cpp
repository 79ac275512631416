// Registering the sync root: identifier, properties, marker files and their log lines.
#include "cloud_filter/sync_root.hpp"

#include "platform/cloudfiles/cfapi.hpp"
#include "state/app_state.hpp"
#include "tests/cloud_filter_mount/home.hpp"

namespace quilta::cloud_filter {
namespace {

using testing::events;
using testing::slurp;
using testing::spill;

// Runs ensure_registered for one account and checks the outcome in three places: the captured log,
// the marker files and the registration record looked up by id. user_id names the folder the
// markers live in, while email ends the sync root id, so a test that changes only one of them
// moves the markers or the registration, not both.
class Registration : public testing::HomeTest {
protected:
    // Reads the members at the time of the call, so a test that reassigns user_id changes what the
    // next ensure() works on.
    VoidResult ensure() { return ensure_registered(*app, icons(), user_id, email); }
    // The id is spelled out here as app id, user SID and email joined by '!', without
    // build_sync_root_id, so a changed format shows up as a failed lookup.
    std::string id_text() const { return "com.quilta.desk!" + cf::user_security_id() + "!" + email; }
    // Any lookup error reads as not registered, whatever its cause.
    bool registered() { return cf::sync_root_manager::GetSyncRootInformationForId(id_text()).has_value(); }
    // Reading leaves the flag as it is; a test that wants to see it raised twice has to clear it
    // in between.
    bool full_walk_requested() { return app->cadence.full_walk_requested.load(); }
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
};

TEST_F(Registration, FirstMountRegistersAndWritesTheMarkersThenOnlyChecks) {
    ASSERT_TRUE(ensure());
    auto seen = events(capture);
    // Level and text are joined so that one comparison pins count, order and severity; the fields
    // are checked by index afterwards.
    std::vector<std::string> messages;
    for (auto& e : seen) messages.push_back(e.level + " " + e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "INFO ensure_icons_present: staged folder icons",
                            "INFO Recording sync root path for the first time",
                            "INFO Sync root registration version changed \u2014 forcing re-register",
                            "DEBUG Quilta sync root not registered, skipping unregister",
                            "INFO Registered Quilta sync root",
                        }));
    EXPECT_EQ(seen[1].fields, (nlohmann::json{{"path", root().string()}}));
    // A missing version marker counts as a version change and is logged with a JSON null as the
    // previous value, not 0.
    EXPECT_EQ(seen[2].fields, (nlohmann::json{{"previous", nullptr}, {"current", 4}}));
    EXPECT_EQ(seen[4].fields, (nlohmann::json{{"path", root().string()}}));
    // The marker holds the bare digits, with no line end after them.
    EXPECT_EQ(slurp(marker("sync_root_version")), "4");
    EXPECT_EQ(slurp(marker("sync_root_path")), root().string());
    // The markers name the account's root: the user's alone, as the folder they are in.
    const auto owner_rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // The comparison is exact, so a single group or other bit fails it. The folder below has the
    // execute bit as well, which a directory needs before its owner can enter it.
    EXPECT_EQ(std::filesystem::status(marker("sync_root_version")).permissions(), owner_rw);
    EXPECT_EQ(std::filesystem::status(marker("sync_root_path")).permissions(), owner_rw);
    EXPECT_EQ(std::filesystem::status(marker("sync_root_path").parent_path()).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_directory(root()));
    // Recording the path for the first time is not a move, so no full walk is asked for.
    EXPECT_FALSE(full_walk_requested());

    auto info = cf::sync_root_manager::GetSyncRootInformationForId(id_text());
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->display_name_resource, "Quilta");
    // The icon resource is a file path, a comma and an icon index, here the first icon of the
    // staged file.
    EXPECT_EQ(info->icon_resource, staged("quilta").string() + ",0");
    EXPECT_EQ(info->version, "0.6.1");
    EXPECT_EQ(info->path, root().string());
    EXPECT_EQ(info->hydration_policy, 2u);
    EXPECT_EQ(info->hydration_policy_modifier, 4u);
    EXPECT_EQ(info->population_policy, 1u);
    EXPECT_EQ(info->protection_mode, 1u);
    EXPECT_EQ(info->in_sync_policy, 0x311u);
    EXPECT_FALSE(info->show_siblings_as_group);
    EXPECT_EQ(info->hardlink_policy, 0u);
    // The context is the user id as raw bytes, six of them for "user-1", with no terminating zero.
    EXPECT_EQ(info->context, (std::vector<std::uint8_t>{'u', 's', 'e', 'r', '-', '1'}));

    capture.clear();
    ASSERT_TRUE(ensure());
    // A second call logs this one line and nothing else, so neither the icon staging nor the
    // markers are reported again.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Quilta sync root already registered, skipping"});
}

TEST_F(Registration, TheVersionMarkerReadsOnlyAnUnsignedDecimal) {
    // The flag says whether the text counts as the current version 4. Unicode spaces around the
    // number, one plus sign and leading zeros are accepted. "3" parses but is out of date.
    // 4294967300 is 2^32 + 4 and would wrap to 4 in 32 bits, so it has to be refused, not
    // truncated. The last literal is split because a hex escape would otherwise swallow the digit
    // 4.
    const std::pair<std::string, bool> cases[] = {
        {" 4\n", true}, {"+4", true}, {"4", true}, {"\u00a04\u3000", true}, {"004", true},
        {"4.0", false}, {"-1", false}, {"", false}, {"four", false}, {"++4", false}, {"3", false},
        {"4294967300", false}, {"\xff" "4", false},
    };
    for (const auto& [content, current] : cases) {
        ASSERT_TRUE(ensure());  // registered, both markers written
        spill(marker("sync_root_version"), content);
        capture.clear();
        ASSERT_TRUE(ensure()) << content;
        // A refused or outdated marker must lead to both steps, first dropping the old
        // registration and then making the new one.
        bool reregistered = capture.contains("Unregistered Quilta sync root") && capture.contains("Registered Quilta sync root");
        EXPECT_EQ(!reregistered, current) << '"' << content << '"';
        EXPECT_EQ(capture.contains("Sync root registration version changed \u2014 forcing re-register"), !current) << content;
        // An accepted marker stays byte for byte as it was, so " 4\n" is not tidied to "4"; a
        // refused one is replaced by "4".
        EXPECT_EQ(slurp(marker("sync_root_version")), current ? content : "4") << content;
        EXPECT_TRUE(registered()) << content;
    }
    // This is 2^32 - 1, the largest value 32 unsigned bits can hold, and is still accepted.
    EXPECT_EQ(parse_registration_version("4294967295"), 4294967295u);
    EXPECT_EQ(parse_registration_version("3"), 3u);
}

TEST_F(Registration, AMovedRootRequestsAFullWalkOnce) {
    ASSERT_TRUE(ensure());
    // The same folder written with a trailing and a doubled separator is no move.
    spill(marker("sync_root_path"), "  " + home.string() + "//Quilta/\n");
    capture.clear();
    ASSERT_TRUE(ensure());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Quilta sync root already registered, skipping"});
    EXPECT_FALSE(full_walk_requested());

    const auto elsewhere = (tmp / "old-home" / "Quilta").string();
    for (const auto& previous : {elsewhere, home.string() + "/quilta"}) {  // letter case counts
        spill(marker("sync_root_path"), previous);
        capture.clear();
        ASSERT_TRUE(ensure());
        auto seen = events(capture);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].level, "WARN");
        EXPECT_EQ(seen[0].message, "Sync root path changed \u2014 the whole tree must be repainted under the new root");
        // The previous path is logged as the marker held it.
        EXPECT_EQ(seen[0].fields, (nlohmann::json{{"previous", previous}, {"current", root().string()}}));
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[1].fields, (nlohmann::json{{"reason", "sync root path changed"}}));
        EXPECT_TRUE(full_walk_requested());
        // The marker now names the current root, so the next ensure() sees no move and the walk is
        // requested once per move.
        EXPECT_EQ(slurp(marker("sync_root_path")), root().string());
        // Cleared so that the second path has to raise the flag by itself.
        app->cadence.full_walk_requested.store(false);
    }
}

TEST_F(Registration, AFailedRegistrationKeepsTheOldVersionAndReturnsTheError) {
    // An older version makes ensure() attempt a registration, and leaves a value that shows
    // whether the marker was touched.
    spill(marker("sync_root_version"), "3");
    // Another registration holding the home folder makes the root's registration overlap it.
    cf::SyncRootInfo other;
    other.id = "other!S-1-22-1-0!x";
    other.display_name_resource = other.icon_resource = other.version = "x";
    other.path = home.string();
    ASSERT_TRUE(cf::sync_root_manager::Register(other));

    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Cloud Filter registration failed: ")) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(")")) << r.error().message;
    // The old version survives the failure, so the next mount finds a mismatch again and retries.
    // Writing "4" before the registration succeeded would hide the failure from later mounts.
    EXPECT_EQ(slurp(marker("sync_root_version")), "3");
    EXPECT_FALSE(registered());
}

TEST_F(Registration, AnotherAccountOfThisUserGetsTheFolderTheFirstOneLeft) {
    ASSERT_TRUE(ensure());
    // Looked up before the second sign-in, because this record is gone afterwards and its backing
    // path is still needed.
    auto first = cf::sync_root_manager::GetSyncRootInformationForId(id_text());
    ASSERT_TRUE(first);
    spill(std::filesystem::path(first->backing_path) / "kept.txt", "the first account's");

    // The first account logged out without its registration going; the next one signs in.
    const std::string other_email = "second@example.com";
    auto r = ensure_registered(*app, icons(), "user-2", other_email);
    ASSERT_TRUE(r) << r.error().message;
    // registered() still asks for the fixture's email, that is, for the first account.
    EXPECT_FALSE(registered());
    auto second = cf::sync_root_manager::GetSyncRootInformationForId("com.quilta.desk!" + cf::user_security_id() + "!" +
                                                                     other_email);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->path, root().string());
    // Each account has its own backing folder: the second does not start with the first one's
    // files, and unregistering the first leaves its files on disk.
    EXPECT_NE(second->backing_path, first->backing_path);
    EXPECT_TRUE(capture.contains("Unregistered the sync root of another account on the same folder"));
    EXPECT_EQ(slurp(std::filesystem::path(first->backing_path) / "kept.txt"), "the first account's");
}

TEST_F(Registration, MarkerFailuresAreLoggedAndDoNotStopTheRegistration) {
    // A plain file in the folder's place makes creating the folder fail for both markers.
    spill(app_data() / user_id, "a file where the marker folder should be");
    ASSERT_TRUE(ensure());
    EXPECT_TRUE(registered());
    auto warns = testing::messages_at(capture, "WARN");
    EXPECT_EQ(warns, (std::vector<std::string>{"Failed to create path marker dir", "Failed to create version marker dir"}));

    // A user id that is not one folder name never reaches the file system.
    user_id = "../escape";
    capture.clear();
    ASSERT_TRUE(ensure());
    // Joined to the app data folder without a check, "../escape" would land beside it, which is
    // where this looks.
    EXPECT_FALSE(std::filesystem::exists(app_data().parent_path() / "escape"));
    EXPECT_TRUE(capture.contains("Failed to create path marker dir"));
}

TEST_F(Registration, WithoutTheStagedIconTheSystemIconIsUsed) {
    // With no shipped icons there is nothing to stage, so the fallback path is taken.
    std::filesystem::remove_all(shipped_icons());
    // The icon lies under SystemRoot when that is readable text; with no value, or one that is not
    // UTF-8, C:\Windows stands in.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "C:\\Windows\\System32\\imageres.dll,-1043"},
        {"D:\\Win", "D:\\Win\\System32\\imageres.dll,-1043"},
        {"\xff", "C:\\Windows\\System32\\imageres.dll,-1043"},
    };
    for (const auto& [system_root, icon] : cases) {
        testing::EnvVar env("SystemRoot", system_root);
        // Without this the next ensure() would find the registration current, skip, and leave the
        // previous case's icon in place.
        ASSERT_TRUE(unregister_and_clear(user_id, email));
        ASSERT_TRUE(ensure());
        auto info = cf::sync_root_manager::GetSyncRootInformationForId(id_text());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->icon_resource, icon);
    }
}

TEST_F(Registration, UnregisterAndClearDropsTheVersionMarkerOnly) {
    // Nothing registered and no marker: no error.
    ASSERT_TRUE(unregister_and_clear(user_id, email));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Quilta sync root not registered, skipping unregister"});

    ASSERT_TRUE(ensure());
    capture.clear();
    ASSERT_TRUE(unregister_and_clear(user_id, email));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Unregistered Quilta sync root"});
    EXPECT_FALSE(registered());
    EXPECT_FALSE(std::filesystem::exists(marker("sync_root_version")));
    // The path marker outlives the registration, so a later mount can still tell that the root has
    // moved.
    EXPECT_TRUE(std::filesystem::exists(marker("sync_root_path")));

    // The next mount registers afresh.
    capture.clear();
    ASSERT_TRUE(ensure());
    EXPECT_TRUE(capture.contains("Registered Quilta sync root"));
    EXPECT_EQ(slurp(marker("sync_root_version")), "4");
}

TEST(MarkerText, TrimsUnicodeSpaceAndRefusesBytesThatAreNotUtf8) {
    // Only the ends are trimmed, so the space in "a b" stays. Blank text gives an empty string,
    // while bytes that are not UTF-8 give no value at all: a stray 0xff, a two-byte sequence cut
    // off after 0xc3, and an encoded surrogate.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {" \t/home/a b\r\n", "/home/a b"}, {"\u2003/x\u3000", "/x"}, {"/\u00e9t\u00e9", "/\u00e9t\u00e9"},
        {"   ", ""}, {"/a\xff", std::nullopt}, {"/a\xc3", std::nullopt}, {"\xed\xa0\x80", std::nullopt},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(marker_text(bytes), text) << bytes;
    // The lossy form replaces the bad byte with U+FFFD and keeps the rest, where marker_text would
    // give up on the whole text.
    EXPECT_EQ(path_text_lossy("/home/a\xff" "b/\u00e9"), "/home/a\ufffd" "b/\u00e9");
}

TEST(SyncRootIdentity, IsTheAppIdTheUsersSidAndTheAccountAsGiven) {
    auto id = build_sync_root_id("Ada.Lovelace+x@Example.test");
    ASSERT_TRUE(id);
    // The user part ends in the uid of the running process, so the expected text is built at run
    // time; the account keeps its letter case and its plus sign.
    EXPECT_EQ(id->text(), "com.quilta.desk!S-1-22-1-" + std::to_string(::getuid()) + "!Ada.Lovelace+x@Example.test");
}

}  // namespace
}  // namespace quilta::cloud_filter
