/*
 * Runs batches of cloud Adds through apply_adds, and in one test through commit_diff, against a
 * local tree and a state database prepared beforehand. The fixture supplies the common ground:
 * rows and placeholders for one organisation and one workspace, so an Add whose parent is w has
 * somewhere to land. A test puts local items and stored rows in place, applies the ops, and then
 * compares the returned AddSummary with the identities on disk, the log lines and the deferred
 * ops. That queue outlives a single call, so tests that check its exact keys after several batches
 * clear it in between.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "placeholders/adds.hpp"
#include "placeholders/commit.hpp"
#include "state/digest.hpp"
#include "tests/placeholders/placeholders_fixture.hpp"

namespace quilta::placeholders {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using cfo::AddOp;
using testing::PlaceholdersTest;

// The same two containers are described in two places: the database has rows o and w, and the tree
// has Org and Org/W carrying the identities org:o and ws:w. A test that brings its own container
// chooses which side to leave out, as the ancestor test does with Org2.
class AddsTest : public PlaceholdersTest {
protected:
    void SetUp() override {
        // The base set-up has to run first, because w is built from root and root is known only
        // after it.
        PlaceholdersTest::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so without this
        // check the lines below would go on with a half-made fixture.
        if (HasFatalFailure()) return;
        org("o", "Org", "org.example");
        workspace("w", "W", "org.example");
        dir_placeholder("", "Org", "org:o");
        dir_placeholder("Org", "W", "ws:w");
        w = root / "Org" / "W";
    }
    // The stored row of a file in W with the given hash.
    void stored_file(const std::string& id, const std::string& name, const std::string& hash) {
        file(id, "w", "w", name, 3);
        // file() is given no hash, so the hash is set on the row afterwards. An empty one leaves
        // nothing to compare a local file with, which is how nohash.txt ends up blocked.
        sql(fmt::format("UPDATE workspace_files SET hash = {} WHERE file_id = {}", q(hash), q(id)));
    }
    // hash_local_file reads from a path, so the content goes through a scratch file that the next
    // call overwrites. If hashing fails, the failure is recorded, the test carries on and an empty
    // string comes back.
    std::string md5_of(const std::string& content) {
        auto f = tmp.path() / "hash-me";
        std::ofstream(f, std::ios::binary) << content;
        auto h = state::hash_local_file(f, "md5");
        // The message is evaluated only when the check fails, so error() is not called on a good
        // result.
        EXPECT_TRUE(h) << h.error();
        return h ? *h : std::string();
    }
    fs::path w;  // the workspace folder, once the root is known
};

// Ten Adds meet ten situations at their names. A folder Add adopts a plain folder; a file Add
// adopts a plain file whose hash equals the stored one, moves it aside if the hash differs, and
// leaves it alone if there is no hash to decide by. A folder and a file never replace each other.
TEST_F(AddsTest, PlainItemsAtTheNameAreAdoptedBlockedOrMovedAside) {
    // The stored hash is put in upper case so that the match cannot depend on the case of the hex
    // digits.
    std::string upper = md5_of("same");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    stored_file("same", "same.txt", upper);
    stored_file("report", "report.pdf", md5_of("server"));
    stored_file("readme", "README", md5_of("server"));
    stored_file("nohash", "nohash.txt", "");
    fs::create_directory(b("Org/W/Photos"));
    plain_file("Org/W/Notes", "a file where the folder goes");
    fs::create_directory(b("Org/W/data.bin"));
    plain_file("Org/W/same.txt", "same");
    plain_file("Org/W/report.pdf", "mine");
    plain_file("Org/W/README", "mine too");
    plain_file("Org/W/nohash.txt", "cannot tell");
    // here.txt already carries the identity its Add asks for and counts as present; taken.txt
    // carries a different one, so its Add has to wait.
    file_placeholder("Org/W", "here.txt", "wsfile:here");
    file_placeholder("Org/W", "taken.txt", "wsfile:other");

    struct Case {
        AddOp op;
        std::string identity_after;  // at the op's name; "<plain>" for a plain item
    };
    // In the last name the hex escape ends at the n, which is not a hex digit. A name that went on
    // with a letter from a to f would have that letter read as part of the escape.
    const std::vector<Case> cases = {
        {{w, "wsf:photos", dir_meta("Photos")}, "wsf:photos"},
        {{w, "wsf:notes", dir_meta("Notes")}, "<plain>"},
        {{w, "wsfile:data", file_meta("data.bin")}, "<plain>"},
        {{w, "wsfile:same", file_meta("same.txt")}, "wsfile:same"},
        {{w, "wsfile:report", file_meta("report.pdf")}, "wsfile:report"},
        {{w, "wsfile:readme", file_meta("README")}, "wsfile:readme"},
        {{w, "wsfile:nohash", file_meta("nohash.txt")}, "<plain>"},
        {{w, "wsfile:here", file_meta("here.txt")}, "wsfile:here"},
        {{w, "wsfile:taken", file_meta("taken.txt")}, "wsfile:other"},
        {{w, "wsfile:ctl", file_meta("bad\x01name")}, ""},
    };
    std::vector<cfo::PlaceholderOp> ops;
    for (const auto& c : cases) ops.push_back(c.op);
    auto summary = apply_adds(*app, ops);
    // The counts overlap: report.pdf and README are each moved aside and then created, so ten ops
    // add up to twelve. Photos and same.txt are the adopted ones; Notes, data.bin and nohash.txt
    // are the blocked ones.
    EXPECT_EQ(summary, (AddSummary{.created = 2, .already_present = 1, .adopted = 2, .moved_aside = 2, .deferred = 1,
                                   .blocked = 3, .unrepresentable = 1}));
    for (const auto& c : cases) {
        // The name with the control character has no item to look up; it is checked through the
        // quarantine below.
        if (c.identity_after.empty()) continue;
        EXPECT_EQ(identity_at("Org/W/" + c.op.metadata.name), c.identity_after) << c.op.metadata.name;
    }
    EXPECT_TRUE(record("Org/W/same.txt").state.in_sync);
    // The stamp is the test clock's time and goes before the extension. README has no extension,
    // so there it goes at the end.
    EXPECT_EQ(content_of("Org/W/report (conflicted copy 2025-03-02 140509).pdf"), "mine");
    EXPECT_EQ(content_of("Org/W/README (conflicted copy 2025-03-02 140509)"), "mine too");
    EXPECT_EQ(content_of("Org/W/nohash.txt"), "cannot tell");
    EXPECT_EQ(content_of("Org/W/Notes"), "a file where the folder goes");
    EXPECT_FALSE(fs::exists(b("Org/W/bad\x01name")));
    // An unrepresentable name is quarantined under the path it would have had, and it stays out of
    // the deferred keys compared next.
    auto q = cfo::quarantine_snapshot();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].path, w / "bad\x01name");
    EXPECT_EQ(deferred_keys(), (std::vector<std::string>{"add:wsfile:taken@" + w.string()}));
    std::vector<std::string> reasons;
    // The reasons are compared in order, and the order is that of the cases: Notes, data.bin,
    // nohash.txt.
    for (const auto& l : lines_of("apply_adds: local item blocks a cloud item and cannot be adopted"))
        reasons.push_back(l["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{"cloud item is a directory, local item is a file",
                                                 "cloud item is a file, local item is a directory",
                                                 "local file's content cannot be compared with the server's"}));
    // None of the batch's own moves, conversions and creations came through as a namespace
    // callback.
    EXPECT_TRUE(namespace_callbacks().empty());
}

// The level rises with the outcome: a simple creation is Debug, a local file moved aside makes it
// Info, and an item that cannot be represented makes it Warn under a message of its own.
TEST_F(AddsTest, TheCommitSummaryTakesTheLevelOfWhatHappened) {
    struct Case {
        std::vector<cfo::PlaceholderOp> ops;
        std::string message;
        log::Level level;
    };
    // The local bytes differ from the stored hash, so the Add for mine.txt moves the file aside
    // before it creates the placeholder.
    plain_file("Org/W/mine.txt", "x");
    stored_file("mine", "mine.txt", md5_of("server"));
    const std::vector<Case> cases = {
        {{AddOp{w, "wsfile:1", file_meta("one.txt")}}, "commit_diff: placeholder diff applied", log::Level::Debug},
        {{AddOp{w, "wsfile:mine", file_meta("mine.txt")}}, "commit_diff: placeholder diff applied", log::Level::Info},
        {{AddOp{w, "wsfile:2", file_meta("bad\x02")}}, "commit_diff: some cloud items could not be materialised",
         log::Level::Warn},
    };
    for (const auto& c : cases) {
        // The first two cases share one message, so a line left over from the case before would
        // break the count of one below.
        logs.clear();
        commit_diff(*app, c.ops);
        auto lines = lines_of(c.message);
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0]["level"], std::string(log::level_name(c.level))) << lines[0].dump();
    }
    // The log was last cleared before the Warn case, so that case's line is still there to read.
    auto warn = lines_of("commit_diff: some cloud items could not be materialised");
    EXPECT_EQ(warn[0]["quarantined"], 1);
    EXPECT_EQ(warn[0]["unrepresentable"], 1);
}

// Org2, W2 and Folder are plain directories with stored rows, so they can be given their
// identities. Unknown has no row, and S lies in the shares tree, where a name does not settle the
// identity.
TEST_F(AddsTest, ParentsComeFirstAndPlainAncestorsOfStoredContainersAreConverted) {
    org("o2", "Org2", "two.example");
    workspace("w2", "W2", "two.example");
    folder("f2", "w2", "w2", "Folder");
    fs::create_directories(b("Org2/W2/Folder"));
    fs::create_directories(b("Unknown"));
    fs::create_directories(b("Shared with me/S"));
    // deep.txt is listed before Deeper and Deeper before New, so working through the list as given
    // would find no parent for the first two.
    std::vector<cfo::PlaceholderOp> ops = {
        AddOp{w / "New" / "Deeper", "wsfile:deep", file_meta("deep.txt")},
        AddOp{w / "New", "wsf:deeper", dir_meta("Deeper")},
        AddOp{w, "wsf:new", dir_meta("New")},
        AddOp{root / "Org2" / "W2" / "Folder", "wsfile:in2", file_meta("in2.txt")},
        AddOp{root / "Unknown", "wsfile:u", file_meta("u.txt")},
        AddOp{root / "Shared with me" / "S", "shfile:s", file_meta("s.txt")},
        AddOp{w / "Nowhere", "wsfile:lost", file_meta("lost.txt")},
    };
    auto summary = apply_adds(*app, ops);
    // Created are New, Deeper, deep.txt and in2.txt; the three converted directories are not part
    // of this count. Deferred are u.txt, s.txt and lost.txt.
    EXPECT_EQ(summary.created, 4u);
    EXPECT_EQ(summary.deferred, 3u);
    EXPECT_EQ(identity_at("Org/W/New/Deeper/deep.txt"), "wsfile:deep");
    EXPECT_EQ(identity_at("Org2"), "org:o2");
    EXPECT_EQ(identity_at("Org2/W2"), "ws:w2");
    EXPECT_EQ(identity_at("Org2/W2/Folder"), "wsf:f2");
    EXPECT_EQ(identity_at("Org2/W2/Folder/in2.txt"), "wsfile:in2");
    EXPECT_EQ(identity_at("Unknown"), "<plain>");
    EXPECT_EQ(identity_at("Shared with me/S"), "<plain>");
    EXPECT_EQ(lines_of("apply_adds: converted a plain ancestor directory so its subtree can be materialised").size(), 3u);
    std::vector<std::string> reasons;
    for (const auto& l : lines_of("apply_adds: parent is not a placeholder and its ancestry could not be repaired; deferring"))
        reasons.push_back(l["reason"]);
    // There are two reasons for three deferred Adds, because Nowhere does not exist at all and
    // lost.txt waits without this log line. For s.txt the reason names Shared with me, the folder
    // above its parent S.
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           (root / "Unknown").string() + " holds no row we can name it by",
                           (root / "Shared with me").string() +
                               " is a plain directory in the shares tree, where two shares can still present the same "
                               "name; refusing to guess its identity"}));
    auto keys = deferred_keys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "add:wsfile:lost@" + (w / "Nowhere").string()), keys.end());
    // An Add that waits for its parent is queued without an earliest retry time.
    for (const auto& d : cfo::process_deferred_ops().queued()) EXPECT_FALSE(d.not_before.has_value());
}

TEST_F(AddsTest, AFailedBatchOrRecordIsDeferredWithTheErrorText) {
    // This arms a single failure of the whole call: neither record of the first batch is made, and
    // the later batches in this test go through.
    front->faults().fail_next(cf::FaultPoint::CreatePlaceholders, cf::CfError{cf::hr::kFail, "disk on fire"});
    auto summary = apply_adds(*app, {AddOp{w, "wsfile:1", file_meta("one.txt")}, AddOp{w, "wsfile:2", file_meta("two.txt")}});
    EXPECT_EQ(summary, (AddSummary{.deferred = 2}));
    auto failed = lines_of("CfCreatePlaceholders batch failed; deferring all");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["count"], 2);
    // The attempts are looked up with an op rebuilt from the same values, and the first failure
    // already counts as one.
    auto attempts = cfo::process_deferred_ops().attempts(AddOp{w, "wsfile:1", file_meta("one.txt")});
    ASSERT_TRUE(attempts);
    EXPECT_EQ(attempts->attempts, 1u);
    // Two items for one name in one batch: the second record fails alone.
    testing::clear_process_queues();
    // The earlier op in the list gets the name, and the later one is queued under its own
    // identity.
    summary = apply_adds(*app, {AddOp{w, "wsfile:3", file_meta("dup.txt")}, AddOp{w, "wsfile:4", file_meta("dup.txt")}});
    EXPECT_EQ(summary, (AddSummary{.created = 1, .deferred = 1}));
    EXPECT_EQ(identity_at("Org/W/dup.txt"), "wsfile:3");
    EXPECT_EQ(deferred_keys(), (std::vector<std::string>{"add:wsfile:4@" + w.string()}));
    EXPECT_TRUE(logs.contains("CfCreatePlaceholders item failed; deferring"));
    // The same item twice (the cycle's add and the reconciliation's): made once, nothing waits.
    testing::clear_process_queues();
    // The names clash here as they did for dup.txt, but the equal identity turns the second op
    // into a match instead of a failure.
    summary = apply_adds(*app, {AddOp{w, "wsfile:5", file_meta("twice.txt")}, AddOp{w, "wsfile:5", file_meta("twice.txt")}});
    EXPECT_EQ(summary, (AddSummary{.created = 1, .already_present = 1}));
    EXPECT_EQ(identity_at("Org/W/twice.txt"), "wsfile:5");
    EXPECT_TRUE(deferred_keys().empty());
}

// A first sync's Adds come in their thousands, parents first or not: folders are made before what
// goes into them, and a folder's files are made whatever slice of the list they fall in.
TEST_F(AddsTest, ThousandsOfAddsInEitherOrderAreAllMade) {
    // With two folders and deep.txt added, one pass has 9003 ops, which at 4096 a slice makes
    // slices of 4096, 4096 and 811.
    constexpr int kFiles = 9000;
    constexpr std::size_t kSlice = 4096;  // a folder's batch across two slices' ends
    for (const bool parents_first : {false, true}) {
        SCOPED_TRACE(parents_first ? "parents first" : "children first");
        // Each pass fills a folder of its own; with a shared name the second pass would find the
        // folders already made by the first.
        const std::string big = parents_first ? "Ordered" : "Big";
        std::vector<cfo::PlaceholderOp> files, folders;
        for (int i = 0; i < kFiles; ++i)
            files.push_back(AddOp{w / big, "wsfile:" + big + std::to_string(i), file_meta("b" + std::to_string(i) + ".txt")});
        files.push_back(AddOp{w / big / "Inner", "wsfile:deep" + big, file_meta("deep.txt")});
        folders.push_back(AddOp{w, "wsf:" + big, dir_meta(big)});
        folders.push_back(AddOp{w / big, "wsf:inner" + big, dir_meta("Inner")});
        // ops is the list that goes first and rest is appended to it. Both refer to vectors made
        // anew in each pass, so moving out of them is harmless to the next one.
        auto& ops = parents_first ? folders : files;
        auto& rest = parents_first ? files : folders;
        // Once reversed, Inner comes before the folder that holds it, so even the two folders
        // arrive child first.
        if (!parents_first) std::reverse(rest.begin(), rest.end());
        for (auto& op : rest) ops.push_back(std::move(op));
        testing::clear_process_queues();
        auto summary = apply_adds(*app, std::move(ops), kSlice);
        // The three beyond kFiles are the outer folder, Inner and deep.txt.
        EXPECT_EQ(summary, (AddSummary{.created = kFiles + 3}));
        EXPECT_EQ(identity_at("Org/W/" + big), "wsf:" + big);
        EXPECT_EQ(identity_at("Org/W/" + big + "/Inner/deep.txt"), "wsfile:deep" + big);
        // The first and last files, and those at multiples of 4096. With children first, file i
        // sits at position i, so 4095 and 4096 lie on either side of a slice's end.
        for (int i : {0, 4095, 4096, 8192, kFiles - 1})
            EXPECT_EQ(identity_at("Org/W/" + big + "/b" + std::to_string(i) + ".txt"), "wsfile:" + big + std::to_string(i));
        EXPECT_TRUE(deferred_keys().empty());
    }
}

// A commit's folders are filled at once: every item is made and counted whichever folder's batch
// ends first, and Adds into a folder made earlier find what is there (the same file asked again is
// present, another item at a name made waits), never a plain local file to adopt or move aside.
TEST_F(AddsTest, AddsIntoManyFoldersAreAllMadeAndCounted) {
    constexpr int kFolders = 24, kFiles = 400;
    std::vector<cfo::PlaceholderOp> ops;
    auto folder = [](int f) { return "F" + std::to_string(f); };
    auto files_of = [&](int f) {
        for (int i = 0; i < kFiles; ++i)
            ops.push_back(AddOp{w / folder(f), fmt::format("wsfile:{}-{}", f, i), file_meta(fmt::format("n{}.txt", i))});
    };
    for (int f = 0; f < kFolders; ++f) ops.push_back(AddOp{w, "wsf:" + folder(f), dir_meta(folder(f))});
    // F0's files again while its batch is being made: found made, each one.
    files_of(0);
    // wsfile:dup asks for F1/n0.txt before wsfile:1-0 does, so it gets the name and wsfile:1-0 is
    // the op that waits.
    ops.push_back(AddOp{w / folder(1), "wsfile:dup", file_meta("n0.txt")});
    files_of(0);
    for (int f = 1; f < kFolders; ++f) files_of(f);
    auto summary = apply_adds(*app, std::move(ops));
    // 24 folders and 24 times 400 files make 9624. F1 lacks wsfile:1-0 but has wsfile:dup in its
    // place, so the total holds. The 400 already present are F0's second round.
    EXPECT_EQ(summary, (AddSummary{.created = kFolders * (kFiles + 1), .already_present = kFiles, .deferred = 1}));
    // For F1 the check starts at file 1, because its n0.txt belongs to wsfile:dup.
    for (int f : {0, 1, kFolders / 2, kFolders - 1})
        for (int i : {f == 1 ? 1 : 0, kFiles - 1})
            EXPECT_EQ(identity_at(fmt::format("Org/W/{}/n{}.txt", folder(f), i)), fmt::format("wsfile:{}-{}", f, i));
    // Another item at a name made earlier in the commit waits for the next.
    EXPECT_EQ(identity_at("Org/W/F1/n0.txt"), "wsfile:dup");
    EXPECT_EQ(deferred_keys(), (std::vector<std::string>{"add:wsfile:1-0@" + (w / folder(1)).string()}));
    EXPECT_EQ(lines_of("apply_adds: another placeholder holds this name; deferring").size(), 1u);
    EXPECT_FALSE(logs.contains("apply_adds: adopted a plain file whose content matches the server"));
    EXPECT_FALSE(logs.contains("apply_adds: local item blocks a cloud item and cannot be adopted"));
}

}  // namespace
}  // namespace quilta::placeholders
