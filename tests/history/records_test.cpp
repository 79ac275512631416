/*
 * Pins down how a file change becomes a file_history row and reads back: the exact JSON text, the
 * parser's rules and error texts, the cut to 12 characters, and the recorder that inserts rows.
 * golden() pairs change values with their text and feeds both the round-trip test and the insert
 * test, so its order must agree with the list of type numbers in the latter. The recording tests
 * read the table back through rows() and use a statement log to see the SQL sent.
 */
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "history/records.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/history/statement_log.hpp"

namespace quilta::history {
namespace {

using namespace std::chrono_literals;

// 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00 UTC. The extra 5 microseconds show
// that the fraction is padded to six digits, .000005.
const db::WallTime kNow = db::WallTime(std::chrono::seconds(1'800'000'000)) + 5us;

// Nine pairs for eight kinds, since conflict_resolved comes once with defaults and once filled in.
// Absent optional values are written as null, not left out, and an empty list of reasons as [].
std::vector<std::pair<ChangeData, std::string>> golden() {
    ConflictResolvedData full{ConflictResolution::Renamed, 3, "kept both",
                              {ConflictReason::ContentChangedRemotely, ConflictReason::NameChangedRemotely},
                              LocalIntent::RenameAndMove, "ln", "rn", "lp", "rp", "bn", "bp"};
    // The first name holds a quote, a backslash, a newline, a control byte and an é: the first
    // four are escaped, the é stays as UTF-8. The upload size of 5,000,000,000 does not fit in 32
    // bits, so a narrower type would break the round trip.
    return {
        {CreatedData{CreatedReason::RemoteAdd, "a\"b\\c\nd\x01\xC3\xA9", std::nullopt, "h1", std::nullopt, "2026-01-02"},
         R"({"kind":"created","reason":"remote_add","name":"a\"b\\c\nd\u0001é","parent_id":null,"hash":"h1","local_modified":null,"remote_modified":"2026-01-02"})"},
        {DeletedData{},
         R"({"kind":"deleted","last_known_name":null,"last_known_parent_id":null,"last_known_hash":null})"},
        {RenamedData{"old.txt", "new.txt"}, R"({"kind":"renamed","old_name":"old.txt","new_name":"new.txt"})"},
        {MovedData{"p1", "p2", std::nullopt, "/x/y"},
         R"({"kind":"moved","old_parent_id":"p1","new_parent_id":"p2","old_path":null,"new_path":"/x/y"})"},
        {RenamedAndMovedData{"a", "b", "p1", "p2", "/o", "/n"},
         R"({"kind":"renamed_and_moved","old_name":"a","new_name":"b","old_parent_id":"p1","new_parent_id":"p2","old_path":"/o","new_path":"/n"})"},
        {UploadCompletedData{"s1", "h", 5'000'000'000, -7},
         R"({"kind":"upload_completed","server_id":"s1","hash":"h","size":5000000000,"upload_job_id":-7})"},
        {DownloadCompletedData{std::nullopt, 0, "t"},
         R"({"kind":"download_completed","hash":null,"size":0,"remote_modified":"t"})"},
        {ConflictResolvedData{},
         R"({"kind":"conflict_resolved","resolution":"kept_remote","mutation_job_id":null,"note":null,"reasons":[],"local_intent":null,"local_name":null,"remote_name":null,"local_parent_id":null,"remote_parent_id":null,"base_name":null,"base_parent_id":null})"},
        {full,
         R"({"kind":"conflict_resolved","resolution":"renamed","mutation_job_id":3,"note":"kept both","reasons":["content_changed_remotely","name_changed_remotely"],"local_intent":"rename_and_move","local_name":"ln","remote_name":"rn","local_parent_id":"lp","remote_parent_id":"rp","base_name":"bn","base_parent_id":"bp"})"},
    };
}

TEST(ChangeRecords, GoldenTextsReadBackUnchanged) {
    for (const auto& [change, text] : golden()) {
        // Comparing the text before reading it back catches a field renamed in writer and reader
        // alike, which a round trip alone would let through.
        EXPECT_EQ(write_change_data(change), text);
        auto back = parse_change_data(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_TRUE(*back == change) << text;
    }
}

// Messages are compared whole, so a change of wording in the parser fails here too.
TEST(ChangeRecords, ReadingRules) {
    struct Bad {
        const char* text;
        std::string error;
    };
    // 2147483648 is one past the largest i32, and that error is reported although the text also
    // lacks a size. A required string refuses null, while golden() shows null read back for
    // optional ones. In the last case the closing brace is column 18, the space 19 and the x 20.
    const Bad bad[] = {
        {R"({"kind":"moved","old_parent_id":"a"})", "missing field `new_parent_id`"},
        {R"({"old_name":"a","new_name":"b"})", "missing field `kind`"},
        {R"({"kind":"renamed","old_name":"a","kind":"renamed","new_name":"b"})", "duplicate field `kind`"},
        {R"({"kind":"renamed","old_name":"a","old_name":"b","new_name":"c"})", "duplicate field `old_name`"},
        {R"({"kind":"x"})",
         "unknown variant `x`, expected one of `created`, `deleted`, `renamed`, `moved`, `renamed_and_moved`, "
         "`upload_completed`, `download_completed`, `conflict_resolved`"},
        {R"({"kind":"upload_completed","server_id":"s","upload_job_id":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"conflict_resolved","resolution":"kept_local","reasons":["other"]})",
         "unknown variant `other`, expected one of `name_changed_remotely`, `parent_changed_remotely`, "
         "`content_changed_remotely`, `content_base_unknown`"},
        {R"({"kind":"created","reason":"copied","name":"n"})",
         "unknown variant `copied`, expected one of `upload`, `mkdir`, `download`, `remote_add`"},
        {R"({"kind":"created","reason":"upload","name":"n","parent_id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"renamed","old_name":null,"new_name":"b"})", "invalid type: null, expected a string"},
        {R"({"kind":"deleted"} x)", "trailing characters at line 1 column 20"},
    };
    for (const auto& c : bad) {
        auto r = parse_change_data(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }

    // The kind may follow the fields it governs, so the reader cannot count on knowing the variant
    // at the first key.
    auto kind_last = parse_change_data(R"({"old_name":"a","new_name":"b","kind":"renamed"})");
    ASSERT_TRUE(kind_last) << kind_last.error();
    EXPECT_TRUE(*kind_last == ChangeData(RenamedData{"a", "b"}));

    // Whitespace around the object is accepted and unknown keys are skipped, nested values
    // included. Optional fields left out read as empty.
    auto extra = parse_change_data(" \n{\"kind\":\"deleted\",\"extra\":[1,{\"x\":2}],\"last_known_name\":\"n\"}\t");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_TRUE(*extra == ChangeData(DeletedData{"n", std::nullopt, std::nullopt}));

    // A missing reasons field gives the same empty list as the [] in golden().
    auto no_reasons = parse_change_data(R"({"kind":"conflict_resolved","resolution":"kept_local","local_intent":"move"})");
    ASSERT_TRUE(no_reasons) << no_reasons.error();
    const auto& resolved = std::get<ConflictResolvedData>(*no_reasons);
    EXPECT_TRUE(resolved.reasons.empty());
    EXPECT_EQ(resolved.local_intent, LocalIntent::Move);

    auto downloaded = parse_change_data(R"({"kind":"download_completed","size":12})");
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_TRUE(*downloaded == ChangeData(DownloadCompletedData{std::nullopt, 12, std::nullopt}));
    auto created = parse_change_data(R"({"kind":"created","reason":"download","name":"n"})");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(std::get<CreatedData>(*created).reason, CreatedReason::Download);
}

// The limit counts characters, not bytes: thirteen four-byte emoji take 52 bytes and keep 48. The
// mixed case has 1 + 1 + 11 characters and loses one b.
TEST(ChangeRecords, TruncateKeepsTwelveWholeCharacters) {
    const auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"abcdefghijkl", "abcdefghijkl"},
        {"abcdefghijklm", "abcdefghijkl"},
        {repeat("\xC3\xA9", 13), repeat("\xC3\xA9", 12)},  // 24 of 26 bytes
        {repeat("\xF0\x9F\x98\x80", 13), repeat("\xF0\x9F\x98\x80", 12)},
        {"a\xF0\x9F\x98\x80" + repeat("b", 11), "a\xF0\x9F\x98\x80" + repeat("b", 10)},
    };
    for (const auto& [in, out] : cases) {
        const auto cut = truncate_to_12_chars(in);
        EXPECT_EQ(cut, out) << in;
        // The same start address proves that nothing was copied, so a caller must keep the
        // original text alive while using the result.
        EXPECT_EQ(cut.data(), in.data()) << "a view into the given text";
    }
}

// Reads file_history back as plain values. Columns that may be NULL are optionals, so NULL and an
// empty string stay apart.
struct RecordingTest : db::testing::DbTest {
    struct Row {
        std::string node_kind, local_id;
        std::optional<std::string> server_id, workspace_id, share_id;
        int change_type = 0, origin = 0;
        std::string change_data;
        std::optional<std::string> current_path;
        std::string created;
    };
    std::vector<Row> rows() {
        std::vector<Row> out;
        // Ordering by id gives the order of insertion, which lets the tests match rows to changes
        // by index.
        SQLite::Statement q(conn().db(),
                            "SELECT node_kind, local_id, server_id, workspace_id, share_id, change_type, origin, change_data, "
                            "current_path, created FROM file_history ORDER BY id");
        const auto opt = [&](int i) -> std::optional<std::string> {
            if (q.getColumn(i).isNull()) return std::nullopt;
            return q.getColumn(i).getString();
        };
        while (q.executeStep())
            out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), opt(2), opt(3), opt(4), q.getColumn(5).getInt(),
                           q.getColumn(6).getInt(), q.getColumn(7).getString(), opt(8), q.getColumn(9).getString()});
        return out;
    }
};

