/*
 * Checks what commit_diff does to the local tree, the deferred queue, the log and the database,
 * together with the path check and the self-refresh marks it relies on. Ops outside the sync root
 * are refused, ops deferred earlier are taken up again, and adds, renames, updates and deletes
 * then run in that order whatever the order of the list. The tests lay out placeholders and plain
 * files, commit, and read the result back. The rule behind most of them is that bytes found only
 * on this machine survive. Where an update meets such bytes, ServiceVersions supplies the
 * service's content and records the calls.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "placeholders/commit.hpp"
#include "placeholders/local_fs.hpp"
#include "state/digest.hpp"
#include "tests/placeholders/placeholders_fixture.hpp"

namespace quilta::placeholders {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using cfo::AddOp;
using cfo::DeleteOp;
using cfo::RenameOp;
using cfo::UpdateOp;
using testing::PlaceholdersTest;

// Commits `ops` with the service's version of every file read as the bytes "SERVICE" (a file
// whose id is in `unreachable` cannot be read); records which files were fetched and which
// copies were handed to local change detection.
struct ServiceVersions {
    // fetched holds bare ids in the order they were asked for, failed fetches included; dispatched
    // holds full paths.
    std::vector<std::string> fetched, dispatched;
    // Both hooks capture this object and the arguments by reference, so they are valid only while
    // this call runs. Each setter returns the hook it replaced, and putting those back keeps later
    // commits from calling lambdas whose references are gone.
    void commit(state::AppState& app, const fs::path& scratch, std::vector<cfo::PlaceholderOp> ops,
                const std::vector<std::string>& unreachable = {}) {
        const fs::path service_bytes = scratch / "service.bin";
        // The stream is a temporary, so the file is written and closed before the commit can read
        // it.
        std::ofstream(service_bytes) << "SERVICE";
        auto previous_fetcher = set_service_content_fetcher(
            [&](state::AppState&, const cfo::PlaceholderIdentity& identity) -> tl::expected<fs::path, std::string> {
                // Recorded before the reachability check, so an attempt that fails shows up as
                // well.
                fetched.push_back(identity.id);
                if (std::find(unreachable.begin(), unreachable.end(), identity.id) != unreachable.end())
                    return tl::unexpected(std::string("the service cannot be reached"));
                // Each successful fetch hands out this same file, whatever identity was asked for.
                return service_bytes;
            });
        auto previous_dispatcher = set_moved_aside_dispatcher([&](const fs::path& p) { dispatched.push_back(p.string()); });
        commit_diff(app, std::move(ops));
        set_service_content_fetcher(previous_fetcher);
        set_moved_aside_dispatcher(previous_dispatcher);
    }
};

// An Add names the parent folder, which may be the root itself. An update, a delete and both ends
// of a rename name the item, which has to lie strictly below the root.
TEST(SyncRootPaths, EveryPathOfAnOpMustLieBelowTheRoot) {
    const fs::path root = "/home/u/Quilta";
    struct Case {
        PlaceholderOp op;
        bool accepted;
    };
    // Quilta2 begins with the root's characters but is a different folder, so comparing strings by
    // prefix would let it in. A path containing . or .. is refused even where it would resolve to
    // a place below the root, and a trailing slash still names the root itself.
    const std::vector<Case> cases = {
        {AddOp{root, "wsf:1", {}}, true},
        {AddOp{root / "Org", "ws:1", {}}, true},
        {AddOp{"/home/u/Quilta2", "wsf:1", {}}, false},
        {AddOp{root / ".." / "Quilta" / "x", "wsf:1", {}}, false},
        {AddOp{root / "." / "x", "wsf:1", {}}, false},
        {UpdateOp{root / "a.txt", "wsfile:1", {}}, true},
        {UpdateOp{root, "wsfile:1", {}}, false},
        {DeleteOp{root / "Org" / "W"}, true},
        {DeleteOp{root}, false},
        {DeleteOp{"/home/u/Quilta/"}, false},
        {DeleteOp{"/etc/passwd"}, false},
        {RenameOp{root / "a", root / "b", "wsf:1"}, true},
        {RenameOp{root / "a", root, "wsf:1"}, false},
        {RenameOp{"/tmp/a", root / "b", "wsf:1"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(op_within_sync_root(c.op, root), c.accepted) << cfo::debug_string(c.op);
}

// A mark's age is the time passed to take minus the time passed to record: four seconds is still
// fresh, exactly five is not. A take dated before the record, as with age -3, counts as fresh too.
TEST(SelfRefresh, AMarkIsFreshForFiveSecondsAndTakenOnce) {
    SelfRefreshMarks marks;
    // Starting five hours in keeps the case of three seconds earlier well clear of the clock's
    // zero.
    const auto t0 = rt::Clock::Mono(std::chrono::hours(5));
    struct Case {
        std::chrono::seconds age;
        bool fresh;
    };
    for (auto c : {Case{std::chrono::seconds(0), true}, Case{std::chrono::seconds(1), true},
                   Case{std::chrono::seconds(4), true}, Case{std::chrono::seconds(5), false},
                   Case{std::chrono::seconds(-3), true}}) {
        marks.record("wsfile:1", t0);
        EXPECT_EQ(marks.take("wsfile:1", t0 + c.age), c.fresh) << c.age.count();
        EXPECT_FALSE(marks.take("wsfile:1", t0 + c.age)) << "taken twice";
    }
    // Recording prunes the marks five seconds old.
    marks.record("wsfile:old", t0);
    marks.record("wsfile:young", t0 + std::chrono::seconds(3));
    marks.record("wsfile:new", t0 + std::chrono::seconds(5));
    // When the third mark is recorded, old is five seconds of age and goes, while young is two and
    // stays.
    EXPECT_EQ(marks.size(), 2u);
    // Asked about t0, this mark would have age zero and be fresh, so false means that it was
    // removed and not merely stale.
    EXPECT_FALSE(marks.take("wsfile:old", t0));
}

// With every op refused, the commit ends without logging that it applies or has applied anything.
// One line carries the total, and each refused op also has a line of its own.
TEST_F(PlaceholdersTest, OpsOutsideTheRootAreRefusedAndNothingElseIsLogged) {
    commit_diff(*app, {DeleteOp{root}, DeleteOp{tmp.path() / "data"}, AddOp{tmp.path(), "wsf:1", dir_meta("x")}});
    auto refused = lines_of("commit_diff: refused placeholder ops that resolve outside the sync root");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["refused"], 3);
    EXPECT_EQ(lines_of("commit_diff: op resolves outside the sync root — refusing it").size(), 3u);
    EXPECT_FALSE(logs.contains("commit_diff: applying placeholder diff"));
    EXPECT_FALSE(logs.contains("commit_diff: placeholder diff applied"));
    EXPECT_TRUE(fs::exists(tmp.path() / "data"));
    // A refused op is dropped and not queued, since a retry would meet the same path check.
    EXPECT_TRUE(deferred_keys().empty());
}

TEST_F(PlaceholdersTest, OneBatchAddsThenRenamesThenUpdatesThenDeletesAndRaisesNothing) {
    dir_placeholder("", "Org", "org:o");
    dir_placeholder("Org", "W", "ws:w");
    dir_placeholder("Org/W", "Old", "wsf:old");
    file_placeholder("Org/W/Old", "inner.txt", "wsfile:inner");
    file_placeholder("Org/W", "a.txt", "wsfile:a");
    file_placeholder("Org/W", "doc.txt", "wsfile:doc");
    const fs::path w = root / "Org" / "W";
    auto meta = file_meta("doc.txt", 42);
    // Run as listed, the rename would find no New folder and n.txt no parent. With adds first, New
    // is made and then n.txt in it, a.txt can move in, the updates follow, and the deletes come
    // last.
    commit_diff(*app, {
                          // The delete of the folder comes before the delete of its child.
                          DeleteOp{w / "Old"},
                          DeleteOp{w / "Old" / "inner.txt"},
                          // The rename needs the folder that the add of a later op creates.
                          RenameOp{w / "a.txt", w / "New" / "b.txt", "wsfile:a"},
                          UpdateOp{w / "doc.txt", "wsfile:doc", meta},
                          UpdateOp{w / "missing.txt", "wsfile:m", file_meta("missing.txt", 7)},
                          AddOp{w / "New", "wsfile:n", file_meta("n.txt")},
                          AddOp{w, "wsf:new", dir_meta("New")},
                      });
    // Old is gone, and the later delete of its child finds nothing, which is not an error.
    // missing.txt had no placeholder before; its update made one.
    EXPECT_EQ(names_in("Org/W"), (std::vector<std::string>{"New", "doc.txt", "missing.txt"}));
    EXPECT_EQ(names_in("Org/W/New"), (std::vector<std::string>{"b.txt", "n.txt"}));
    EXPECT_EQ(identity_at("Org/W/New/b.txt"), "wsfile:a");
    EXPECT_EQ(identity_at("Org/W/New/n.txt"), "wsfile:n");
    EXPECT_EQ(record("Org/W/doc.txt").state.logical_size, 42);
    EXPECT_EQ(record("Org/W/missing.txt").state.logical_size, 7);
    EXPECT_TRUE(deferred_keys().empty());
    EXPECT_TRUE(namespace_callbacks().empty());
    EXPECT_EQ(self_refresh_marks().take("wsfile:doc", clock->now()), false);  // the commit took its mark back
    auto applied = lines_of("commit_diff: applying placeholder diff");
    ASSERT_EQ(applied.size(), 1u);
    // new counts the ops handed to this commit, all seven of them; deferred counts those taken
    // over from the queue.
    EXPECT_EQ(applied[0]["new"], 7);
    EXPECT_EQ(applied[0]["deferred"], 0);
    EXPECT_TRUE(logs.contains("apply_updates: refreshed placeholder via delete + recreate"));
}

TEST_F(PlaceholdersTest, RenamesNeverReplaceWhatHoldsTheDestination) {
    dir_placeholder("", "Org", "org:o");
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        file_placeholder("Org", name, std::string("wsfile:") + name);
    plain_file("Org/local.txt", "mine");                     // a file only this machine has
    file_placeholder("Org", "held.txt", "wsfile:held");      // another placeholder
    plain_file("Org/report.pdf", "local");                   // and its conflicted copy of this second
    plain_file("Org/report (conflicted copy 2025-03-02 140509).pdf", "older copy");
    const fs::path o = root / "Org";
    commit_diff(*app, {RenameOp{o / "a.txt", o / "local.txt", "wsfile:a.txt"},
                       RenameOp{o / "b.txt", o / "held.txt", "wsfile:b.txt"},
                       RenameOp{o / "c.txt", o / "report.pdf", "wsfile:c.txt"},
                       RenameOp{o / "gone.txt", o / "x.txt", "wsfile:gone"},
                       RenameOp{o / "d.txt", o / "Later" / "d.txt", "wsfile:d.txt"}});
    EXPECT_EQ(identity_at("Org/local.txt"), "wsfile:a.txt");
    EXPECT_EQ(content_of("Org/local (conflicted copy 2025-03-02 140509).txt"), "mine");
    EXPECT_EQ(identity_at("Org/held.txt"), "wsfile:held");
    EXPECT_EQ(identity_at("Org/b.txt"), "wsfile:b.txt");
    // Copy names are exact to the second, so report.pdf cannot be moved aside while the clock
    // stands still. Both local files keep their bytes, and c.txt keeps its old name.
    EXPECT_EQ(content_of("Org/report.pdf"), "local");
    EXPECT_EQ(content_of("Org/report (conflicted copy 2025-03-02 140509).pdf"), "older copy");
    EXPECT_EQ(identity_at("Org/c.txt"), "wsfile:c.txt");
    // A rename is keyed by its two paths, unlike adds and updates, whose keys carry the identity
    // and one path.
    EXPECT_EQ(deferred_keys(),
              (std::vector<std::string>{"rename:" + (o / "b.txt").string() + "->" + (o / "held.txt").string(),
                                        "rename:" + (o / "c.txt").string() + "->" + (o / "report.pdf").string(),
                                        "rename:" + (o / "d.txt").string() + "->" + (o / "Later" / "d.txt").string()}));
    EXPECT_TRUE(logs.contains("commit_diff: rename source missing — skipping (next Add will materialise)"));
    EXPECT_TRUE(namespace_callbacks().empty());

    // The next commit takes the deferred ops first; with the way clear they go through.
    logs.clear();
    // One second later the copy name ends in 140510, which is free, so report.pdf can be moved
    // aside and c.txt can take its name.
    clock->advance(std::chrono::seconds(1));
    // A plain folder is enough as the destination of d.txt; it needs no identity of its own for
    // the rename to go through.
    fs::create_directory(b("Org/Later"));
    commit_diff(*app, {AddOp{o, "wsfile:z", file_meta("z.txt")}});
    EXPECT_EQ(identity_at("Org/Later/d.txt"), "wsfile:d.txt");
    EXPECT_EQ(identity_at("Org/report.pdf"), "wsfile:c.txt");
    EXPECT_EQ(content_of("Org/report (conflicted copy 2025-03-02 140510).pdf"), "local");
    auto applied = lines_of("commit_diff: applying placeholder diff");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]["new"], 1);
    // The renames of b.txt, c.txt and d.txt come back from the queue, and only that of b.txt
    // returns to it.
    EXPECT_EQ(applied[0]["deferred"], 3);
    EXPECT_EQ(deferred_keys().size(), 1u);  // held.txt is still held
}

// A folder goes only when nothing in it has to stay. In Gone, p.txt and Sub with q.txt are
// removed, while the draft keeps Keep and Keep in turn keeps Gone. All in Org2 holds only a
// placeholder, so it goes completely.
TEST_F(PlaceholdersTest, AFolderDeleteKeepsPlainItemsAndTheFoldersHoldingThem) {
    dir_placeholder("", "Org", "org:o");
    dir_placeholder("Org", "Gone", "wsf:gone");
    file_placeholder("Org/Gone", "p.txt", "wsfile:p");
    dir_placeholder("Org/Gone", "Sub", "wsf:sub");
    file_placeholder("Org/Gone/Sub", "q.txt", "wsfile:q");
    dir_placeholder("Org/Gone", "Keep", "wsf:keep");
    plain_file("Org/Gone/Keep/new draft.txt", "unsent");
    dir_placeholder("", "Org2", "org:o2");
    dir_placeholder("Org2", "All", "wsf:all");
    file_placeholder("Org2/All", "r.txt", "wsfile:r");
    // Org/never does not exist, and deleting it neither fails nor leaves anything in the queue.
    commit_diff(*app, {DeleteOp{root / "Org" / "Gone"}, DeleteOp{root / "Org2" / "All"}, DeleteOp{root / "Org" / "never"}});
    EXPECT_EQ(names_in("Org/Gone"), (std::vector<std::string>{"Keep"}));
    EXPECT_EQ(names_in("Org/Gone/Keep"), (std::vector<std::string>{"new draft.txt"}));
    EXPECT_EQ(content_of("Org/Gone/Keep/new draft.txt"), "unsent");
    EXPECT_FALSE(fs::exists(b("Org2/All")));
    auto kept = lines_of("commit_diff: kept local items the service never had; their folders stay");
    ASSERT_EQ(kept.size(), 1u);
    // The line names the draft alone, not the folders that stay for its sake.
    EXPECT_EQ(kept[0]["kept"], (root / "Org/Gone/Keep/new draft.txt").string());
    EXPECT_TRUE(deferred_keys().empty());
    EXPECT_TRUE(namespace_callbacks().empty());
}

TEST_F(PlaceholdersTest, AContainerDeleteKeepsPlaceholdersNotInSyncAsLocalWork) {
    // A workspace the user left: a file converted before its upload completed (never marked in
    // sync) and a file changed here since its last sync are local work, as a plain file is.
    dir_placeholder("", "Org", "org:o");
    dir_placeholder("Org", "Left", "ws:left");
    file_placeholder("Org/Left", "synced.txt", "wsfile:s");
    // The final 0 leaves the record without the in-sync mark. That is the difference from
    // synced.txt, which file_placeholder makes and which goes with the container.
    create("Org/Left", {cf::testing::file_record("converted.txt", 1, "wsfile:temp_c", 0)});
    create("Org/Left", {cf::testing::file_record("changed.txt", 1, "wsfile:m", 0)});
    // The bytes go into the placeholder made on the line above, which is not in sync, so the
    // delete has to treat them as local work.
    plain_file("Org/Left/changed.txt", "edited here");
    dir_placeholder("Org/Left", "Sub", "wsf:sub");
    file_placeholder("Org/Left/Sub", "other.txt", "wsfile:o");
    commit_diff(*app, {DeleteOp{root / "Org" / "Left"}});
    // Sub is gone because its only file was in sync; the two files that were not hold Left in
    // place.
    EXPECT_EQ(names_in("Org/Left"), (std::vector<std::string>{"changed.txt", "converted.txt"}));
    EXPECT_EQ(content_of("Org/Left/changed.txt"), "edited here");
    auto kept = lines_of("commit_diff: kept local items the service never had; their folders stay");
    ASSERT_EQ(kept.size(), 1u);
    // kept is one string that names both files, and the test leaves their order open.
    EXPECT_NE(kept[0]["kept"].get<std::string>().find("converted.txt"), std::string::npos);
    EXPECT_NE(kept[0]["kept"].get<std::string>().find("changed.txt"), std::string::npos);
    // Leaving local items behind still completes the delete, so there is nothing to retry.
    EXPECT_TRUE(deferred_keys().empty());
}

// An update replaces the placeholder by deleting and recreating it. When the recreate fails, the
// whole update is queued with its metadata, so the next commit can make the file from it.
TEST_F(PlaceholdersTest, FailedStepsAreDeferredWithTheirReason) {
    dir_placeholder("", "Org", "org:o");
    file_placeholder("Org", "u.txt", "wsfile:u");
    front->faults().fail_next(cf::FaultPoint::CreatePlaceholders);
    commit_diff(*app, {UpdateOp{root / "Org" / "u.txt", "wsfile:u", file_meta("u.txt", 9)}});
    EXPECT_TRUE(logs.contains("apply_updates: recreate placeholder failed; deferring"));
    EXPECT_EQ(deferred_keys(), (std::vector<std::string>{"update:wsfile:u@" + (root / "Org" / "u.txt").string()}));
    // A refresh that failed leaves no self-refresh mark behind.
    EXPECT_FALSE(self_refresh_marks().take("wsfile:u", clock->now()));
    // The next commit recreates it.
    commit_diff(*app, {UpdateOp{root / "Org" / "dir", "wsf:d", dir_meta("dir")}});
    EXPECT_TRUE(logs.contains("apply_updates: ignoring directory update (no content to refresh)"));
    // Size 9 comes from the queued update, because this commit's own op names a directory and is
    // ignored.
    EXPECT_EQ(record("Org/u.txt").state.logical_size, 9);
    EXPECT_TRUE(deferred_keys().empty());
}

// A refresh replaces only a file in sync that no program writes. A file holding bytes the service
// does not have keeps them at its name; the service's version is saved beside it as a new file,
// the edit's queued upload starts from that version, and the history says so.
TEST_F(PlaceholdersTest, AnUpdateKeepsLocalWorkAndSavesTheServicesVersionBesideIt) {
    org("o", "Org", "org.example");
    workspace("w", "W", "org.example");
    dir_placeholder("", "Org", "org:o");
    dir_placeholder("Org", "W", "ws:w");
    struct Case {
        const char* name;
        bool local_work;       // written here, not in sync
        const char* local;     // its bytes
        bool service_equal;    // the stored hash is that of the local bytes
        bool fetch_fails;
    };
    // Four outcomes: synced.txt is simply refreshed, edited.txt keeps its bytes and gets the
    // service's version beside it, same.txt only needs marking as in sync because its bytes match
    // the stored hash, and offline.txt waits because the service's version cannot be read.
    const std::vector<Case> cases{
        {"synced.txt", false, "", false, false},
        {"edited.txt", true, "LOCAL EDIT", false, false},
        {"same.txt", true, "abc", true, false},
        {"offline.txt", true, "OFFLINE EDIT", false, true},
    };
    std::vector<cfo::PlaceholderOp> ops;
    for (const auto& c : cases) {
        const std::string id = fs::path(c.name).stem().string();
        file(id, "w", "w", c.name, 3);
        // The server's id is the local id with an s in front, so the two cannot be mixed up
        // unnoticed; the upload job below names sedited. The hash for same.txt is in upper case,
        // so the match must not depend on case.
        sql(fmt::format("UPDATE workspace_files SET server_file_id = 's{}', hash = '{}', hash_algo = 'md5' WHERE file_id = '{}'",
                        id, c.service_equal ? "900150983CD24FB0D6963F7D28E17F72" : "11111111111111111111111111111111", id));
        // The record comes first, without the in-sync mark, and the bytes are written into it.
        // That way the file holds local content and still has its identity.
        if (c.local_work) {
            create("Org/W", {cf::testing::file_record(c.name, 1, "wsfile:" + id, 0)});
            plain_file(std::string("Org/W/") + c.name, c.local);
        } else {
            file_placeholder("Org/W", c.name, "wsfile:" + id);
        }
        ops.push_back(UpdateOp{root / "Org" / "W" / c.name, "wsfile:" + id, file_meta(c.name, 7)});
    }
    // This upload of the edit is based on the version old; the commit has to move that base to the
    // stored hash of the version it saves beside the file.
    sql("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, status_category, created_at, updated_at, "
        "base_hash, base_hash_algo) VALUES ('edited.txt', '/staged/edit.tmp', "
        "'{\"ReplaceInWorkspace\":{\"workspace_id\":\"w\",\"file_id\":\"sedited\"}}', 'active', 'c', 'u', 'old', 'md5')");

    ServiceVersions service;
    service.commit(*app, tmp.path(), ops, {"offline"});

    const std::string copy = "Org/W/edited (conflicted copy 2025-03-02 140509).txt";
    // A space sorts before a dot, so the copy comes ahead of edited.txt.
    EXPECT_EQ(names_in("Org/W"), (std::vector<std::string>{"edited (conflicted copy 2025-03-02 140509).txt", "edited.txt",
                                                           "offline.txt", "same.txt", "synced.txt"}));
    // The file in sync is refreshed as before; the others keep their bytes and their identity.
    EXPECT_EQ(record("Org/W/synced.txt").state.logical_size, 7);
    for (const auto& c : cases) {
        if (!c.local_work) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(content_of(std::string("Org/W/") + c.name), c.local);
        EXPECT_EQ(identity_at(std::string("Org/W/") + c.name), "wsfile:" + fs::path(c.name).stem().string());
    }
    EXPECT_EQ(content_of(copy), "SERVICE");
    EXPECT_EQ(service.dispatched, (std::vector<std::string>{(root / copy).string()}));
    // synced.txt is refreshed from its metadata and same.txt is settled by its hash, so neither
    // needs the service's bytes. offline is listed because the attempt was made, though it failed.
    EXPECT_EQ(service.fetched, (std::vector<std::string>{"edited", "offline"}));
    // same.txt has nothing left to send, while edited.txt still has its upload ahead of it.
    EXPECT_TRUE(record("Org/W/same.txt").state.in_sync);
    EXPECT_FALSE(record("Org/W/edited.txt").state.in_sync);
    EXPECT_EQ(rows("SELECT base_hash FROM upload_jobs"), (std::vector<std::string>{"11111111111111111111111111111111"}));
    auto history = rows("SELECT local_id, origin, change_data FROM file_history");
    ASSERT_EQ(history.size(), 1u);
    // The columns are joined with bars, so the first nine characters are local_id, origin and the
    // two bars after them.
    EXPECT_EQ(history[0].substr(0, 9), "edited|2|");
    EXPECT_NE(history[0].find("kept_local"), std::string::npos) << history[0];
    EXPECT_NE(history[0].find("edited (conflicted copy 2025-03-02 140509).txt"), std::string::npos) << history[0];
    // What could not be fetched waits for the next commit, with nothing changed.
    EXPECT_EQ(deferred_keys(), (std::vector<std::string>{"update:wsfile:offline@" + (root / "Org/W/offline.txt").string()}));
    EXPECT_TRUE(namespace_callbacks().empty());
}

// A refresh meets local work on one file at a time, by what the service already has of it:
// bytes that went up as a conflicted copy when their upload met a cloud edit are kept there, so
// the file takes the service's version with no second copy; other local bytes stay, the
// service's version goes beside them, and only the queued edits made on the replaced version are
// rebased: an edit made on an earlier queued edit follows it.
TEST_F(PlaceholdersTest, LocalWorkIsKeptOnceAndOnlyTheEditsOfTheReplacedVersionAreRebased) {
    org("o", "Org", "org.example");
    workspace("w", "W", "org.example");
    dir_placeholder("", "Org", "org:o");
    dir_placeholder("Org", "W", "ws:w");
    // Both files hold local bytes that are not in sync. Those of copied.txt are recorded below as
    // already saved in a copy; those of edited.txt are not.
    for (const auto& [id, local] : std::vector<std::pair<std::string, std::string>>{{"copied", "EDIT SAVED AS A COPY"},
                                                                                   {"edited", "SECOND EDIT"}}) {
        file(id, "w", "w", id + ".txt", 3);
        // The text cloud is not a real digest, so the bytes of neither file can match it and pass
        // for the service's version.
        sql(fmt::format("UPDATE workspace_files SET server_file_id = 's{0}', hash = 'cloud', hash_algo = 'md5' WHERE file_id = '{0}'",
                        id));
        create("Org/W", {cf::testing::file_record(id + ".txt", 1, "wsfile:" + id, 0)});
        plain_file("Org/W/" + id + ".txt", local);
    }
    std::ofstream(tmp.path() / "copied.bytes") << "EDIT SAVED AS A COPY";
    // Saved copies are recorded by SHA-384 while the file's row uses MD5, so the bytes are hashed
    // separately here, from a scratch file with the same content.
    const auto saved = state::hash_local_file(tmp.path() / "copied.bytes", "sha384");
    ASSERT_TRUE(saved);
    sql("INSERT INTO diverted_edits (container_type, node_id, sha384, copy_name, diverted_at) VALUES ('workspace', 'scopied', '" +
        *saved + "', 'copied (conflicted copy 2025-03-02 140500).txt', 'd')");
    // This row belongs to edited.txt, but its digest is 96 times the letter a, the length of a
    // SHA-384 in hex. It does not match SECOND EDIT, so it is no ground for replacing the file.
    sql("INSERT INTO diverted_edits (container_type, node_id, sha384, copy_name, diverted_at) VALUES ('workspace', 'sedited', '" +
        std::string(96, 'a') + "', 'edited (conflicted copy 2025-03-02 140500).txt', 'd')");
    // base is the hash an edit was made on, and stamp goes into pending_hash, which a later edit
    // can name as its base. second has base p1, the pending hash of first, and that links the two.
    // The doubled braces come out as single ones in the JSON.
    const auto job = [&](const char* name, const char* status, const char* base, const char* stamp, const char* file_id) {
        sql(fmt::format("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, status_category, created_at, updated_at, "
                        "base_hash, base_hash_algo, pending_hash) VALUES ('{}', '/s/{}', "
                        "'{{\"ReplaceInWorkspace\":{{\"workspace_id\":\"w\",\"file_id\":\"{}\"}}}}', '{}', 'c', 'u', '{}', "
                        "'md5', '{}')",
                        name, name, file_id, status, base, stamp));
    };
    job("first", "active", "old", "p1", "sedited");   // made on the version the cloud replaced
    job("second", "active", "p1", "p2", "sedited");   // made on the first edit
    job("failed", "failed", "old", "p0", "sedited");  // will not run
    job("other", "active", "old", "q1", "scopied");   // another file's

    ServiceVersions service;
    service.commit(*app, tmp.path(), {UpdateOp{root / "Org/W/copied.txt", "wsfile:copied", file_meta("copied.txt", 7)},
                                      UpdateOp{root / "Org/W/edited.txt", "wsfile:edited", file_meta("edited.txt", 7)}});

    EXPECT_EQ(names_in("Org/W"), (std::vector<std::string>{"copied.txt", "edited (conflicted copy 2025-03-02 140509).txt",
                                                           "edited.txt"}));
    // Only edited needs the service's bytes. copied.txt turns into a placeholder without content,
    // so nothing is fetched for it.
    EXPECT_EQ(service.fetched, std::vector<std::string>{"edited"});
    EXPECT_EQ(record("Org/W/copied.txt").state.logical_size, 7) << "the service's version, as a placeholder";
    EXPECT_FALSE(record("Org/W/copied.txt").state.hydrated);
    EXPECT_EQ(content_of("Org/W/edited.txt"), "SECOND EDIT");
    // first moves from old to cloud. second stays on p1, because it still follows first. failed
    // and other also have the base old but keep it: one is not active, and the other belongs to a
    // different file.
    EXPECT_EQ(rows("SELECT file_name || '|' || base_hash FROM upload_jobs ORDER BY id"),
              (std::vector<std::string>{"first|cloud", "second|p1", "failed|old", "other|old"}));
    // The row for edited.txt goes too, although its digest matched nothing.
    EXPECT_TRUE(rows("SELECT node_id FROM diverted_edits").empty()) << "each file's saved copies are settled";
    EXPECT_TRUE(deferred_keys().empty());
}

}  // namespace
}  // namespace quilta::placeholders
