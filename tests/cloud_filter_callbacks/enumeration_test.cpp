// Listing directories from the database through the harness front: what each directory kind
// lists and in what batches, the pending-change overlay, the delete-in-flight skip, refused
// names, and the answer of every failure.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud_filter/provider/enumeration.hpp"
#include "cloud_filter/quarantine.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"

namespace quilta::cloud_filter::testing {
namespace {

using skyvane::CallbackFailure;

// Checks how a directory listing is answered, using rows each test puts in the database. The
// provider here does nothing but forward the listing request to the function under test, and SetUp
// connects it, so front->list raises a request whose answer is then read back through transfers().
// Below the root, a directory must first exist as a placeholder, because the identity stored in it
// decides what is listed. Tests check both the names the front returns and the raw transfers,
// since the two can differ in order and batching.
class ListingOnly : public ProviderOperations {
public:
    rt::Task<skyvane::Outcome> fetch_placeholders(ProviderState& state,
                                                  const skyvane::Request<cf::FetchPlaceholdersParams>& r) override {
        // The namespace qualifier is needed: inside this class the bare name finds the override
        // itself, which would call itself without end.
        co_return co_await cloud_filter::fetch_placeholders(state, r);
    }
};

class EnumerationTest : public CallbacksTest {
protected:
    void SetUp() override {
        CallbacksTest::SetUp();
        connect_with(std::make_shared<ListingOnly>());
    }
    // Lists `rel` and returns the names the listing shows.
    std::vector<std::string> ls(const std::string& rel) {
        // An empty `rel` means the root itself; `root / ""` would add a trailing separator to the
        // path.
        auto listed = front->list(rel.empty() ? root : root / rel);
        // This check does not stop the test, so a failed listing also returns an empty vector.
        // Tests that expect no names rely on it to tell a failure from an empty directory.
        EXPECT_TRUE(listed) << rel << ": " << (listed ? "" : listed.error().message);
        std::vector<std::string> names;
        if (listed)
            for (const auto& e : *listed) names.push_back(e.name);
        return names;
    }
};

TEST_F(EnumerationTest, RootListsVisibleOrgsThenSharedWithMeAndQuarantinesARefusedName) {
    org("o1", "Acme", "acme.example");
    org("o2", "Hidden", "hidden.example", /*visible=*/false);
    // The tab is a control character, which Windows does not allow in a file name.
    org("o3", "Bad\tName", "bad.example");
    org("o4", "Beta", "beta.example");
    // The returned names are dropped because the raw transfer below also shows the order and the
    // count.
    ls("");
    auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].names, (std::vector<std::string>{"Acme", "Beta", "Shared with me"}));
    // Four orgs less the hidden and the refused one, plus the shared entry: the count covers what
    // is passed, not the rows read.
    EXPECT_EQ(t[0].total_count, 3);
    EXPECT_EQ(t[0].flags, cf::transfer_placeholders_flags::kDisableOnDemandPopulation);
    EXPECT_EQ(record("Shared with me").identity, cf::testing::bytes("shares"));
    EXPECT_EQ(record("Acme").identity, cf::testing::bytes("org:o1"));

    bool quarantined = false;
    // The quarantine is reached through free functions, not the fixture, so the entry is looked up
    // by its identifier and cleared at the end of the test.
    for (const auto& e : quarantine_snapshot())
        if (e.identifier == "org:o3") {
            quarantined = true;
            // The refused name cannot be a real path, so the entry gets a made-up one; angle
            // brackets are not allowed in Windows names, so no real child can share it.
            EXPECT_EQ(e.path, root / "<org: Bad\tName>");
            ASSERT_TRUE(std::holds_alternative<Unrepresentable>(e.reason));
            EXPECT_EQ(std::get<Unrepresentable>(e.reason).name, "Bad\tName");
        }
    EXPECT_TRUE(quarantined);
    clear_quarantined_path(root / "<org: Bad\tName>");
}

TEST_F(EnumerationTest, ARootWithoutOrgsListsOnlySharedWithMeWithZeroTimes) {
    EXPECT_EQ(ls(""), std::vector<std::string>{"Shared with me"});
    auto r = record("Shared with me");
    EXPECT_EQ(r.state.creation_time, 0);
    
}

