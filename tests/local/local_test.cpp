// Local change detection against the layer's harness root and a real database: path resolution,
// the name filter, the parent check, the handlers' rows and jobs, the consumer's quiet period and
// limit, the retry of deferred creates and the completion of first uploads, on a manual clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "local/creates.hpp"
#include "local/tree.hpp"
#include "local/watcher.hpp"
#include "platform/watch/watch.hpp"
#include "runtime/clock.hpp"
#include "state/digest.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"

namespace quilta::local {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using namespace std::chrono_literals;

// Fixture with one organisation, workspace and folder, each present both as a database row and as
// a directory placeholder, so that Acme/Design/Drafts can be found by path and by identity. Tests
// call the handlers directly or spawn a dispatch themselves. Quiet periods and retries wait on the
// manual clock, so a test moves time on and then reads the rows, the placeholders and the captured
// log lines.
class LocalTest : public cfo::testing::CallbacksTest {
protected:
    // The base SetUp has to run first, because the temporary folder, the root, the database and
    // app_state used below come from it.
    void SetUp() override {
        CallbacksTest::SetUp();
        // The home and XDG variables point into the temporary folder before the default root is
        // asked for. The check after the loop stops the test if the program would work on another
        // root than the fixture's.
        for (auto& [name, value] : std::vector<std::pair<const char*, fs::path>>{
                 {"HOME", tmp.path()}, {"XDG_DATA_HOME", tmp.path() / "xdg"}, {"XDG_CONFIG_HOME", tmp.path() / "config"}})
            env.emplace_back(name, value.string());
        ASSERT_EQ(base::default_sync_root_path(), root);
        // In order: the quiet period of a path (200 ms), the wait before a deferred create is
        // tried again (250 ms), the clock both are measured on, and the gather time, which is zero
        // here so that no wall-clock wait is involved.
        set_watcher_timing({200ms, 250ms, clock, 0ms});
        org("o1", "Acme", "acme.example");
        workspace("W1", "Design", "acme.example");
        folder("d1", "W1", "W1", "Drafts");
        // There is no WHERE clause, so any folder row present at this point gets the server id;
        // rows a test adds later are not touched.
        sql("UPDATE workspace_folders SET server_folder_id = 'sd1'");
        // Outer folders come first, since each placeholder is made inside the one before it. The
        // identities name the rows above: o1, W1 and d1.
        dir_placeholder("", "Acme", "org:o1");
        dir_placeholder("Acme", "Design", "ws:W1");
        dir_placeholder("Acme/Design", "Drafts", "wsf:d1");
        app = cfo::ProviderApp{app_state, nullptr};
    }
    void TearDown() override {
        // Tasks a test has spawned come to rest while its timing and database are still in place;
        // only then are the default timing and the base's teardown applied.
        clock->settle();
        set_watcher_timing({});
        CallbacksTest::TearDown();
    }

    // A plain file made the way a program would, in the backing folder.
    fs::path plain_file(const std::string& rel, const std::string& content) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a handler can read it. The parent folder must already exist: a stream
        // does not create it, and a failed open would go unnoticed here.
        std::ofstream(b(rel), std::ios::binary) << content;
        return root / rel;
    }
    // Creates missing parents too and accepts a folder that already exists.
    fs::path plain_dir(const std::string& rel) {
        fs::create_directories(b(rel));
        return root / rel;
    }
    std::string identity_at(const fs::path& path) {
        auto probed = cfo::probe_placeholder_identity(path);
        if (!probed) return "<error>";
        return *probed ? cfo::fmt_placeholder_identity(**probed) : "<none>";
    }
    // A snapshot for comparing before and after a call: items, upload and mutation jobs, and
    // history entries in one list of fixed order. It holds ids, names, parents and targets only,
    // so a change of a hash or a version alone does not show.
    std::vector<std::string> stored() {
        auto all = rows("SELECT file_id, parent, name FROM workspace_files ORDER BY name");
        for (auto& r : rows("SELECT folder_id, parent, name FROM workspace_folders ORDER BY name")) all.push_back(r);
        for (auto& r : rows("SELECT file_name, target_json FROM upload_jobs ORDER BY id")) all.push_back(r);
        for (auto& r : rows("SELECT node_id FROM mutation_jobs ORDER BY id")) all.push_back(r);
        for (auto& r : rows("SELECT local_id FROM file_history ORDER BY id")) all.push_back(r);
        return all;
    }
    // Counts messages equal to the whole text; one that merely contains it is not counted.
    std::size_t count_messages(std::string_view message) {
        auto m = capture.messages();
        return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
    }
    // Returns the whole JSON lines, so that a test can look at the fields logged beside a message.
    // The text is matched raw up to its closing quote, so it must be the complete message as it
    // stands in the JSON, escapes included.
    std::vector<std::string> lines_with(std::string_view message) {
        std::vector<std::string> out;
        for (auto& l : capture.lines())
            if (l.find(fmt::format("\"message\":\"{}\"", message)) != std::string::npos) out.push_back(l);
        return out;
    }
    // A known file at rel (a placeholder of row `id`, server id "s" + id) whose row holds `content`'s hash.
    void known_file(const std::string& id, const std::string& parent, const std::string& rel, const std::string& content,
                    const std::string& algo = "sha384") {
        // The recorded size is that of the content as well, so row and file agree until a test
        // changes one of them.
        file(id, "W1", parent, fs::path(rel).filename().string(), static_cast<std::int64_t>(content.size()));
        // The digest is taken from a copy outside the sync root, which each call overwrites. A
        // failed ASSERT in this helper leaves only the helper, and the calling test goes on.
        std::ofstream(tmp.path() / "h", std::ios::binary) << content;
        auto h = state::hash_local_file(tmp.path() / "h", algo);
        ASSERT_TRUE(h) << h.error();
        sql(fmt::format("UPDATE workspace_files SET server_file_id = 's{0}', hash = {1}, hash_algo = {2} WHERE file_id = {3}",
                        id, q(*h), q(algo), q(id)));
        std::ofstream(b(rel), std::ios::binary) << content;
        auto handle = cf::CreateFileW(p(rel));
        ASSERT_TRUE(handle);
        // The file becomes a placeholder only after its bytes are written. The identity is the
        // text "wsfile:" plus the row's id, not the server id, so handlers find the row through
        // it.
        ASSERT_TRUE(cfo::convert_to_placeholder_raw(*handle, cf::testing::bytes("wsfile:" + id), 0));
        cf::CloseHandle(*handle);
    }

    // Watches the pool's connections, so it is made before them.
    quilta::testing::DbFaultPlan plan;
    // A deque builds each entry in place and does not move the earlier ones as it grows, so the
    // variables stay set by the same objects until the fixture is destroyed.
    std::deque<cfo::testing::EnvVar> env;
    // Shared, because the watcher timing holds the clock as well as the fixture.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::Runtime::global().executor());
    cfo::ProviderApp app;
};

TEST_F(LocalTest, NamesThatAreNeverSynced) {
    // "~$" counts only at the start and "~" only at the end, so "~notes" and "$~x" pass while "~"
    // alone is refused. Case is ignored (DESKTOP.INI, setup.TMP), and a temporary extension counts
    // only as the last one: report.tmp.pdf passes. A backslash is an ordinary character in a name,
    // but the byte \xff is not valid UTF-8 and is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"~$Budget.xlsx", false}, {"notes.txt~", false},  {"~", false},          {"Thumbs.db", false},
        {"DESKTOP.INI", false},   {"setup.TMP", false},   {"video.mp4.crdownload", false},
        {".DS_Store", false},     {"report.tmp.pdf", true}, {"~notes", true},    {"$~x", true},
        {"a\\b.txt", true},       {"bad\xff.txt", false},
    };
    for (const auto& [name, syncable] : cases) EXPECT_EQ(is_syncable_path(root / "Acme" / name), syncable) << name;
}