TEST_F(RecordingTest, RowsCarryTheKindTheOriginAndOnlyThePresentColumns) {
    testing::StatementLog statements(conn().handle());
    const HistoryTarget bare{"f1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
    const HistoryTarget full{"d1", "s1", "w1", "sh1", "/home/u/Quilta/a", true};
    int i = 0;
    for (const auto& [change, text] : golden()) {
        // The value before the increment is tested, so the first change gets the bare local file,
        // the second the full remote folder, and so on in turn. The checks below use the same odd
        // and even rule.
        const bool odd = i++ % 2;
        record_file_history(conn(), odd ? full : bare, odd ? Origin::Remote : Origin::Local, change, kNow);
    }
    const auto got = rows();
    ASSERT_EQ(got.size(), golden().size());
    // Type numbers in the order of golden(); 8 stands twice for its two conflict_resolved pairs. A
    // pair added there needs a number here.
    const int types[] = {1, 2, 3, 4, 5, 6, 7, 8, 8};
    for (std::size_t k = 0; k < got.size(); ++k) {
        const bool odd = k % 2;
        EXPECT_EQ(got[k].change_type, types[k]) << k;
        EXPECT_EQ(got[k].origin, odd ? 2 : 1) << k;
        EXPECT_EQ(got[k].node_kind, odd ? "folder" : "file") << k;
        EXPECT_EQ(got[k].local_id, odd ? "d1" : "f1");
        EXPECT_EQ(got[k].server_id, odd ? std::optional<std::string>("s1") : std::nullopt);
        EXPECT_EQ(got[k].workspace_id, odd ? std::optional<std::string>("w1") : std::nullopt);
        EXPECT_EQ(got[k].share_id, odd ? std::optional<std::string>("sh1") : std::nullopt);
        EXPECT_EQ(got[k].current_path, odd ? std::optional<std::string>("/home/u/Quilta/a") : std::nullopt);
        EXPECT_EQ(got[k].change_data, golden()[k].second);
        EXPECT_EQ(got[k].created, "2027-01-15T08:00:00.000005Z");
    }
    // Columns without a value are left out of the statement, not bound as NULL: the bare target
    // gives six columns, the full one ten.
    auto inserts = statements.matching("INSERT INTO file_history");
    ASSERT_EQ(inserts.size(), got.size());
    EXPECT_EQ(inserts[0],
              "INSERT INTO file_history (node_kind, local_id, change_type, origin, change_data, created) VALUES (?, ?, ?, ?, ?, ?)");
    EXPECT_EQ(inserts[1],
              "INSERT INTO file_history (node_kind, local_id, server_id, workspace_id, share_id, change_type, origin, "
              "change_data, current_path, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");

    // The real clock's text keeps the sortable form too.
    record_file_history(conn(), bare, Origin::Local, DeletedData{});
    // No time was passed to this call, so only the shape can be checked: fixed-width fields, six
    // fraction digits and a final Z.
    EXPECT_TRUE(std::regex_match(rows().back().created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
        << rows().back().created;
}

TEST_F(RecordingTest, PathsThatAreNotUtf8AreRecordedWithReplacements) {
    // E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that the dot breaks off. It
    // becomes U+FFFD, the bytes EF BF BD, in the path column and in the JSON alike.
    const std::string bad = "/home/u/Quilta/caf\xE9.txt";  // Latin-1 name on disk
    record_file_history(conn(), {"f1", std::nullopt, std::nullopt, std::nullopt, bad, false}, Origin::Local,
                        MovedData{"p1", "p2", "/old", bad}, kNow);
    const auto got = rows();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].current_path, "/home/u/Quilta/caf\xEF\xBF\xBD.txt");
    EXPECT_EQ(got[0].change_data,
              R"({"kind":"moved","old_parent_id":"p1","new_parent_id":"p2","old_path":"/old","new_path":"/home/u/Quilta/caf)"
              "\xEF\xBF\xBD"
              R"(.txt"})");
    // The stored text must still parse, though the byte that was replaced cannot be recovered from
    // it.
    EXPECT_TRUE(parse_change_data(got[0].change_data));
}