TEST_F(EnumerationTest, OrgListsJoinedWorkspacesAndAHiddenOrgGetsOneEmptyTransfer) {
    org("o1", "Acme", "acme.example");
    org("o2", "Hidden", "hidden.example", false);
    // Workspaces are tied to their org by its domain, not by its id.
    workspace("w1", "Design", "acme.example");
    workspace("w2", "Left", "acme.example", "left");
    // Gives the hidden org a workspace, so its empty listing below comes from the org being hidden
    // and not from a lack of rows.
    workspace("w3", "Other", "hidden.example");
    dir_placeholder("", "Acme", "org:o1");
    dir_placeholder("", "Hidden", "org:o2");

    EXPECT_EQ(ls("Acme"), std::vector<std::string>{"Design"});
    EXPECT_TRUE(ls("Hidden").empty());
    auto t = transfers();
    ASSERT_EQ(t.size(), 2u);
    // An empty listing still needs its one transfer, as that is what answers the request; t[1] is
    // the second listing, "Hidden".
    EXPECT_EQ(t[1].total_count, 0);
    EXPECT_TRUE(t[1].names.empty());
    EXPECT_EQ(t[1].flags, cf::transfer_placeholders_flags::kDisableOnDemandPopulation);
    EXPECT_EQ(t[1].status, cf::status::kSuccess);
    EXPECT_TRUE(capture.contains("enumerate_org: hidden, skipping"));
}

TEST_F(EnumerationTest, AWorkspaceOf120ChildrenIsPassedIn50And50And20FoldersFirst) {
    org("o1", "Acme", "acme.example");
    workspace("w1", "Design", "acme.example");
    // Files are added before folders, so the folders-first order cannot come from insertion order.
    // Each file's size is its index, which is why file007.txt has size 7 below.
    for (int i = 0; i < 60; ++i) file(fmt::format("f{:03}", i), "w1", "w1", fmt::format("file{:03}.txt", i), i);
    for (int i = 0; i < 60; ++i) folder(fmt::format("d{:03}", i), "w1", "w1", fmt::format("dir{:03}", i));
    folder("w1", "w1", "w1", "Self");  // names itself as its parent: never its own child
    dir_placeholder("", "Design", "ws:w1");

    auto names = ls("Design");
    EXPECT_EQ(names.size(), 120u);
    auto t = transfers();
    ASSERT_EQ(t.size(), 3u);
    const std::int64_t sizes[] = {50, 50, 20};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<std::int64_t>(t[i].names.size()), sizes[i]);
        // Each transfer's total is its own batch size, not the 120 of the whole listing.
        EXPECT_EQ(t[i].total_count, sizes[i]);
    }
    auto all = listed_names();
    // `rfind(prefix, 0) == 0` is a starts-with test. The switch falls inside the second batch,
    // which holds the last 10 folders and the first 40 files.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].rfind(i < 60 ? "dir" : "file", 0), 0u) << all[i];

    auto f = record("Design/file007.txt");
    EXPECT_EQ(f.state.logical_size, 7);
    EXPECT_EQ(f.identity, cf::testing::bytes("wsfile:f007"));
    auto d = record("Design/dir000");
    EXPECT_EQ(d.identity, cf::testing::bytes("wsf:d000"));
}

TEST_F(EnumerationTest, AChildWhoseIdentityCannotBeStoredIsQuarantinedAndItsSiblingsListed) {
    org("o1", "Acme", "acme.example");
    workspace("w1", "Design", "acme.example");
    const std::string long_id(4097, 'x');  // "wsfile:" and this are past the 4096 bytes a placeholder holds
    file(long_id, "w1", "w1", "huge-id.txt", 1);
    file("f1", "w1", "w1", "fine.txt", 1);
    dir_placeholder("", "Design", "ws:w1");

    EXPECT_EQ(ls("Design"), std::vector<std::string>{"fine.txt"});
    bool quarantined = false;
    for (const auto& e : quarantine_snapshot())
        if (e.identifier == "wsfile:" + long_id) {
            quarantined = true;
            ASSERT_TRUE(std::holds_alternative<Unrepresentable>(e.reason));
            // 4097 bytes of id plus the 7 of "wsfile:" make 4104.
            EXPECT_EQ(std::get<Unrepresentable>(e.reason).detail, "blob size must not exceed 4096 bytes, got 4104 bytes");
            clear_quarantined_path(e.path);
        }
    EXPECT_TRUE(quarantined);
}