TEST_F(LocalTest, MimeTypesComeFromTheLastExtensionOnly) {
    // Case is ignored. Names without a known last extension fall back to application/octet-stream:
    // a.tar.gz is judged by "gz" alone, and a leading or a trailing dot yields no usable
    // extension.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.PDF", "application/pdf"},         {"a.tar.gz", "application/octet-stream"},
        {".bashrc", "application/octet-stream"}, {"README", "application/octet-stream"},
        {"trailing.", "application/octet-stream"}, {"x.JpEg", "image/jpeg"},
        {"s.svg", "image/svg+xml"},           {"t.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"m.mov", "video/quicktime"},         {"a.mp3", "audio/mpeg"},
        {"p.html", "text/html"},              {"d.json", "application/json"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(mime_type_for_file_name(name), type) << name;
}

TEST_F(LocalTest, LocalPathsResolveToStoredItemsByExactNames) {
    file("top", "W1", "W1", "top.txt", 1);
    file("inner", "W1", "d1", "Drafts", 1);  // a file named like a folder beside it loses to it
    // A folder and a file with the same parent and the same name; the path lookup below has to
    // give the folder.
    folder("twin", "W1", "d1", "same");
    file("twinfile", "W1", "d1", "same", 1);
    // The name holds a backslash, which must not be taken for a path separator.
    file("back", "W1", "d1", "a\\b.txt", 1);
    share("S1", "Board", "external");
    sql("INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created, modified, "
        "restricted, dmca, locked) VALUES ('sf1', 'S1', 'r', 'Plans', 'S1', 'v', 'c', 'm', 0, 0, 0)");
    // Each path component has to match a stored name exactly, including case. A file cannot have
    // children, so top.txt/x finds nothing, and ".." is treated as a name rather than resolved.
    // The root has an identity of its own, while its parent lies outside and has none.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {root, "root"},
        {root.parent_path(), "<none>"},
        {root / "Acme", "org:o1"},
        {root / "acme", "<none>"},
        {root / "Acme" / "Design", "ws:W1"},
        {root / "Acme" / "Nope", "<none>"},
        {root / "Acme" / "Design" / "top.txt", "wsfile:top"},
        {root / "Acme" / "Design" / "Drafts", "wsf:d1"},
        {root / "Acme" / "Design" / "Drafts" / "same", "wsf:twin"},
        {root / "Acme" / "Design" / "Drafts" / "a\\b.txt", "wsfile:back"},
        {root / "Acme" / "Design" / "top.txt" / "x", "<none>"},
        {root / "Acme" / "Design" / ".." / "Design", "<none>"},
        {root / "Shared with me", "shares"},
        {root / "shared with me", "<none>"},
        {root / "Shared with me" / "Board", "share:S1"},
        {root / "Shared with me" / "Board" / "Plans", "shf:sf1"},
        {root / "Shared with me" / "Other", "<none>"},
    };
    for (const auto& [path, expected] : cases) {
        // The lookup works from the path and the rows alone: most of these items have no file or
        // placeholder on disk.
        auto id = resolve_local_path_identity(*conn, path);
        EXPECT_EQ(id ? cfo::fmt_placeholder_identity(*id) : "<none>", expected) << path;
    }
    // An organisation of that name takes the shares folder's place.
    org("o2", "Shared with me", "swm.example");
    // Asked only after the table has run, since the new organisation changes what this same path
    // means: it was "shares" there and is "org:o2" now.
    auto id = resolve_local_path_identity(*conn, root / "Shared with me");
    EXPECT_EQ(id ? cfo::fmt_placeholder_identity(*id) : "<none>", "org:o2");
}

TEST_F(LocalTest, TheParentDecidesWhereANewItemGoes) {
    share("S1", "Board", "external");
    share("S2", "Inner", "internal");
    folder("shared", "W1", "W1", "Inner", "S2");  // S2 is a share of a joined workspace
    sql("INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created, modified, "
        "restricted, dmca, locked) VALUES ('sf1', 'S1', 'r', 'Plans', 'S1', 'v', 'c', 'm', 0, 0, 0)");
    // These placeholders lie directly under the root whatever they identify. That shows that the
    // check goes by the identity on the parent folder and not by its path: W1 would normally be
    // found at Acme/Design.
    dir_placeholder("", "p_ws", "ws:W1");
    // No folder row has the id "gone", so the identity can be read but not looked up.
    dir_placeholder("", "p_gone", "wsf:gone");
    dir_placeholder("", "p_share", "share:S1");
    dir_placeholder("", "p_inner", "share:S2");
    dir_placeholder("", "p_shf", "shf:sf1");
    dir_placeholder("", "p_shares", "shares");
    plain_dir("p_plain");
    // Turns each possible result into one string, so that the table can hold them all. The error
    // has to be tested first, because only a successful result has a value to look into; whatever
    // is neither pending nor refused is a target.
    auto show = [&](const fs::path& item) -> std::string {
        auto r = check_create_parent(*conn, item);
        if (!r) return "error " + r.error();
        if (std::holds_alternative<CreateParent::ParentPending>(r->value)) return "pending";
        if (std::holds_alternative<CreateParent::Refused>(r->value)) return "refused";
        const auto& t = std::get<CreateTarget>(r->value);
        return fmt::format("{} {} {} {}", container_kind_text(t.kind), t.container_id, t.parent_id, t.row_parent);
    };
    // At the top of a container the two parents differ: the service is told "root" while the row's
    // parent is the container id, as in "workspace W1 root W1". Inside a folder both are the
    // folder's id. A plain parent is only pending, since it may still become a placeholder, while
    // a parent that does not exist is refused at once.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {root / "p_ws" / "n", "workspace W1 root W1"},
        {root / "Acme" / "Design" / "Drafts" / "n", "workspace W1 d1 d1"},
        {root / "p_gone" / "n", "error WorkspaceFolder::from_external_id(gone): Record not found"},
        {root / "p_share" / "n", "share S1 root S1"},
        {root / "p_inner" / "n", "refused"},
        {root / "p_shf" / "n", "share S1 sf1 sf1"},
        {root / "p_shares" / "n", "refused"},
        {root / "Acme" / "n", "refused"},
        {root / "n", "refused"},
        {root / "p_plain" / "n", "pending"},
        {root / "vanished" / "n", "refused"},
    };
    for (const auto& [item, expected] : cases) EXPECT_EQ(show(item), expected) << item;
    // The internal share has its own message, so it is not among the refusals counted next.
    EXPECT_EQ(count_messages("watcher: internal share identity on a parent placeholder; refusing the create"), 1u);
    auto refusals = lines_with("watcher: parent is not a valid create container, skipping");
    // Three of the refused rows log this message, in table order: the shares folder, the
    // organisation and the root. The vanished parent is refused without it.
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_NE(refusals[0].find("SharesDir"), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[1].find("Org("), std::string::npos) << refusals[1];
    EXPECT_NE(refusals[2].find("Root"), std::string::npos) << refusals[2];
}

TEST_F(LocalTest, ANewFileIsOneRowJobAndEntryUnderATemporaryIdAndBecomesAPlaceholder) {
    const auto path = plain_file("Acme/Design/Drafts/plan.pdf", "content");
    auto made = on_create_file(app, path);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, CreateOutcome::Done);
    auto row = rows("SELECT file_id, workspace_id, name, parent, version, size, hash_algo, length(hash), mimetype, "
                    "mimecategory, restricted, dmca, locked, lock_info, metadata, node_type, zero_since, server_file_id, "
                    "change_seq, refreshed = created AND created = modified, pending_hash, pending_size FROM workspace_files "
                    "WHERE file_id LIKE 'temp_%'");
    ASSERT_EQ(row.size(), 1u);
    // The temporary id is "temp_" (5 characters) and a UUID (36), hence the first 41 characters of
    // the row.
    const auto temp = row[0].substr(0, 41);
    // The size is 7 for "content", and a SHA-384 digest is 96 hex digits. Version 0 and the null
    // server_file_id mark an item the service has not confirmed. The 1 near the end says that
    // refreshed, created and modified are the same instant; after it come an empty pending hash
    // and a pending size of 0.
    EXPECT_EQ(row[0], temp + "|W1|plan.pdf|d1|0|7|sha384|96|application/pdf|application|0|0|0|<null>|<null>|file|<null>|"
                             "<null>|0|1||0");
    // Row, job, staged copy, history entry and placeholder are all tied together by the one
    // temporary id: the copy's path is derived from it, and the checks below find it again in the
    // history and in the identity.
    EXPECT_EQ(rows("SELECT file_name, target_json, temp_file_path FROM upload_jobs"),
              (std::vector<std::string>{"plan.pdf|{\"AddToWorkspace\":{\"workspace_id\":\"W1\",\"parent_folder_id\":\"d1\"}}|" +
                                        staged_upload_path(temp).string()}));
    EXPECT_EQ(rows("SELECT local_id, workspace_id, change_type, origin FROM file_history"),
              (std::vector<std::string>{temp + "|W1|1|1"}));
    EXPECT_EQ(identity_at(path), "wsfile:" + temp);
    // The row's time is RFC 3339 with "+00:00".
    EXPECT_NE(rows("SELECT created FROM workspace_files WHERE file_id = " + q(temp))[0].find("+00:00"), std::string::npos);
}

