// The coverage report over a seeded database and placeholders laid out through the harness
// layer: counts, the identity match, sorting, the depth bound, the blocked list; the JSON answer
// is compared with a golden file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "cloud_filter/coverage.hpp"
#include "state/app_state.hpp"
#include "tests/cloud_filter_ops/ops_fixture.hpp"

namespace quilta::cloud_filter {
namespace {

using testing::OpsTest;

// Binary mode keeps line ends as they are, so the golden comparison is byte for byte. A file that
// cannot be opened reads as an empty string, which then fails that comparison.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Computes the report from three sources a test can set separately: database rows, placeholders
// under the root, and the in-memory quarantine that feeds the blocked list.
class CoverageTest : public OpsTest {
protected:
    // The child loader is a parameter so that a test can make reading fail for one workspace and
    // keep the real query for the others.
    PlaceholderCoverage run(const EnumerateChildren& enumerate = db::load_workspace_children) {
        return compute_placeholder_coverage(*conn, root, quarantine, enumerate);
    }
    Quarantine quarantine;
};

// Acme (visible) holds Alpha, Beta, Zed and Delta (joined) and Gamma (invited); Hidden is not
// visible. Alpha has a present folder with one present and one missing file, a missing folder
// with three files of 10 bytes, a file whose placeholder carries another id, and a plain file.
TEST_F(CoverageTest, ReportMatchesTheGoldenFile) {
    org("o1", "Acme", "acme");
    org("o2", "Hidden", "hidden", false);
    workspace("w1", "Alpha", "acme");
    // Zed goes in before Beta, so insertion order and name order differ.
    workspace("w2", "Zed", "acme");
    workspace("w3", "Beta", "acme");
    workspace("w4", "Delta", "acme");
    workspace("w5", "Gamma", "acme", "invited");
    workspace("w6", "Secret", "hidden");

    folder("F1", "w1", "w1", "Docs");
    file("A", "w1", "F1", "a.txt", 100);
    file("B", "w1", "F1", "b.txt", 10);
    folder("F2", "w1", "w1", "Gone");
    for (const char* id : {"G1", "G2", "G3"}) file(id, "w1", "F2", std::string(id) + ".bin", 10);
    file("C", "w1", "w1", "c.txt", 5);
    file("D", "w1", "w1", "d.txt", 7);
    file("Z1", "w2", "w2", "z.txt", 1);
    file("B1", "w3", "w3", "b.txt", 2);
    file("E1", "w4", "w4", "e.txt", 3);
    // The large sizes here and in Hidden would stand out in missing_bytes if either workspace were
    // counted.
    file("S1", "w5", "w5", "never.txt", 1000);
    file("H1", "w6", "w6", "hidden.txt", 1000);

    // The first argument is the parent relative to the root, empty for the root itself, and
    // parents are laid out before their children.
    dir_placeholder("", "Acme", "org:o1");
    dir_placeholder("Acme", "Alpha", "ws:w1");
    dir_placeholder("Acme/Alpha", "Docs", "wsf:F1");
    file_placeholder("Acme/Alpha/Docs", "a.txt", "wsfile:A");
    // The name is right but the id is not C, so c.txt still counts as missing.
    file_placeholder("Acme/Alpha", "c.txt", "wsfile:OTHER");
    std::ofstream(b("Acme/Alpha/d.txt")) << "plain";
    dir_placeholder("Acme", "Delta", "ws:w4");
    file_placeholder("Acme/Delta", "e.txt", "wsfile:E1");

    // One entry for each kind of reason. Neither id has a database row, so these entries reach the
    // blocked list without changing the counts.
    quarantine.record(root / "Acme" / "Alpha" / "x:y", "wsfile:X", Unrepresentable{"x:y", "contains ':'"});
    quarantine.record(root / "Acme" / "Alpha" / "busy.txt", "wsfile:Q", GaveUp{10, "in use"});

    auto report = run();
    // Files and folders count, organisations and workspaces do not: nine in Alpha and one each in
    // Zed, Beta and Delta. Docs, a.txt and e.txt are present, which leaves nine missing. Their
    // bytes are 10 for b.txt, 30 for the three files in Gone, 5 and 7 for c.txt and d.txt, 1 and 2
    // for Zed and Beta: 55.
    EXPECT_EQ(report.expected, 12u);
    EXPECT_EQ(report.missing, 9u);
    EXPECT_EQ(report.materialised, 3u);
    EXPECT_EQ(report.missing_bytes, 55u);

    // The blocked paths lie under this run's temp root; the golden file holds them relative.
    for (auto& item : report.blocked) item.path = std::filesystem::path(item.path).lexically_relative(root).string();
    auto golden = read_text(std::filesystem::path(QUILTA_OPS_TEST_DIR) / "coverage_golden.json");
    // The serialised report has no final line end, while the golden file does.
    EXPECT_EQ(coverage_to_json(report, 2) + "\n", golden);
}

TEST_F(CoverageTest, AllPresentLeavesNothingAffectedAndTruncationShows) {
    org("o1", "Acme", "acme");
    workspace("w1", "Alpha", "acme");
    file("A", "w1", "w1", "a.txt", 4);
    dir_placeholder("", "Acme", "org:o1");
    dir_placeholder("Acme", "Alpha", "ws:w1");
    file_placeholder("Acme/Alpha", "a.txt", "wsfile:A");
    // There is room for one entry, so the second record is dropped and the report has to say that
    // its list is cut short.
    Quarantine full(1);
    full.record("/x", std::nullopt, GaveUp{10, "e"});
    full.record("/y", std::nullopt, GaveUp{10, "e"});

    auto report = compute_placeholder_coverage(*conn, root, full, db::load_workspace_children);
    EXPECT_EQ(report.expected, 1u);
    EXPECT_EQ(report.materialised, 1u);
    EXPECT_EQ(report.missing, 0u);
    // A workspace with nothing missing is left out of the affected list.
    EXPECT_TRUE(report.affected.empty());
    EXPECT_TRUE(report.blocked_truncated);
    EXPECT_EQ(report.blocked.size(), 1u);
}

TEST_F(CoverageTest, IdentityMatchAndProbeFailures) {
    file_placeholder("", "f.txt", "wsfile:1");
    // The folder shares the id 1 with the file above, so only the kind can tell the two identities
    // apart.
    dir_placeholder("", "d", "wsf:1");
    std::ofstream(b("plain.txt")) << "x";
    struct Case {
        std::string rel;
        PlaceholderIdentity expected;
        bool present;
    };
    for (const auto& c : std::vector<Case>{
             {"f.txt", PlaceholderIdentity::workspace_file("1"), true},
             {"f.txt", PlaceholderIdentity::workspace_file("2"), false},
             {"d", PlaceholderIdentity::workspace_file("1"), false},
             {"d", PlaceholderIdentity::workspace_folder("1"), true},
             {"plain.txt", PlaceholderIdentity::workspace_file("1"), false},
             {"missing", PlaceholderIdentity::workspace_file("1"), false},
             {"no/such/dir/x", PlaceholderIdentity::workspace_file("1"), false},
             // A name no Linux file system holds: its probe fails, and yet it is surely not there.
             {std::string(300, 'n') + ".txt", PlaceholderIdentity::workspace_file("1"), false},
         })
        EXPECT_EQ(is_materialised(root / c.rel, c.expected), c.present) << c.rel;
    // The same pair gave false above. When the probe is denied, the answer is unknown and counts
    // as present, so a read error is not reported as a missing file.
    front->faults().fail_next(cf::FaultPoint::GetPlaceholderInfo, cf::CfError{cf::hr::kAccessDenied, "denied"});
    EXPECT_TRUE(is_materialised(root / "f.txt", PlaceholderIdentity::workspace_file("2")));
}

TEST_F(CoverageTest, TheWalkStopsSixtyFourLevelsDown) {
    org("o1", "Acme", "acme");
    workspace("w1", "Deep", "acme");
    std::string parent = "w1";
    // Each folder is the parent of the next, which gives a single chain of 70 levels.
    for (int i = 1; i <= 70; ++i) {
        folder("f" + std::to_string(i), "w1", parent, "l" + std::to_string(i));
        parent = "f" + std::to_string(i);
    }
    log::Capture logs;
    auto report = run();
    // f1 to f64 are counted and f65 to f70 are not. No placeholder was laid out, so all that is
    // counted is also missing.
    EXPECT_EQ(report.expected, 64u);
    EXPECT_EQ(report.missing, 64u);
    auto m = logs.messages();
    EXPECT_EQ(std::count(m.begin(), m.end(), "coverage: folder chain deeper than the depth bound; stopping"), 1);
}

TEST_F(CoverageTest, LoadFailuresLeaveOutOnlyWhatCouldNotBeRead) {
    org("o1", "Acme", "acme");
    workspace("w1", "Alpha", "acme");
    workspace("w2", "Beta", "acme");
    file("A", "w1", "w1", "a.txt", 4);
    file("B", "w2", "w2", "b.txt", 6);
    quarantine.record("/q", std::nullopt, GaveUp{10, "e"});

    log::Capture logs;
    auto failing_alpha = [](db::DbConnection& c, std::string_view ws, std::string_view parent) -> Result<db::WorkspaceChildren> {
        if (ws == "w1") return fail("disk I/O error");
        return db::load_workspace_children(c, ws, parent);
    };
    auto partial = run(failing_alpha);
    // Only b.txt in Beta is counted. Alpha is absent from the report, not listed as missing,
    // because nothing is known about its children.
    EXPECT_EQ(partial.expected, 1u);
    ASSERT_EQ(partial.affected.size(), 1u);
    EXPECT_EQ(partial.affected[0].workspace_name, "Beta");
    EXPECT_TRUE(logs.contains("coverage: enumerate_children failed"));

    // The tables go one at a time, workspaces first: the organisations still load here, so this
    // failure is seen apart from the one below.
    sql("DROP TABLE workspaces");
    auto no_workspaces = run();
    EXPECT_EQ(no_workspaces.expected, 0u);
    EXPECT_TRUE(logs.contains("coverage: failed to load workspaces"));

    sql("DROP TABLE orgs");
    auto no_orgs = run();
    EXPECT_EQ(no_orgs.expected, 0u);
    // The blocked list comes from memory, so it is reported even when the database can no longer
    // be read.
    EXPECT_EQ(no_orgs.blocked.size(), 1u);
    EXPECT_TRUE(logs.contains("coverage: failed to load visible orgs"));
}

TEST(CoverageCommand, FailsWithoutADatabase) {
    state::AppState app;
    // A fresh state has no database, and the command answers with an error, not with an empty
    // report that would look like full coverage.
    auto r = get_placeholder_coverage(app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No database connection");
}

}  // namespace
}  // namespace quilta::cloud_filter