TEST_F(EnumerationTest, ShareListingAppliesTheOverlayAndSkipsDeletesInFlight) {
    share("s1", "Plans", "shared");
    share_folder("sf1", "s1", "s1", "Kept");
    share_folder("sf2", "s1", "s1", "Deleted");
    share_folder("sf3", "s1", "s1", "Renamed");
    share_folder("sf4", "s1", "s1", "Both");
    share_folder("sf5", "s1", "s1", "InFlight");
    share_folder("sf6", "s1", "s1", "Done");
    share_file("sh1", "s1", "s1", "notes.txt", 12);
    share_file("sh2", "s1", "sf1", "deep.txt", 3);  // not a child of the share's top
    mutation("share", "s1", "sf2", R"({"Delete":{"history_id":null}})");
    mutation("share", "s1", "sf3", R"({"Rename":{"old_name":"Renamed","new_name":"Old"}})");
    // The later change wins, so sf3 shows as "New" and not "Old"; a retrying change still counts
    // as pending.
    mutation("share", "s1", "sf3", R"({"RenameAndMove":["Renamed","New","s1","s1"]})", "retrying");
    mutation("share", "s1", "sf4", R"({"Rename":{"old_name":"Both","new_name":"X"}})");
    // A pushed change still applies too, so the delete hides sf4 despite its earlier rename.
    mutation("share", "s1", "sf4", R"({"Delete":{"history_id":3}})", "pushed");
    mutation("share", "s1", "sf6", R"({"Delete":{"history_id":null}})", "failed");  // terminal: no effect
    mutation("share", "s1", "sh1", "not json");                                    // skipped
    mutation("share", "other", "sf1", R"({"Delete":{"history_id":null}})");           // another container
    // The set is keyed by the full identity with its prefix, unlike the mutation rows, which use
    // the bare id.
    state_ptr->delete_in_flight().insert("shf:sf5");
    dir_placeholder("", "Plans", "share:s1");

    EXPECT_EQ(ls("Plans"), (std::vector<std::string>{"Done", "Kept", "New", "notes.txt"}));
    // The transfer keeps folders before files, in the order the rows were added here, while the
    // front returned the same names sorted.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Kept", "New", "Done", "notes.txt"}));
    EXPECT_TRUE(capture.contains("enumerate: skipping child with delete in flight"));
}

TEST_F(EnumerationTest, SharedWithMeListsTheVisibleExternalShares) {
    share("s1", "Plans", "shared");
    share("s2", "Drafts", "shared");
    dir_placeholder("", "Shared with me", "shares");
    auto names = ls("Shared with me");
    // Sorted so that the check does not depend on the order of the shares.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Drafts", "Plans"}));
    EXPECT_EQ(record("Shared with me/Plans").identity, cf::testing::bytes("share:s1"));
}

TEST_F(EnumerationTest, AFileIdentityAndAnEmptyFolderGetOneEmptyTransfer) {
    org("o1", "Acme", "acme.example");
    workspace("w1", "Design", "acme.example");
    folder("d1", "w1", "w1", "Empty");
    dir_placeholder("", "Empty", "wsf:d1");
    // No row f1 exists, yet the listing succeeds, so the kind of identity alone settles the
    // answer.
    dir_placeholder("", "Odd", "wsfile:f1");  // a folder whose identity names a file
    EXPECT_TRUE(ls("Empty").empty());
    EXPECT_TRUE(ls("Odd").empty());
    auto t = transfers();
    ASSERT_EQ(t.size(), 2u);
    for (const auto& x : t) {
        EXPECT_EQ(x.total_count, 0);
        EXPECT_EQ(x.status, cf::status::kSuccess);
    }
}

// Every failure is answered, so the program listing the folder gets an error instead of a hang;
// only a row confirmed absent reads as "not found", a failing query never does.
TEST_F(EnumerationTest, FailuresAreAnsweredWithTheirStatus) {
    dir_placeholder("", "Gone", "wsf:nope");
    dir_placeholder("", "Broken", "shf:sf1");
    // Dropped after the placeholders are made, so that the query itself fails. Row sf1 was never
    // added either, so treating the error as an absent row would give InvalidRequest here.
    sql("DROP TABLE share_folders");

    EXPECT_FALSE(front->list(root / "Gone"));
    EXPECT_FALSE(front->list(root / "Broken"));
    auto t = transfers();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].status, status_of(CallbackFailure::InvalidRequest));
    EXPECT_EQ(t[1].status, status_of(CallbackFailure::Unsuccessful));
    EXPECT_TRUE(capture.contains("fetch_placeholders: stale parent — answering with a failure"));
    EXPECT_TRUE(capture.contains("fetch_placeholders failed"));  // the query error, not a stale parent
}

TEST_F(EnumerationTest, WithoutADatabaseTheListingIsAnsweredUnsuccessful) {
    // Done after SetUp has connected the provider, so the request still arrives and must be
    // answered without a pool.
    app_state->clear_db_pool();
    EXPECT_FALSE(front->list(root));
    auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].status, status_of(CallbackFailure::Unsuccessful));
}

TEST_F(EnumerationTest, AFailedTransferIsAnsweredAndNamedInTheLog) {
    // Only the next transfer fails, which leaves the failure answer, itself a transfer, able to
    // get through.
    layer->faults().fail_next(cf::FaultPoint::TransferPlaceholders);
    EXPECT_FALSE(front->list(root));
    auto t = transfers();
    ASSERT_FALSE(t.empty());
    // The last transfer is checked because the failed attempt may be recorded before the answer.
    EXPECT_EQ(t.back().status, status_of(CallbackFailure::Unsuccessful));
    EXPECT_TRUE(capture.contains("fetch_placeholders failed"));
}

}  // namespace
}  // namespace quilta::cloud_filter::testing