// The copy waiting for its upload is the program's, in the program's folder: the user's alone
// whatever mode the file has in the mount, and whatever the umask.
TEST_F(LocalTest, TheStagedCopyOfANewFileIsTheUsersAlone) {
    const auto path = plain_file("Acme/Design/Drafts/script.sh", "#!/bin/sh\n");
    fs::permissions(b("Acme/Design/Drafts/script.sh"), fs::perms(0755));
    // The umask belongs to the whole process, so it is restored right after the call, before a
    // failing assertion could leave the test. With a mask of 0 nothing but the program's own
    // choice of mode can narrow the permissions.
    const mode_t old_mask = ::umask(0);
    auto made = on_create_file(app, path);
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error();
    const auto staged = rows("SELECT temp_file_path FROM upload_jobs");
    ASSERT_EQ(staged.size(), 1u);
    // The file must come out as 0600 although its source is 0755, and the folder holding it as
    // 0700.
    EXPECT_EQ(fs::status(staged[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(fs::path(staged[0]).parent_path()).permissions(), fs::perms::owner_all);
    std::ifstream in(staged[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "#!/bin/sh\n");
}

// `touch .gitkeep`: an empty new file is recorded and uploaded as any other.
TEST_F(LocalTest, AnEmptyNewFileIsRecordedLikeAnyOther) {
    const auto path = plain_file("Acme/Design/Drafts/.gitkeep", "");
    auto made = on_create_file(app, path);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, CreateOutcome::Done);
    auto row = rows("SELECT file_id, name, parent, size FROM workspace_files WHERE file_id LIKE 'temp_%'");
    ASSERT_EQ(row.size(), 1u);
    const auto temp = row[0].substr(0, 41);
    // Same shape as for a file with content, with a size of 0.
    EXPECT_EQ(row[0], temp + "|.gitkeep|d1|0");
    EXPECT_EQ(rows("SELECT file_name, target_json FROM upload_jobs"),
              (std::vector<std::string>{R"(.gitkeep|{"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"d1"}})"}));
    EXPECT_EQ(identity_at(path), "wsfile:" + temp);
}

TEST_F(LocalTest, ANewFolderIsOneRowMkdirAndEntryAndItsTopRowCarriesTheContainer) {
    const auto path = plain_dir("Acme/Design/New");
    auto made = on_create_directory(app, path);
    ASSERT_TRUE(made) << made.error();
    auto row = rows("SELECT folder_id, workspace_id, parent, version, is_share_root, share_id, lock_info, "
                    "server_folder_id, change_seq FROM workspace_folders WHERE folder_id LIKE 'temp_%'");
    ASSERT_EQ(row.size(), 1u);
    const auto temp = row[0].substr(0, 41);
    // The row's parent is the workspace id itself, because the folder lies at the top of the
    // workspace. The server id is null until the service has made the folder.
    EXPECT_EQ(row[0], temp + "|W1|W1|0|<null>|<null>|<null>|<null>|0");
    // The payload says "root" where the row says W1. The temporary id appears both as node_id and
    // as temp_id in the payload, so the job refers to the same item in both places.
    EXPECT_EQ(rows("SELECT mutation_type, container_type, container_id, node_type, node_id, payload_json FROM mutation_jobs"),
              (std::vector<std::string>{fmt::format(
                  R"(mkdir|workspace|W1|folder|{0}|{{"Mkdir":{{"parent_id":"root","name":"New","temp_id":"{0}"}}}})", temp)}));
    EXPECT_EQ(identity_at(path), "wsf:" + temp);
    // Found again by its path and listed under its workspace.
    auto id = resolve_local_path_identity(*conn, path);
    EXPECT_EQ(id ? cfo::fmt_placeholder_identity(*id) : "<none>", "wsf:" + temp);
}

TEST_F(LocalTest, HandlersSkipWhatNeedsNoRecordAndDeferOnAPlainParent) {
    // Taken before the first handler runs, so that the comparison at the end covers both calls.
    const auto before = stored();
    plain_dir("Acme/Design/Plain");
    // The folder Plain exists but is not a placeholder, so the file has no container yet. Deferred
    // is a successful result that tells the caller to try again, and nothing may have been written
    // for it.
    auto deferred = on_create_file(app, plain_file("Acme/Design/Plain/x.txt", "x"));
    ASSERT_TRUE(deferred);
    EXPECT_EQ(*deferred, CreateOutcome::Deferred);
    // The parent here is a valid workspace folder, so the name is the only ground for the failure.
    // It is an error and not a deferral.
    auto bad = on_create_directory(app, plain_dir("Acme/Design/bad\xff"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "non-utf8 dir name: " + (root / "Acme/Design/bad\xff").string());
    EXPECT_EQ(stored(), before);
    // The uploads folder may not exist yet, and is_empty throws on a path that is not there, so
    // existence is tested first.
    EXPECT_FALSE(fs::exists(base::resolve_local_data_path("uploads")) &&
                 !fs::is_empty(base::resolve_local_data_path("uploads")));
}

// Every statement of a create failing in turn: either everything of the item is stored or nothing.
TEST_F(LocalTest, AFailedStatementOfACreateLeavesAllOrNothing) {
    // Round n makes statement n of the create fail. The loop has no fixed end: once n is past the
    // last statement, the plan does not fire, the create has to succeed, and the test is over. A
    // create that gains statements is therefore covered without a change here.
    for (std::uint64_t n = 0;; ++n) {
        // Rows, jobs, entries and staged copies of the round before are removed, so each count
        // below is either 0 or 1.
        fs::remove_all(base::resolve_local_data_path("uploads"));
        sql("DELETE FROM workspace_files WHERE file_id LIKE 'temp_%'");
        sql("DELETE FROM upload_jobs");
        sql("DELETE FROM file_history");
        // A new name for each round, since a file stored by an earlier round is already a
        // placeholder.
        const auto path = plain_file(fmt::format("Acme/Design/Drafts/f{}.txt", n), "bytes");
        // The plan is armed around the handler alone; otherwise the queries of the test itself
        // would count as statements or be the ones to fail.
        plan.arm(n);
        auto made = on_create_file(app, path);
        plan.disarm();
        const auto files = rows("SELECT count(*) FROM workspace_files WHERE file_id LIKE 'temp_%'")[0];
        const auto jobs = rows("SELECT count(*) FROM upload_jobs")[0];
        const auto entries = rows("SELECT count(*) FROM file_history")[0];
        if (!plan.fired()) {
            ASSERT_TRUE(made) << made.error();
            // The counts are strings, so "111" is one file, one job and one entry side by side and
            // not a sum.
            EXPECT_EQ(files + jobs + entries, "111");
            break;
        }
        std::size_t staged = 0;
        if (fs::exists(base::resolve_local_data_path("uploads")))
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(base::resolve_local_data_path("uploads"))) ++staged;
        // Holds in both directions: a job without its copy would have nothing to send, and a copy
        // without a job would stay behind in the folder.
        EXPECT_EQ(std::to_string(staged), jobs) << "statement " << n << ": a staged copy without its job";
        if (made) {
            // A failure the writer passes over (the history entry is best effort) still stores the item.
            EXPECT_EQ(files + jobs, "11") << "statement " << n;
        } else {
            // After a failure the file on disk must also still be a plain one, or a later event
            // would take it for a known item whose row does not exist.
            EXPECT_EQ(files + jobs + entries, "000") << "statement " << n << ": " << made.error();
            EXPECT_EQ(identity_at(path), "<none>") << "statement " << n;
        }
    }
}

// Writers queued while another holds the turn run in the holder's transaction, each all or
// nothing: one failing midway loses only its own rows, one after which the engine dropped the
// transaction fails, and the writes it took with it are made again.
TEST_F(LocalTest, WritersQueuedForATurnShareItsTransactionAndFailAlone) {
    // Keeps the first writer inside its transaction until the test has queued the other four,
    // which makes the order of the queue repeatable.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> holding{false};
    // Guards turn_connections, runs and results, which are written from the writers' threads.
    std::mutex seen_mutex;
    std::set<const void*> turn_connections;
    std::map<std::string, int> runs;
    // Builds the body of one writer. Its name, keys and flag are copied because the body outlives
    // this call; the rest is captured by reference, which holds because the threads are joined
    // before those locals go away.
    auto insert = [&](const std::string& who, std::vector<std::string> keys, bool drop_after = false) {
        return [&, who, keys, drop_after](db::DbConnection& c) -> VoidResult {
            {
                std::lock_guard lock(seen_mutex);
                // The holder's connection is left out, so the set speaks only about the four
                // queued writers.
                if (who != "holder") turn_connections.insert(&c.db());
                ++runs[who];
            }
            if (who == "holder") {
                // Set only from inside the body, so the test knows that the holder really has the
                // turn before it starts the next writer.
                holding = true;
                released.wait();
            }
            // Stops at the first insert that fails and hands its error back. Inserts made before
            // it remain in the open transaction, and undoing them is up to run_item_transaction.
            for (const auto& key : keys)
                if (auto done = c.exec(fmt::format("INSERT INTO settings (key, value) VALUES ('{}', '{}')", key, who)); !done)
                    return done;
            // Ends the transaction behind the caller's back and still returns success, so the loss
            // has to be noticed by run_item_transaction itself.
            if (drop_after) (void)c.exec("ROLLBACK");
            return {};
        };
    };
    std::map<std::string, VoidResult> results;
    std::vector<std::thread> threads;
    // Each writer has a thread and a pooled connection of its own. An ASSERT in the thread leaves
    // only that thread, without a result; the size check after the joins catches that.
    auto start = [&](const std::string& who, std::function<VoidResult(db::DbConnection&)> body) {
        threads.emplace_back([&, who, body = std::move(body)] {
            auto conn = app_state->get_db_connection();
            ASSERT_TRUE(conn);
            auto r = run_item_transaction(*conn, body);
            std::lock_guard lock(seen_mutex);
            results.emplace(who, std::move(r));
        });
    };
    // Gives up after 30 seconds, so a writer that never arrives shows as a failure and not as a
    // hang.
    auto wait_until = [](auto done) {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        ASSERT_TRUE(done());
    };
    start("holder", insert("holder", {"held"}));
    wait_until([&] { return holding.load(); });
    // From here each writer is started only once the one before it is counted as waiting, so the
    // queue is a, c, b, d.
    start("a", insert("a", {"a"}));
    wait_until([] { return item_writers_waiting() == 1; });
    // Placed right behind a, so that its rollback takes a's finished insert with it.
    start("c", insert("c", {"c"}, true));
    wait_until([] { return item_writers_waiting() == 2; });
    // For b to fail, a's row has to be there again when b runs; if a were repeated only later, b
    // would get the key.
    start("b", insert("b", {"b1", "a"}));  // its second row collides with a's
    wait_until([] { return item_writers_waiting() == 3; });
    start("d", insert("d", {"d"}));
    wait_until([] { return item_writers_waiting() == 4; });
    release.set_value();
    for (auto& t : threads) t.join();

    // Checked first, since results.at would throw for a writer without a result.
    ASSERT_EQ(results.size(), 5u);
    for (const auto* who : {"holder", "a", "d"}) EXPECT_TRUE(results.at(who)) << who << ": " << results.at(who).error().message;
    EXPECT_FALSE(results.at("b"));
    ASSERT_FALSE(results.at("c"));
    EXPECT_EQ(results.at("c").error().message, "the transaction was rolled back");
    // b1 is absent although its insert worked, because b is undone as a whole. c is absent because
    // of its own rollback.
    EXPECT_EQ(rows("SELECT key || '=' || value FROM settings WHERE value IN ('holder', 'a', 'b', 'c', 'd') ORDER BY key"),
              (std::vector<std::string>{"a=a", "d=d", "held=holder"}));
    EXPECT_EQ(turn_connections.size(), 1u) << "the queued writers ran on one connection, in one turn";
    EXPECT_EQ(runs["a"], 2) << "a's write went with c's dropped transaction and was made again";
    EXPECT_EQ(runs["d"], 1);
    // The count has to return to zero after failed writers as well as after successful ones.
    EXPECT_EQ(item_writers_waiting(), 0u);
}

// A row of the same name may be an item removed a moment ago whose delete is still to come: the
// new item never takes it over, so that delete ends the removed item only.
TEST_F(LocalTest, ANewItemAlwaysGetsAnIdOfItsOwn) {
    const auto file_path = plain_file("Acme/Design/Drafts/again.txt", "new bytes");
    const auto dir_path = plain_dir("Acme/Design/Drafts/Again");
    const std::string file_id = "temp_11111111-1111-4111-8111-111111111111";
    const std::string dir_id = "temp_22222222-2222-4222-8222-222222222222";
    // Rows with the same parent and name as the two items on disk, which themselves are still
    // plain and so carry no identity leading to these rows.
    file(file_id, "W1", "d1", "again.txt", 5);
    folder(dir_id, "W1", "d1", "Again");
    ASSERT_TRUE(on_create_file(app, file_path));
    ASSERT_TRUE(on_create_directory(app, dir_path));
    // The identity has to be temporary and differ from the seeded one: matching by name would have
    // given back the old id.
    const auto new_file = identity_at(file_path), new_dir = identity_at(dir_path);
    EXPECT_TRUE(new_file.starts_with("wsfile:temp_") && new_file != "wsfile:" + file_id) << new_file;
    EXPECT_TRUE(new_dir.starts_with("wsf:temp_") && new_dir != "wsf:" + dir_id) << new_dir;
    // Two rows of one name and parent stand side by side until the older one's delete is carried
    // out.
    EXPECT_EQ(rows("SELECT count(*) FROM workspace_files WHERE name = 'again.txt'"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(rows("SELECT count(*) FROM workspace_folders WHERE name = 'Again'"), (std::vector<std::string>{"2"}));
    // The new file's own bytes go up.
    auto staged = rows("SELECT temp_file_path FROM upload_jobs WHERE file_name = 'again.txt'");
    // The seeded row has no job, so a single job means that only the new file was queued.
    ASSERT_EQ(staged.size(), 1u);
    std::ifstream in(staged[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new bytes");
}

// An item removed (or moved away) between being read and being made a placeholder leaves nothing
// for the service: its row and its upload or folder creation are withdrawn. One still standing
// there as a plain item is tried again.
TEST_F(LocalTest, ANewItemThatDidNotBecomeAPlaceholderIsWithdrawn) {
    // Two ways of not becoming a placeholder, for a file and for a folder: with `removed` the item
    // disappears while it is being recorded, and otherwise the conversion is refused while the
    // item stays where it is.
    struct Case {
        const char* name;
        bool dir, removed;
        CreateOutcome outcome;
    };
    const Case cases[] = {
        {"gone.txt", false, true, CreateOutcome::Done},
        {"Gone", true, true, CreateOutcome::Done},
        {"refused.txt", false, false, CreateOutcome::Deferred},
        {"Refused", true, false, CreateOutcome::Deferred},
    };
    // Everything a create can leave behind: temporary rows of files and folders, upload jobs and
    // folder creations. After each case the list has to be empty.
    const auto recorded = [&] {
        auto all = rows("SELECT file_id FROM workspace_files WHERE file_id LIKE 'temp_%'");
        for (auto& r : rows("SELECT folder_id FROM workspace_folders WHERE folder_id LIKE 'temp_%' UNION ALL SELECT id "
                            "FROM upload_jobs UNION ALL SELECT id FROM mutation_jobs"))
            all.push_back(r);
        return all;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rel = std::string("Acme/Design/Drafts/") + c.name;
        const auto path = c.dir ? plain_dir(rel) : plain_file(rel, "bytes");
        // The hook removes the item just before the commit, when its bytes are already read and
        // its rows written but it is not yet a placeholder. In the other cases a single conversion
        // is made to fail, so a later attempt can succeed.
        if (c.removed) plan.before_statement("COMMIT", [&] { fs::remove_all(b(rel)); });
        else front->faults().fail_next(cf::FaultPoint::ConvertToPlaceholder);
        auto made = c.dir ? on_create_directory(app, path) : on_create_file(app, path);
        ASSERT_TRUE(made) << made.error();
        // An item that is gone is finished with, so the result is Done; one that still stands is
        // Deferred, which brings the caller back to it.
        EXPECT_EQ(*made, c.outcome);
        EXPECT_EQ(recorded(), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(base::resolve_local_data_path("uploads")));
        // Withdrawing concerns only what was recorded. The user's own file or folder has to remain
        // when it was merely refused.
        EXPECT_EQ(fs::exists(b(rel)), !c.removed);
    }
    // Two, for the removed file and the removed folder; the refused ones do not log this.
    EXPECT_EQ(count_messages("watcher: new file gone before it became a placeholder; what was recorded for it is withdrawn"), 2u);
    // Once the item can be a placeholder, it is taken in as any new one.
    ASSERT_TRUE(on_create_file(app, root / "Acme/Design/Drafts/refused.txt"));
    // One row and not two, which shows that nothing of the refused first attempt was left over.
    EXPECT_EQ(rows("SELECT name FROM workspace_files WHERE file_id LIKE 'temp_%'"), (std::vector<std::string>{"refused.txt"}));
}

TEST_F(LocalTest, AChangedKnownFileIsQueuedOnlyWhenItsBytesDiffer) {
    // Seven files, each with a placeholder and one deviation: k1 unchanged, k2 with its digest in
    // upper case, k3 hashed with SHA-256, k4 without a digest, k5 without a server id, k6 without
    // a row, and k7 emptied.
    known_file("k1", "d1", "Acme/Design/Drafts/same.txt", "server bytes");
    known_file("k2", "d1", "Acme/Design/Drafts/upper.txt", "server bytes");
    sql("UPDATE workspace_files SET hash = upper(hash) WHERE file_id = 'k2'");
    known_file("k3", "d1", "Acme/Design/Drafts/sha256.txt", "server bytes", "sha256");
    known_file("k4", "d1", "Acme/Design/Drafts/nohash.txt", "server bytes");
    sql("UPDATE workspace_files SET hash = '' WHERE file_id = 'k4'");
    known_file("k5", "d1", "Acme/Design/Drafts/pending.txt", "server bytes");
    sql("UPDATE workspace_files SET server_file_id = NULL WHERE file_id = 'k5'");
    known_file("k6", "d1", "Acme/Design/Drafts/gone.txt", "server bytes");
    sql("DELETE FROM workspace_files WHERE file_id = 'k6'");
    known_file("k7", "d1", "Acme/Design/Drafts/zero.txt", "server bytes");
    // Opening with trunc and writing nothing leaves a file of zero bytes.
    std::ofstream(b("Acme/Design/Drafts/zero.txt"), std::ios::trunc);
    // Changed, so that a digest has to be computed with the algorithm the row names and then found
    // to differ.
    std::ofstream(b("Acme/Design/Drafts/sha256.txt"), std::ios::binary) << "new bytes";

    for (const auto* name : {"same.txt", "upper.txt", "nohash.txt", "pending.txt", "zero.txt", "sha256.txt"}) {
        auto done = on_modify_file(app, root / "Acme/Design/Drafts" / name);
        EXPECT_TRUE(done) << name << ": " << done.error();
    }
    // The placeholder still says k6, but the row is deleted, so the lookup fails and the error
    // names the id.
    auto gone = on_modify_file(app, root / "Acme/Design/Drafts/gone.txt");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("WorkspaceFile::from_external_id(k6): ")) << gone.error();
    // A file that is not a placeholder belongs to the create handler; the modify handler succeeds
    // without doing anything and logs that.
    auto plain = on_modify_file(app, plain_file("Acme/Design/Drafts/plain.txt", "p"));
    EXPECT_TRUE(plain);
    EXPECT_TRUE(capture.contains("watcher: modify on non-placeholder; skipping"));
    auto folder_modify = on_modify_file(app, root / "Acme/Design/Drafts");
    EXPECT_FALSE(folder_modify);  // a folder has no size to read

    // same.txt and upper.txt have the service's bytes, and pending.txt still has its first upload
    // ahead, so none of them is queued. nohash.txt has nothing to compare with and is queued, and
    // its job holds no pending hash, hence the 0. The target names the server id, such as sk4 for
    // row k4.
    EXPECT_EQ(rows("SELECT file_name, target_json, pending_hash IS NOT NULL AND pending_hash != '' FROM upload_jobs "
                   "ORDER BY file_name"),
              (std::vector<std::string>{
                  R"(nohash.txt|{"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"sk4"}}|0)",
                  R"(sha256.txt|{"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"sk3"}}|1)",
                  R"(zero.txt|{"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"sk7"}}|1)"}));
    EXPECT_TRUE(capture.contains("watcher: modify while original upload still pending; skipping"));
    // Emptied is a change like any other: an empty copy goes up, its hash and size held as pending.
    std::ofstream(tmp.path() / "empty", std::ios::binary).flush();
    // The expected digest comes from an empty file outside the root, hashed with the algorithm of
    // k7's row.
    const auto empty_hash = state::hash_local_file(tmp.path() / "empty", "sha384");
    ASSERT_TRUE(empty_hash) << empty_hash.error();
    EXPECT_EQ(rows("SELECT pending_hash = " + q(*empty_hash) + ", pending_size FROM workspace_files WHERE file_id = 'k7'"),
              (std::vector<std::string>{"1|0"}));
    const auto zero_copy = rows("SELECT temp_file_path FROM upload_jobs WHERE file_name = 'zero.txt'");
    ASSERT_EQ(zero_copy.size(), 1u);
    std::error_code ec;
    // With an error code, a copy that is not there shows as a failed check instead of an
    // exception.
    EXPECT_EQ(fs::file_size(zero_copy[0], ec), 0u) << ec.message();
    EXPECT_FALSE(ec);
    // Only the three queued copies are left in the uploads folder.
    std::size_t staged = 0;
    // Files found unchanged or skipped must not leave a copy behind.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(base::resolve_local_data_path("uploads"))) ++staged;
    EXPECT_EQ(staged, 3u);
}