// Recording happens inside the caller's transaction, so a refused row may cost a warning but not
// the caller's own work.
TEST_F(RecordingTest, AFailedInsertIsLoggedOnceAndLeavesTheCallersTransaction) {
    // ABORT undoes the failing statement and leaves the transaction open, where ROLLBACK would end
    // it and take the settings row along.
    exec("CREATE TRIGGER refuse_renames BEFORE INSERT ON file_history WHEN NEW.change_type = 3 "
         "BEGIN SELECT RAISE(ABORT, 'renames refused'); END;");
    log::Capture capture(log::Level::Trace);
    exec("BEGIN IMMEDIATE");
    exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    const HistoryTarget target{"f1", "s1", std::nullopt, std::nullopt, std::nullopt, false};
    record_file_history(conn(), target, Origin::Local, CreatedData{CreatedReason::Upload, "a", {}, {}, {}, {}}, kNow);
    // This change has type 3 and trips the trigger; the one before has type 1 and goes in. Hence
    // one row and one warning below.
    record_file_history(conn(), target, Origin::Local, RenamedData{"a", "b"}, kNow);
    EXPECT_TRUE(conn().in_transaction());
    exec("COMMIT");

    std::vector<nlohmann::json> warnings;
    for (const auto& line : capture.lines()) {
        auto j = nlohmann::json::parse(line);
        // Capturing at Trace level may pick up other lines, so the warning is found by its
        // message; value() gives an empty text where a line has none.
        if (j["fields"].value("message", "") == "Failed to record file history") warnings.push_back(j);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "WARN");
    EXPECT_EQ(warnings[0]["target"], "quilta_desktop_lib::history");
    EXPECT_EQ(warnings[0]["fields"]["error"], "renames refused");
    EXPECT_EQ(warnings[0]["fields"]["local_id"], "f1");
    EXPECT_EQ(warnings[0]["fields"]["change_type"], "Renamed");

    const auto got = rows();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].change_type, 1);
    // The caller's own write, made before the refused insert, must survive the commit.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE key = 'k'"), 1);
}

}  // namespace
}  // namespace quilta::history
