// The folder-icon pass over a seeded database and a harness root: the targets and their order,
// the broken and looping parent chains, the needs-write x system-bit table with its counters,
// the attempts and the single-flight guard.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "cloud_filter/folder_icons.hpp"
#include "tests/cloud_filter_ops/ops_fixture.hpp"

namespace quilta::cloud_filter {
namespace {

using testing::OpsTest;
using namespace std::chrono_literals;
namespace attr = cf::attributes;

// Drives the icon pass through a FolderIconEnv whose outside effects are replaced: connections
// come from the test pool, paths map to the backing folder, and sleeps are recorded instead of
// waited for. Results are then read from the backing files, the placeholder records and the
// recorded shell notifications.
class FolderIconsTest : public OpsTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the root copied into env below belongs to it.
        OpsTest::SetUp();
        // A missing pool and a failed checkout both come out as no connection. The pool is looked
        // at on each call, not once here.
        env.get_db_connection = [this]() -> std::optional<db::DbConnection> {
            if (!pool) return std::nullopt;
            auto c = pool->get();
            if (!c) return std::nullopt;
            return std::move(*c);
        };
        env.sync_root = root;
        env.icon_dir = tmp.path() / "icons";
        // Nothing is mounted in these tests: the root's bytes live in the backing folder.
        env.local_path = [this](const std::filesystem::path& p) { return backing / p.lexically_relative(root); };
        env.sleep = [this](std::chrono::seconds d) { sleeps.push_back(d); };
    }
    // The expected text comes from the same function the pass uses, so these tests check where and
    // when it is written, not its wording.
    std::string ini_for(IconKind kind) { return desktop_ini_content(env.icon_dir / icon_kind_file(kind)); }
    std::string read_backing(const std::string& rel) {
        std::ifstream in(b(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The result is dereferenced unchecked, so the path has to exist.
    std::uint32_t attrs(const std::string& rel) { return *cf::GetFileAttributesW(p(rel)); }
    std::vector<std::string> notified() {
        std::vector<std::string> out;
        for (const auto& n : front->recorder().shell_notifications()) out.push_back(n.path);
        return out;
    }
    // One workspace is only invited and one share is a portal, so the membership filter and the
    // choice of icon kind both have something to act on.
    void seed_sample_tree() {
        org("o1", "Acme", "acme");
        workspace("w1", "Alpha", "acme");
        workspace("w2", "Invited", "acme", "invited");
        share("s1", "Team", "shared");
        share("s2", "Portal", "portal");
    }

    FolderIconEnv env;
    std::vector<std::chrono::seconds> sleeps;
};

TEST_F(FolderIconsTest, TargetsComeInOrderOrgWorkspaceSharedWithMeSharesThenShareFolders) {
    seed_sample_tree();
    folder("F1", "w1", "w1", "Projects");
    // The last argument marks the folder as shared and makes it a target. Its parent Projects has
    // none, so it appears only as part of the path, which is rebuilt by following F2 to F1 to w1.
    folder("F2", "w1", "F1", "Client", "s9");
    auto targets = collect_icon_targets(*conn, root);
    auto shared = root / "Shared with me";
    // The invited workspace is absent, and the folder that holds the shares is a target itself.
    EXPECT_EQ(targets, (std::vector<IconTarget>{
                           {root / "Acme", IconKind::Org},
                           {root / "Acme" / "Alpha", IconKind::Workspace},
                           {shared, IconKind::Share},
                           {shared / "Team", IconKind::Share},
                           {shared / "Portal", IconKind::Portal},
                           {root / "Acme" / "Alpha" / "Projects" / "Client", IconKind::Share},
                       }));
}

TEST_F(FolderIconsTest, RowsWithBadNamesOrChainsThatMissTheWorkspaceAreSkipped) {
    // Joined to the root, "." would name the root itself, and "a/b" below would name a folder two
    // levels down.
    org("o1", ".", "dot");
    workspace("w1", "Under dot", "dot");
    org("o2", "a/b", "slash");
    org("o3", "Acme", "acme");
    workspace("w3", "Alpha", "acme");
    folder("X1", "w3", "no-such-folder", "Orphan", "s1");  // parent row missing
    folder("C1", "w3", "C2", "Loop1", "s2");               // parents loop
    folder("C2", "w3", "C1", "Loop2");
    std::string parent = "w3";  // 65 ancestors: deeper than the walk goes
    // D0 hangs on the workspace and each later row on the one before, so DEEP has D0 to D64 above
    // it.
    for (int i = 0; i < 65; ++i) {
        folder("D" + std::to_string(i), "w3", parent, "d");
        parent = "D" + std::to_string(i);
    }
    folder("DEEP", "w3", parent, "Deep", "s3");

    log::Capture logs;
    auto targets = collect_icon_targets(*conn, root);
    EXPECT_EQ(targets, (std::vector<IconTarget>{{root / "Acme", IconKind::Org},
                                                {root / "Acme" / "Alpha", IconKind::Workspace},
                                                {root / "Shared with me", IconKind::Share}}));
    auto m = logs.messages();
    // One line for each of the two bad organisation names; the workspace under "." is left out
    // without a line of its own.
    EXPECT_EQ(std::count(m.begin(), m.end(), "folder icons: skipping a target whose name is not a path component"), 2);
    // Orphan, Loop1 and Deep. Loop2 carries no share id, so it serves only as a link in the loop.
    EXPECT_EQ(std::count(m.begin(), m.end(),
                         "folder icons: skipping a share folder whose parent chain does not reach its workspace"),
              3);
}

TEST_F(FolderIconsTest, NeedsWriteAndSystemBitTable) {
    // Each name tells the state its folder starts in; "absent" appears only among the targets and
    // is never created.
    for (const char* name : {"fresh", "current_plain", "stale_system", "set", "current_system", "blocked"})
        dir_placeholder("", name, std::string("wsf:") + name);
    auto want = ini_for(IconKind::Org);
    std::ofstream(b("current_plain/desktop.ini"), std::ios::binary) << want;
    std::ofstream(b("stale_system/desktop.ini"), std::ios::binary) << "[.ShellClassInfo]\r\nIconResource=old,0\r\n";
    std::ofstream(b("set/desktop.ini"), std::ios::binary) << want;
    std::ofstream(b("current_system/desktop.ini"), std::ios::binary) << want;
    std::filesystem::create_directory(b("blocked/desktop.ini"));  // the write fails
    // The system bit goes on the folders here, not on the ini files inside them.
    for (const char* name : {"stale_system", "set", "current_system", "blocked"})
        ASSERT_TRUE(cf::SetFileAttributesW(p(name), attr::kSystem));
    // With this the folder is already in the state the pass aims for: current text, system bit,
    // and a placeholder for the ini. current_system differs only in that its ini is still a plain
    // file.
    ASSERT_TRUE(ensure_desktop_ini_placeholder(root / "set" / "desktop.ini", false));
    // An earlier rewrite left this placeholder out of sync.
    ASSERT_TRUE(cf::SetFileAttributesW(p("stale_system/desktop.ini"), attr::kHidden | attr::kSystem));

    std::vector<IconTarget> targets;
    for (const char* name : {"fresh", "current_plain", "stale_system", "set", "current_system", "blocked", "absent"})
        targets.push_back({root / name, IconKind::Org});
    log::Capture logs;
    auto counts = apply_icons_to_targets(targets, env);
    // The counters are total, applied, already set and skipped. Applied are fresh, current_plain,
    // stale_system and current_system; set needs nothing; absent is skipped. The failed write in
    // blocked enters none of the last three, so they add up to 6 of 7.
    EXPECT_EQ(counts, (IconPassCounts{7, 4, 1, 1}));

    struct Expect {
        std::string folder;
        bool folder_system;
        std::uint32_t ini_attrs;
    };
    // The hidden and system bits are expected only where the ini was written. Where its text was
    // already right, its attributes stay as they were, hence 0.
    for (const auto& e : std::vector<Expect>{{"fresh", true, attr::kHidden | attr::kSystem},
                                             {"current_plain", true, 0},
                                             {"stale_system", true, attr::kHidden | attr::kSystem},
                                             {"set", true, 0},
                                             {"current_system", true, 0}}) {
        EXPECT_EQ(read_backing(e.folder + "/desktop.ini"), want) << e.folder;
        EXPECT_EQ((attrs(e.folder) & attr::kSystem) != 0, e.folder_system) << e.folder;
        EXPECT_EQ(attrs(e.folder + "/desktop.ini") & (attr::kHidden | attr::kSystem), e.ini_attrs) << e.folder;
        auto ini = record(e.folder + "/desktop.ini");
        EXPECT_EQ(std::string(ini.identity.begin(), ini.identity.end()), "desktop-ini") << e.folder;
        EXPECT_TRUE(ini.state.in_sync) << e.folder;
        EXPECT_TRUE(ini.state.always_full) << e.folder;
    }
    // The shell is told only when the ini text or the folder's system bit changed. current_system
    // was applied too, but only its placeholder is new, so it is not in the list.
    EXPECT_EQ(notified(), (std::vector<std::string>{p("fresh"), p("current_plain"), p("stale_system")}));
    EXPECT_TRUE(logs.contains("apply_folder_icons: failed"));
    EXPECT_FALSE(std::filesystem::exists(b("absent")));

    // Nothing left to do: a second run writes and notifies nothing.
    front->recorder().clear();
    auto again = apply_icons_to_targets(targets, env);
    // The four applied folders have joined the one that was already set, and blocked fails again
    // outside the counters.
    EXPECT_EQ(again, (IconPassCounts{7, 0, 5, 1}));
    EXPECT_TRUE(notified().empty());
}

TEST_F(FolderIconsTest, ARewrittenPlaceholderIsMarkedInSyncAgain) {
    dir_placeholder("", "Acme", "org:o1");
    std::ofstream(b("Acme/desktop.ini"), std::ios::binary) << "old";
    auto h = cf::CreateFileW(p("Acme/desktop.ini"));
    ASSERT_TRUE(h);
    // Converted without the in-sync flag, so the file starts as a placeholder that is out of date
    // in both text and state.
    ASSERT_TRUE(cf::CfConvertToPlaceholder(*h, {}, cf::convert_flags::kAlwaysFull));
    cf::CloseHandle(*h);
    // Makes sure the starting state really is out of sync; otherwise the last check would prove
    // nothing.
    ASSERT_FALSE(record("Acme/desktop.ini").state.in_sync);

    auto counts = apply_icons_to_targets({{root / "Acme", IconKind::Org}}, env);
    EXPECT_EQ(counts, (IconPassCounts{1, 1, 0, 0}));
    EXPECT_EQ(read_backing("Acme/desktop.ini"), ini_for(IconKind::Org));
    EXPECT_TRUE(record("Acme/desktop.ini").state.in_sync);
}

TEST_F(FolderIconsTest, ThePassMakesThreeAttemptsAndASecondPassSkips) {
    seed_sample_tree();
    // Four of the five targets get a folder. Portal gets none, which accounts for the one skipped
    // in the summaries.
    dir_placeholder("", "Acme", "org:o1");
    dir_placeholder("Acme", "Alpha", "ws:w1");
    dir_placeholder("", "Shared with me", "shares");
    dir_placeholder("Shared with me", "Team", "share:s1");

    log::Capture logs;
    bool second_ran = false;
    // The first pause starts a second pass on another thread while the first is still running.
    // second_ran is set before that thread starts, so if the guard let it through, its own pauses
    // would return early instead of starting more passes.
    env.sleep = [&](std::chrono::seconds d) {
        sleeps.push_back(d);
        if (second_ran) return;
        second_ran = true;
        // Joined at once, so the second pass has ended before the first goes on and the two never
        // touch sleeps together.
        std::thread([this] { apply_folder_icons(env); }).join();
    };
    apply_folder_icons(env);
    // Three attempts have two pauses between them, none before the first or after the last. A
    // second pass that ran would add its own.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{2s, 5s}));
    EXPECT_TRUE(logs.contains("apply_folder_icons: already running — skipping"));

    std::vector<std::string> summaries;
    for (const auto& line : logs.lines())
        if (line.find("apply_folder_icons: pass complete") != std::string::npos) summaries.push_back(line);
    ASSERT_EQ(summaries.size(), 3u);
    // The first attempt does the work; the second finds the same four folders already set.
    EXPECT_NE(summaries[0].find("\"total\":5,\"applied\":4,\"already_set\":0,\"skipped\":1"), std::string::npos)
        << summaries[0];
    EXPECT_NE(summaries[1].find("\"total\":5,\"applied\":0,\"already_set\":4,\"skipped\":1"), std::string::npos)
        << summaries[1];
    EXPECT_EQ(read_backing("Shared with me/Team/desktop.ini"), ini_for(IconKind::Share));
    EXPECT_EQ(read_backing("Acme/Alpha/desktop.ini"), ini_for(IconKind::Workspace));
}

TEST_F(FolderIconsTest, WithoutADatabaseEachAttemptWarnsAndNothingIsDone) {
    env.get_db_connection = [] { return std::optional<db::DbConnection>(); };
    log::Capture logs;
    apply_folder_icons(env);
    auto m = logs.messages();
    // A missing connection uses up an attempt but does not end the pass, so the warning comes
    // three times, with the usual pauses between.
    EXPECT_EQ(std::count(m.begin(), m.end(), "apply_folder_icons: no DB connection — will retry"), 3);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{2s, 5s}));
    EXPECT_FALSE(logs.contains("apply_folder_icons: pass complete"));
}

}  // namespace
}  // namespace quilta::cloud_filter