// A change is compared with what the service holds once the queued uploads are placed: a second
// event of one write queues nothing more, and a file changed back to the service's bytes while
// its edit is still queued goes up again. An upload that will not run, or one of another file,
// does not count.
TEST_F(LocalTest, AChangeIsComparedWithWhatTheQueuedUploadsLeaveAtTheService) {
    const std::string drafts = "Acme/Design/Drafts/";
    struct Case {
        const char* name;
        const char* first_edit;   // written and recorded first, if any
        const char* job_status;   // the first edit's job afterwards ("" leaves it as queued)
        const char* now;          // the bytes of the second event
        int jobs_after;
    };
    // The second event is compared with what the first leaves behind. In back.txt the service will
    // hold "edit" once the queue has run, so "server bytes" is a change and makes a second job. In
    // failed_back.txt the failed job is ignored, the bytes equal the row's digest, and the count
    // stays at 1.
    const std::vector<Case> cases = {
        {"twice.txt", "edit", "", "edit", 1},                  // one write, two events
        {"back.txt", "edit", "", "server bytes", 2},           // changed back while the edit is queued
        {"retried.txt", "edit", "retrying", "edit", 1},        // a retrying job still places its bytes
        {"failed.txt", "edit", "failed", "edit", 2},           // a failed job places nothing
        {"failed_back.txt", "edit", "failed", "server bytes", 1},
    };
    // Numbers the rows c1, c2 and so on in table order. The last query of this test relies on
    // back.txt being c2.
    int n = 0;
    for (const auto& c : cases) {
        known_file("c" + std::to_string(++n), "d1", drafts + c.name, "server bytes");
        // Written over the existing file, whose row still holds the digest of "server bytes".
        std::ofstream(b(drafts + c.name), std::ios::binary | std::ios::trunc) << c.first_edit;
        ASSERT_TRUE(on_modify_file(app, root / (drafts + c.name))) << c.name;
        // Tests the first character: an empty status leaves the job as the handler queued it.
        if (*c.job_status)
            sql(fmt::format("UPDATE upload_jobs SET status_category = {} WHERE file_name = {}", q(c.job_status), q(c.name)));
        std::ofstream(b(drafts + c.name), std::ios::binary | std::ios::trunc) << c.now;
        ASSERT_TRUE(on_modify_file(app, root / (drafts + c.name))) << c.name;
        EXPECT_EQ(rows("SELECT count(*) FROM upload_jobs WHERE file_name = " + q(c.name)),
                  (std::vector<std::string>{std::to_string(c.jobs_after)}))
            << c.name;
    }
    // A file whose row carries no digest (none listed yet) is compared by the bytes of its queued
    // upload: a second event of one write still queues nothing, new bytes queue their upload.
    for (const auto& [name, second, jobs] : std::vector<std::tuple<std::string, std::string, int>>{
             {"unhashed_twice.txt", "edit", 1}, {"unhashed_again.txt", "another edit", 2}}) {
        known_file("c" + std::to_string(++n), "d1", drafts + name, "server bytes");
        // Takes away the digest known_file has just stored, so the row offers nothing to compare
        // with and only the queued upload's bytes are left.
        sql("UPDATE workspace_files SET hash = '', hash_algo = '' WHERE name = " + q(name));
        std::ofstream(b(drafts + name), std::ios::binary | std::ios::trunc) << "edit";
        ASSERT_TRUE(on_modify_file(app, root / (drafts + name))) << name;
        std::ofstream(b(drafts + name), std::ios::binary | std::ios::trunc) << second;
        ASSERT_TRUE(on_modify_file(app, root / (drafts + name))) << name;
        EXPECT_EQ(rows("SELECT count(*) FROM upload_jobs WHERE file_name = " + q(name)),
                  (std::vector<std::string>{std::to_string(jobs)}))
            << name;
    }
    // Bytes of the file that went up as a conflicted copy are no new change of it.
    {
        const std::string id = "c" + std::to_string(++n);
        known_file(id, "d1", drafts + "copied.txt", "server bytes");
        // The digest of the diverted bytes is computed from a copy outside the root, so no event
        // or job arises from it.
        std::ofstream(tmp.path() / "copied.bytes", std::ios::binary) << "edit";
        const auto saved = state::hash_local_file(tmp.path() / "copied.bytes", "sha384");
        ASSERT_TRUE(saved);
        // The entry names the file by its server id ('s' plus the row id) and the bytes by their
        // SHA-384, which is what the handler has to match.
        sql(fmt::format("INSERT INTO diverted_edits (container_type, node_id, sha384, copy_name, diverted_at) VALUES "
                        "('workspace', 's{}', {}, 'copied (conflicted copy 2025-01-01 000000).txt', 'd')",
                        id, q(*saved)));
        // Order matters, as the jobs add up: the diverted bytes come first and must queue none,
        // then newer bytes queue the one job.
        for (const auto& [bytes, jobs] : std::vector<std::pair<std::string, int>>{{"edit", 0}, {"a newer edit", 1}}) {
            std::ofstream(b(drafts + "copied.txt"), std::ios::binary | std::ios::trunc) << bytes;
            ASSERT_TRUE(on_modify_file(app, root / (drafts + "copied.txt")));
            EXPECT_EQ(rows("SELECT count(*) FROM upload_jobs WHERE file_name = 'copied.txt'"),
                      (std::vector<std::string>{std::to_string(jobs)}))
                << bytes;
        }
    }
    // The same bytes queued for another file are that file's upload, not this one's.
    known_file("o1", "d1", drafts + "other.txt", "server bytes");
    std::ofstream(b(drafts + "other.txt"), std::ios::binary | std::ios::trunc) << "edit";
    ASSERT_TRUE(on_modify_file(app, root / (drafts + "other.txt")));
    EXPECT_EQ(rows("SELECT count(*) FROM upload_jobs WHERE file_name = 'other.txt'"), (std::vector<std::string>{"1"}));
    // The changed-back upload is based on the queued edit, so it replaces it once that is placed.
    EXPECT_EQ(rows("SELECT second.base_hash = first.pending_hash, second.pending_hash = f.hash FROM upload_jobs first, "
                   "upload_jobs second, workspace_files f WHERE first.file_name = 'back.txt' AND second.file_name = "
                   "'back.txt' AND first.id < second.id AND f.file_id = 'c2'"),
              (std::vector<std::string>{"1|1"}));
}

// Parameters, not captures: a coroutine lambda's captures die with the lambda.
rt::Task<void> consume(cfo::ProviderApp app, rt::CancellationToken cancel, std::shared_ptr<cfo::EventReceiver> events,
                       std::shared_ptr<std::atomic<bool>> exited) {
    // The receiver is moved out of its shared pointer into the consumer. The flag is set only once
    // the consumer has returned, and being shared it outlives the fixture if the coroutine does.
    co_await run_watcher_consumer(std::move(app), std::move(cancel), std::move(*events));
    *exited = true;
}

// The consumer as the watch feeds it: one dispatch per path once it has been quiet for 200 ms.
class ConsumerTest : public LocalTest {
protected:
    void SetUp() override {
        // The base sets a gather time of 0, so the timing is set again below with the value of the
        // derived fixture.
        LocalTest::SetUp();
        set_watcher_timing({200ms, 250ms, clock, gather});
        auto [tx, rx] = rt::make_channel<watch::Event>();
        // The fixture holds the sending end, so a test can close the channel by giving this member
        // up.
        events = std::move(tx);
        auto receiver = std::make_shared<cfo::EventReceiver>(std::move(rx));
        rt::spawn_detached(rt::Runtime::global().executor(), consume(app, cancel, receiver, exited), "test_consumer");
        // Lets the consumer start and wait on the channel before the first event is sent.
        clock->settle();
    }
    void TearDown() override {
        // The consumer and the paths still waiting are ended and have come to rest before the base
        // takes away the clock's timing and the database they use.
        cancel.cancel();
        clock->settle();
        LocalTest::TearDown();
    }
    // Sends one event and waits until the tasks are at rest. With a gather time of 0 the event has
    // been taken when this returns, so the quiet period starts at the manual clock's present time.
    void send(watch::EventKind kind, std::vector<fs::path> paths, watch::ModifyKind modify = watch::ModifyKind::Any) {
        watch::Event e;
        e.kind = kind;
        e.modify = modify;
        for (auto& p : paths) e.paths.push_back(p.string());
        events.send(std::move(e));
        // Generous: an event of 10,000 paths takes a while under the sanitizers.
        clock->settle(std::chrono::seconds(120));
    }
    // Every file taken in makes one job, so this is the number of dispatches that recorded or
    // changed a file.
    std::size_t uploads() { return std::stoul(rows("SELECT count(*) FROM upload_jobs")[0]); }

    rt::ChannelSender<watch::Event> events;
    rt::CancellationToken cancel;
    std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
    rt::Clock::Duration gather = 0ms;  // real time: none, so each event is taken before a settle returns
};

// The consumer as the program runs it: after taking events it lets the rest of a burst gather.
class GatheringConsumerTest : public ConsumerTest {
protected:
    // Set in the constructor, because SetUp reads the value and runs after it.
    GatheringConsumerTest() { gather = 50ms; }
};
class DayLongGatherTest : public ConsumerTest {
protected:
    // So long that the gather cannot end by itself during a test; only a cancel can.
    DayLongGatherTest() { gather = 24h; }
};

TEST_F(GatheringConsumerTest, EventsQueuedWhileItGathersAreEachTakenOnceAfterIt) {
    const auto a = plain_file("Acme/Design/Drafts/a.txt", "a");
    const auto b = plain_file("Acme/Design/Drafts/b.txt", "b");
    const auto c = plain_file("Acme/Design/Drafts/c.txt", "c");
    // Four events for three paths, sent without moving the manual clock; a is named twice.
    send(watch::EventKind::Create, {a});
    send(watch::EventKind::Create, {b});
    send(watch::EventKind::Modify, {a}, watch::ModifyKind::Data);
    send(watch::EventKind::Create, {c});
    // Each taken path waits for its quiet period on the manual clock.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (clock->sleepers() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // Exactly three waits: the second event of a renews its wait and does not add one. The loop
    // above polls in real time, because the gather runs on the wall clock and settling does not
    // wait for it.
    ASSERT_EQ(clock->sleepers(), 3u);
    clock->advance_and_settle(200ms);
    EXPECT_EQ(uploads(), 3u);
}

TEST_F(DayLongGatherTest, ACancelEndsTheConsumerInItsGather) {
    send(watch::EventKind::Create, {plain_file("Acme/Design/Drafts/a.txt", "a")});
    // Cancelled while the consumer is still gathering, with an event already in hand.
    cancel.cancel();
    clock->settle();
    EXPECT_TRUE(*exited);
    EXPECT_EQ(count_messages("Watcher consumer task exited"), 1u);
    // Moves past the quiet period to show that the event in hand is not dispatched afterwards.
    clock->advance_and_settle(200ms);
    EXPECT_EQ(uploads(), 0u);
}

TEST_F(ConsumerTest, APathIsDispatchedOnce200msAfterItsLastEvent) {
    const auto a = plain_file("Acme/Design/Drafts/a.txt", "a");
    send(watch::EventKind::Create, {a});
    clock->advance_and_settle(100ms);
    send(watch::EventKind::Modify, {a}, watch::ModifyKind::Data);
    // The second event came at 100 ms and set the deadline to 300 ms. This step ends at 299 ms,
    // where nothing may have happened yet, and the next millisecond reaches it.
    clock->advance_and_settle(199ms);
    EXPECT_EQ(uploads(), 0u);
    clock->advance_and_settle(1ms);
    EXPECT_EQ(uploads(), 1u);
    // Nothing for what is not a create or a write, nor for names never synced or a placeholder's create.
    const auto tmp_name = plain_file("Acme/Design/Drafts/x.tmp", "t");
    // Four events that must each lead to no upload: an unsynced name, a metadata change, a
    // removal, and a create for a.txt, which by now is a placeholder.
    send(watch::EventKind::Create, {tmp_name});
    send(watch::EventKind::Modify, {a}, watch::ModifyKind::Metadata);
    send(watch::EventKind::Remove, {a});
    send(watch::EventKind::Create, {a});
    clock->advance_and_settle(1s);
    EXPECT_EQ(uploads(), 1u);
    // The metadata change and the removal; the unsynced name does not log this.
    EXPECT_EQ(count_messages("watcher: ignoring non-create event"), 2u);
    EXPECT_EQ(count_messages("watcher: create on existing placeholder, skipping"), 1u);
}

TEST_F(ConsumerTest, AFileRenamedIntoPlaceIsNewAtItsDestination) {
    const auto part = plain_file("Acme/Design/Drafts/dl.part", "pdf");
    fs::rename(b("Acme/Design/Drafts/dl.part"), b("Acme/Design/Drafts/r.pdf"));
    // A rename is a modify event with two paths, the old one first. dl.part no longer exists when
    // the event is handled, so only the destination may be recorded.
    send(watch::EventKind::Modify, {part, root / "Acme/Design/Drafts/r.pdf"}, watch::ModifyKind::Name);
    clock->advance_and_settle(200ms);
    EXPECT_EQ(rows("SELECT name FROM workspace_files WHERE file_id LIKE 'temp_%'"), (std::vector<std::string>{"r.pdf"}));
}

// Items made in a new folder that is moved before their dispatch (an unpacker, rsync, then `mv`)
// are no longer at the paths their events named: they are looked for where the folder now stands,
// in its plain subfolders and in those already placeholders alike.
TEST_F(ConsumerTest, ItemsOfAFolderMovedBeforeTheirDispatchAreTakenInWhereItNowStands) {
    // pages and then deep are taken in as placeholders first. sub, made later, is still plain when
    // the folder moves, so both kinds of subfolder are covered.
    const auto pages = plain_dir("Acme/Design/Drafts/pages");
    send(watch::EventKind::Create, {pages});
    clock->advance_and_settle(200ms);
    const auto deep = plain_dir("Acme/Design/Drafts/pages/deep");
    send(watch::EventKind::Create, {deep});
    clock->advance_and_settle(200ms);
    ASSERT_TRUE(identity_at(deep).starts_with("wsf:temp_")) << identity_at(deep);
    const std::vector<fs::path> made{plain_file("Acme/Design/Drafts/pages/a.html", "a"),
                                     plain_file("Acme/Design/Drafts/pages/deep/c.html", "c"),
                                     plain_dir("Acme/Design/Drafts/pages/sub"),
                                     plain_file("Acme/Design/Drafts/pages/sub/b.html", "b")};
    send(watch::EventKind::Create, made);
    // Half of the quiet period: the four items are waiting and not yet dispatched when the folder
    // is renamed.
    clock->advance_and_settle(100ms);
    fs::rename(b("Acme/Design/Drafts/pages"), b("Acme/Design/Drafts/content"));
    send(watch::EventKind::Modify, {pages, root / "Acme/Design/Drafts/content"}, watch::ModifyKind::Name);
    // The items are due at 200 ms and the rename at 300 ms, which is where this step ends. The
    // second step leaves time for whatever those dispatches put off.
    clock->advance_and_settle(200ms);
    clock->advance_and_settle(200ms);
    // The parent is shown by its row's name, which is still "pages": this path takes in the items
    // but does not rename the folder's row. Each item appears once, under its own folder.
    EXPECT_EQ(rows("SELECT f.name || ':' || p.name FROM workspace_files f JOIN workspace_folders p ON p.folder_id = f.parent "
                   "WHERE f.file_id LIKE 'temp_%' ORDER BY 1"),
              (std::vector<std::string>{"a.html:pages", "b.html:sub", "c.html:deep"}));
    // The prefix "wsf" fits both "wsf:" for folders and "wsfile:" for files, so one check serves
    // all four.
    for (const auto* rel : {"content/a.html", "content/deep/c.html", "content/sub", "content/sub/b.html"})
        EXPECT_TRUE(identity_at(root / "Acme/Design/Drafts" / rel).starts_with("wsf")) << rel;
    EXPECT_EQ(rows("SELECT count(*) FROM upload_jobs"), (std::vector<std::string>{"3"}));
}

TEST_F(ConsumerTest, AtTheLimitNewEventsAreDroppedAndWaitingPathsKeepTheirDeadline) {
    const auto a = plain_file("Acme/Design/Drafts/a.txt", "a");
    send(watch::EventKind::Create, {a});
    clock->advance_and_settle(100ms);
    std::vector<fs::path> many;
    // Starts at 1 because a.txt already waits: together they make exactly kDebounceLimit paths.
    // None of these files exists, so they take up places but record nothing.
    for (std::size_t i = 1; i < kDebounceLimit; ++i) many.push_back(root / "Acme/Design/Drafts" / fmt::format("m{}", i));
    send(watch::EventKind::Create, many);
    const auto late = plain_file("Acme/Design/Drafts/late.txt", "l");
    // The limit is reached, so this path is dropped and not put off; it is taken in only when a
    // new event names it.
    send(watch::EventKind::Create, {late});
    // a.txt is already waiting, and still its event is dropped at the limit. Its deadline is
    // therefore not moved and remains at 200 ms.
    send(watch::EventKind::Modify, {a}, watch::ModifyKind::Data);
    auto dropped = lines_with(fmt::format("watcher: debounce queue at limit, dropping event for {}", late.string()));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find("\"pending\":10000"), std::string::npos) << dropped[0];
    EXPECT_EQ(count_messages(fmt::format("watcher: debounce queue at limit, dropping event for {}", a.string())), 1u);
    // a's first deadline holds: 100 ms more, not 200.
    clock->advance_and_settle(100ms);
    // The clock stands at 200 ms, so a.txt is through while the many paths, due at 300 ms, still
    // wait.
    EXPECT_EQ(rows("SELECT name FROM workspace_files WHERE file_id LIKE 'temp_%'"), (std::vector<std::string>{"a.txt"}));
    // Paths already dispatched no longer count against the limit.
    clock->advance_and_settle(200ms);
    // Sent again after the many have been dispatched; now there is room for it.
    send(watch::EventKind::Create, {late});
    clock->advance_and_settle(200ms);
    EXPECT_EQ(rows("SELECT name FROM workspace_files WHERE file_id LIKE 'temp_%' ORDER BY name"),
              (std::vector<std::string>{"a.txt", "late.txt"}));
}

TEST_F(ConsumerTest, CancellationAbortsWaitingPathsWhileAClosedChannelLetsThemRun) {
    const auto a = plain_file("Acme/Design/Drafts/a.txt", "a");
    send(watch::EventKind::Create, {a});
    // Cancelled before the quiet period has passed, so the path is still waiting.
    cancel.cancel();
    clock->settle();
    EXPECT_TRUE(*exited);
    // Well beyond the deadline, to show that the wait was ended and not merely delayed.
    clock->advance_and_settle(1s);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(count_messages("Watcher consumer task exited"), 1u);
}

TEST_F(ConsumerTest, AClosedChannelEndsTheConsumerAndWaitingPathsAreStillDispatched) {
    const auto a = plain_file("Acme/Design/Drafts/a.txt", "a");
    send(watch::EventKind::Create, {a});
    // Giving up the only sender closes the channel, which ends the consumer without a cancel.
    events = {};
    clock->settle();
    // The consumer does not stay for the waiting path. That wait goes on by itself and is
    // dispatched on time below, so the database has to outlive the consumer.
    EXPECT_TRUE(*exited);
    clock->advance_and_settle(200ms);
    EXPECT_EQ(uploads(), 1u);
    EXPECT_EQ(count_messages("Watcher consumer task exited"), 1u);
}

TEST_F(LocalTest, TheWatchStartsOnlyOnARegisteredRootAndItsReleaseEndsBothTasks) {
    // The folder does not exist. Only the start of the message is compared, as the rest is the
    // reason for the failure.
    auto missing = cfo::watcher::start(app, (tmp.path() / "elsewhere").string(), watcher_pipeline());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("watcher.watch(" + (tmp.path() / "elsewhere").string() + "): "))
        << missing.error().message;
    auto started = cfo::watcher::start(app, root.string(), watcher_pipeline());
    ASSERT_TRUE(started) << started.error().message;
    clock->settle();
    // Giving up the handle is what ends both tasks; no cancel is sent here. Each must log its end
    // exactly once.
    started->handle.reset();
    clock->settle();
    EXPECT_EQ(count_messages("Watcher consumer task exited"), 1u);
    EXPECT_EQ(count_messages("Watcher completion receiver task exited"), 1u);
    // A completion sent after the release is dropped.
    EXPECT_FALSE(started->completions.send({"x", cfo::CompletionKind::WorkspaceFile}));
}

TEST_F(LocalTest, ACreateUnderAFolderThatNeverBecomesAPlaceholderGivesUpAfter60Dispatches) {
    // Stays a plain folder to the end, so each dispatch of the file finds its parent pending.
    plain_dir("Acme/Design/Plain");
    const auto item = plain_file("Acme/Design/Plain/x.txt", "x");
    // Dispatched directly, with no quiet period before it. The last argument is the attempt
    // number, starting at 0.
    rt::spawn_detached(rt::Runtime::global().executor(), dispatch_watcher_event(app, item, 0), "test_dispatch");
    clock->settle();
    // The first dispatch has already run, so 59 of these steps reach the 60th one. The remaining
    // step shows that nothing follows it.
    for (int i = 0; i < 60; ++i) clock->advance_and_settle(250ms);
    EXPECT_EQ(count_messages("watcher: requesting a listing of the container holding a stuck create"), 1u);
    auto retries = lines_with("watcher: retrying create deferred on pending parent");
    // 59 and not 60: dispatches 1 to 59 each announce a retry, and the 60th gives up instead.
    ASSERT_EQ(retries.size(), 59u);
    EXPECT_NE(retries.front().find("\"attempt\":1"), std::string::npos);
    EXPECT_NE(retries.back().find("\"attempt\":59"), std::string::npos);
    auto given_up = lines_with("watcher: giving up on create — parent folder never became a placeholder; its container "
                               "was asked for a listing and never arrived");
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_NE(given_up[0].find("\"attempts\":60"), std::string::npos);
    EXPECT_EQ(rows("SELECT count(*) FROM upload_jobs"), (std::vector<std::string>{"0"}));
}

TEST_F(LocalTest, ADeferredCreateLandsOnceItsParentBecomesAPlaceholder) {
    const auto dir = plain_dir("Acme/Design/Later");
    const auto item = plain_file("Acme/Design/Later/x.txt", "x");
    rt::spawn_detached(rt::Runtime::global().executor(), dispatch_watcher_event(app, item, 0), "test_dispatch");
    // The first of three deferred dispatches; the two steps that follow make the others.
    clock->settle();
    clock->advance_and_settle(250ms);
    clock->advance_and_settle(250ms);
    // The folder is given the identity of d1, so the file's row must show d1 as its parent,
    // although the folder on disk is called Later.
    ASSERT_TRUE(convert_dir_to_placeholder(dir, cfo::PlaceholderIdentity::workspace_folder("d1"), false));
    clock->advance_and_settle(250ms);
    // Time for four more retries, to show that none comes once the create has landed.
    clock->advance_and_settle(1s);
    EXPECT_EQ(rows("SELECT name, parent FROM workspace_files WHERE file_id LIKE 'temp_%'"),
              (std::vector<std::string>{"x.txt|d1"}));
    // One for each dispatch before the conversion; the fourth succeeds and logs none.
    EXPECT_EQ(lines_with("watcher: retrying create deferred on pending parent").size(), 3u);
}

TEST_F(LocalTest, AFolderCopiedInWholeRecordsEachSyncableItemOnce) {
    const auto dir = plain_dir("Acme/Design/Copied");
    plain_dir("Acme/Design/Copied/Inner");
    plain_file("Acme/Design/Copied/a.txt", "a");
    plain_file("Acme/Design/Copied/~$report.docx", "lock");
    plain_file("Acme/Design/Copied/Inner/b.txt", "b");
    plain_file("Acme/Design/Copied/Inner/data.tmp", "t");
    // Only the folder itself is dispatched. Its contents have to be found by going through it once
    // it has become a placeholder.
    rt::spawn_detached(rt::Runtime::global().executor(), dispatch_watcher_event(app, dir, 0), "test_dispatch");
    clock->settle();
    const auto copied = rows("SELECT folder_id FROM workspace_folders WHERE name = 'Copied'");
    const auto inner = rows("SELECT folder_id FROM workspace_folders WHERE name = 'Inner'");
    ASSERT_EQ(copied.size(), 1u);
    ASSERT_EQ(inner.size(), 1u);
    // The lock file and data.tmp are left out by the name filter. The parents are the new folders'
    // temporary ids, so each folder was recorded before its contents.
    EXPECT_EQ(rows("SELECT name, parent FROM workspace_files WHERE file_id LIKE 'temp_%' ORDER BY name"),
              (std::vector<std::string>{"a.txt|" + copied[0], "b.txt|" + inner[0]}));
    EXPECT_EQ(rows("SELECT parent FROM workspace_folders WHERE name = 'Inner'"), copied);
    // One folder creation each for Copied and Inner.
    EXPECT_EQ(rows("SELECT count(*) FROM mutation_jobs"), (std::vector<std::string>{"2"}));
}

// A copy into a new folder may still be writing a file when the folder's rescan lists it: that
// file waits for its writer's last close, which brings it back whole.
TEST_F(LocalTest, TheRescanOfANewFolderLeavesAFileStillBeingWrittenToItsLastClose) {
    const auto dir = plain_dir("Acme/Design/Copying");
    plain_file("Acme/Design/Copying/done.txt", "done");
    const auto big = plain_file("Acme/Design/Copying/big.bin", "first half,");
    struct stat st{};
    ASSERT_EQ(::lstat(b("Acme/Design/Copying/big.bin").c_str(), &st), 0);
    // Reports the file, by its inode number, as open for writing, as if a copying program still
    // held it. No file is really held open, so the matching close further down has to be reported
    // by hand too.
    front->core().file_opened(st.st_ino, true, true);
    rt::spawn_detached(rt::Runtime::global().executor(), dispatch_watcher_event(app, dir, 0), "test_dispatch");
    clock->settle();
    // big.bin must be neither recorded nor made a placeholder, or the upload would carry only its
    // first half.
    EXPECT_EQ(rows("SELECT name FROM workspace_files WHERE file_id LIKE 'temp_%' ORDER BY name"),
              (std::vector<std::string>{"done.txt"}));
    EXPECT_EQ(identity_at(big), "<none>");

    std::ofstream(b("Acme/Design/Copying/big.bin"), std::ios::binary | std::ios::app) << " second half";
    // True says that this was the close to act on. The fixture has no consumer running, so the
    // dispatch it leads to is made below.
    EXPECT_TRUE(front->core().file_closed(st.st_ino, true));
    rt::spawn_detached(rt::Runtime::global().executor(), dispatch_watcher_event(app, big, 0), "test_dispatch");
    clock->settle();
    auto staged = rows("SELECT temp_file_path FROM upload_jobs WHERE file_name = 'big.bin'");
    ASSERT_EQ(staged.size(), 1u);
    std::ifstream in(staged[0], std::ios::binary);
    // The staged copy has both halves, so it was made after the close and not during the first
    // scan.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first half, second half");
}

TEST_F(LocalTest, ACompletionMarksTheItemInSyncOnlyWhenItsBytesAreTheServices) {
    // One level deeper than the fixture's folder: a completion brings only an id, and the path has
    // to be put together from the rows, from the file up to the organisation.
    folder("d2", "W1", "d1", "Deep");
    dir_placeholder("Acme/Design/Drafts", "Deep", "wsf:d2");
    known_file("kk", "d2", "Acme/Design/Drafts/Deep/kept.txt", "uploaded");
    known_file("kc", "d2", "Acme/Design/Drafts/Deep/changed.txt", "uploaded");
    // The row keeps the digest of "uploaded", so the file differs from what the service holds when
    // its completion arrives.
    std::ofstream(b("Acme/Design/Drafts/Deep/changed.txt"), std::ios::binary) << "written during the upload";
    handle_placeholder_completion(app, {"kk", cfo::CompletionKind::WorkspaceFile});
    handle_placeholder_completion(app, {"kc", cfo::CompletionKind::WorkspaceFile});
    // No row has this id, so no path can be made; that is logged and must not stop the others.
    handle_placeholder_completion(app, {"nothing", cfo::CompletionKind::WorkspaceFolder});
    clock->settle();
    EXPECT_TRUE(record("Acme/Design/Drafts/Deep/kept.txt").state.in_sync);
    EXPECT_FALSE(record("Acme/Design/Drafts/Deep/changed.txt").state.in_sync);
    // The changed file goes up as a replacement under its server id, while the kept one queues
    // nothing.
    EXPECT_EQ(rows("SELECT file_name, target_json FROM upload_jobs"),
              (std::vector<std::string>{R"(changed.txt|{"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"skc"}})"}));
    auto warned = lines_with("watcher: cannot resolve path for placeholder completion");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WorkspaceFolder::from_external_id: Record not found"), std::string::npos) << warned[0];

    // Without the domain the workspace cannot be tied to its organisation, so the path cannot be
    // completed above the workspace.
    sql("UPDATE workspaces SET org_domain = NULL");
    handle_placeholder_completion(app, {"kk", cfo::CompletionKind::WorkspaceFile});
    // The earlier warning is still in the capture, so back() has a line to return even if no new
    // one came; the text tells them apart. There is no settle, so the warning must be logged
    // before the handler returns.
    EXPECT_NE(lines_with("watcher: cannot resolve path for placeholder completion").back().find(
                  "workspace W1 has no org_domain"),
              std::string::npos);
}

// A program holding the file open for writing when its first upload completes may write after the
// bytes were compared: the mark waits for no later retry that would flag those bytes in sync, and
// they go up as a change of the file.
TEST_F(LocalTest, ACompletionMarksNoBytesInSyncThatAWriterChangedAfterTheComparison) {
    folder("d2", "W1", "d1", "Deep");
    dir_placeholder("Acme/Design/Drafts", "Deep", "wsf:d2");
    known_file("kw", "d2", "Acme/Design/Drafts/Deep/open.txt", "uploaded");
    struct stat st{};
    ASSERT_EQ(::lstat(b("Acme/Design/Drafts/Deep/open.txt").c_str(), &st), 0);
    // Reported as open for writing before the completion arrives, so the comparison finds equal
    // bytes in a file that may still change.
    front->core().file_opened(st.st_ino, true, true);
    handle_placeholder_completion(app, {"kw", cfo::CompletionKind::WorkspaceFile});
    clock->settle();
    // The order is the point of the test: completion, write, close, then the retry of put-off
    // marks. A mark kept from the completion would now be set on bytes the service has never seen.
    std::ofstream(b("Acme/Design/Drafts/Deep/open.txt"), std::ios::binary | std::ios::app) << ", then written";
    EXPECT_TRUE(front->core().file_closed(st.st_ino, true));
    cfo::retry_deferred_in_sync_marks();
    // The close is reported as a change, as the layer's feed does.
    rt::spawn_detached(rt::Runtime::global().executor(), dispatch_watcher_event(app, root / "Acme/Design/Drafts/Deep/open.txt", 0),
                       "test_dispatch");
    clock->settle();
    // Still out of sync after both the retry and the dispatch, since the new bytes are only
    // queued.
    EXPECT_FALSE(record("Acme/Design/Drafts/Deep/open.txt").state.in_sync);
    auto staged = rows("SELECT temp_file_path FROM upload_jobs WHERE file_name = 'open.txt'");
    ASSERT_EQ(staged.size(), 1u);
    std::ifstream in(staged[0], std::ios::binary);
    // The upload holds the whole file, including what was written after the comparison.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "uploaded, then written");
}

}  // namespace
}  // namespace quilta::local
