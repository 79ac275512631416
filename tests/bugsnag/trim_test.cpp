/*
 * Checks what a report may carry and how it is made to fit. The LogTail tests write log files into
 * a temporary folder and compare what collect_recent_log_lines returns: which files and lines
 * count, how far back it reads, and how the home folder is written. The Trim tests build a payload
 * of a chosen size, pass it to trim_report_payload, which changes it in place, and then look at
 * what was cut. Messages are the last resort, after lists and back traces.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bugsnag/outbox.hpp"
#include "bugsnag/trim.hpp"
#include "tests/bugsnag/fixtures.hpp"

namespace quilta::bugsnag {
namespace {

using testing::small_payload;
using testing::TempDir;
using testing::write_text;

// Each line is the prefix, a dash, four digits, the pad dots and the end, so its length is known:
// "l" with 1493 dots and a newline makes 1500 bytes.
std::string numbered_lines(const std::string& prefix, int count, std::size_t pad = 0, const std::string& end = "\n") {
    std::string out;
    for (int i = 1; i <= count; ++i) out += fmt::format("{}-{:04}{}{}", prefix, i, std::string(pad, '.'), end);
    return out;
}

std::string line_name(const std::string& line) { return line.substr(0, line.find('.')); }

TEST(LogTail, TakesTheNewestThousandLinesAcrossDays) {
    TempDir dir;
    write_text(dir.path / "quilta.2026-03-01.log", numbered_lines("d1", 600));
    // Noise lines of the newer day take none of the thousand places.
    std::string day2;
    // The newer day gives 700 lines and 70 noise lines. With the noise left out, 300 places remain
    // for the older day, and its last lines fill them, d1-0301 to d1-0600. The carriage return is
    // dropped with the line end.
    for (int i = 1; i <= 700; ++i) {
        day2 += fmt::format("d2-{:04}\r\n", i);
        if (i % 10 == 0) day2 += "{\"message\":\"Events search raw response (no events)\"}\n";
    }
    write_text(dir.path / "quilta.2026-03-02.log", day2);
    // Neither this file nor the next is read: the first lacks the quilta prefix, the second the
    // .log ending.
    write_text(dir.path / "other.log", numbered_lines("x", 5));
    write_text(dir.path / "quilta.2026-03-03.txt", numbered_lines("y", 5));
    const auto lines = collect_recent_log_lines(dir.path);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "d1-0301");
    EXPECT_EQ(lines[299], "d1-0600");
    EXPECT_EQ(lines[300], "d2-0001");
    EXPECT_EQ(lines.back(), "d2-0700");
    for (const auto& line : lines) EXPECT_EQ(line.find("Events search"), std::string::npos);
}

TEST(LogTail, LongLinesDoubleTheWindow) {
    TempDir dir;
    // 2000 lines of 1500 bytes: the window grows from 517120 to 1034240 to 2068480 bytes.
    write_text(dir.path / "quilta.2026-03-01.log", numbered_lines("l", 2000, 1500 - 7));
    std::size_t bytes = 0;
    const auto lines = collect_recent_log_lines(dir.path, &bytes);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(line_name(lines.front()), "l-1001");
    EXPECT_EQ(line_name(lines.back()), "l-2000");
    // Each attempt reads its whole window again, so the sizes add up. The first two hold only 344
    // and 689 whole lines of 1500 bytes; the third holds 1378 and yields the thousand.
    EXPECT_EQ(bytes, 517120u + 1034240u + 2068480u);
}

TEST(LogTail, AWindowStartingInsideACharacterStillGivesTheLines) {
    TempDir dir;
    // Lines of 100 bytes, "x" and 49 two-byte characters: the window start falls on a
    // continuation byte.
    std::string text;
    std::string body;
    for (int i = 0; i < 49; ++i) body += "\xC3\xA9";
    for (int i = 0; i < 6000; ++i) text += "x" + body + "\n";
    // The file has 600000 bytes, so the window starts at 82880, 80 bytes into a line. Characters
    // start at odd offsets after the x, so byte 80 is the second half of one. That cut line must
    // not count as a line that is not text, because such a line ends the reading.
    ASSERT_EQ((text.size() - 517120) % 100, 80u);
    write_text(dir.path / "quilta.2026-03-01.log", text);
    const auto lines = collect_recent_log_lines(dir.path);
    EXPECT_EQ(lines.size(), 1000u);
}

TEST(LogTail, ReadingStopsAtALineThatIsNotText) {
    TempDir dir;
    write_text(dir.path / "quilta.2026-03-01.log", std::string("a\nb\n\xFF\nc\n"));
    // 0xFF occurs in no UTF-8 text. The lines before it are kept, while c is lost although it is
    // valid.
    EXPECT_EQ(collect_recent_log_lines(dir.path), (std::vector<std::string>{"a", "b"}));
    // A last line without its newline still counts, and a folder that does not exist gives an
    // empty list.
    write_text(dir.path / "quilta.2026-03-01.log", "last line being written");
    EXPECT_EQ(collect_recent_log_lines(dir.path), (std::vector<std::string>{"last line being written"}));
    EXPECT_TRUE(collect_recent_log_lines(dir.path / "missing").empty());
}

// A report leaves the machine: the home folder in its log lines, which names the local account,
// is written "~"; a name that only begins like it is left alone.
TEST(LogTail, TheHomeFolderIsWrittenAsATilde) {
    struct Case {
        std::string line, home, expected;
    };
    // A match needs a path boundary on both sides: /home/adam and /home/ada.old only begin like
    // the home folder, and /srv/home/ada only contains it. A slash at the end of home is ignored.
    // A home of / or a relative one replaces nothing.
    const std::vector<Case> cases = {
        {R"({"path":"/home/ada/Quilta/Acme/plan.txt"})", "/home/ada", R"({"path":"~/Quilta/Acme/plan.txt"})"},
        {R"({"cwd":"/home/ada","from":"/home/ada/x"})", "/home/ada/", R"({"cwd":"~","from":"~/x"})"},
        {"moved /home/ada/a to /home/ada/b", "/home/ada", "moved ~/a to ~/b"},
        {R"({"path":"/home/adam/x","other":"/srv/home/ada/y","z":"/home/ada.old/z"})", "/home/ada",
         R"({"path":"/home/adam/x","other":"/srv/home/ada/y","z":"/home/ada.old/z"})"},
        {R"({"path":"/x/y"})", "/", R"({"path":"/x/y"})"},
        {R"({"path":"home/ada/x"})", "home/ada", R"({"path":"home/ada/x"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(home_as_tilde(c.line, c.home), c.expected) << c.line;

    TempDir dir;
    const std::string home = (dir.path / "home" / "ada").string();
    const char* old_home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the text getenv returned. Afterwards old_home
    // only tells whether the variable was set, so that an unset one is unset again.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    write_text(dir.path / "quilta.2026-03-01.log",
               "{\"message\":\"Created\",\"path\":\"" + home + "/Quilta/Acme/Engineering/usera-note.txt\"}\n");
    const auto lines = collect_recent_log_lines(dir.path);
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"message":"Created","path":"~/Quilta/Acme/Engineering/usera-note.txt"})"}));
}

// A payload with the given lists, sized by the row padding.
Payload listed_payload(int transfers, std::size_t transfer_pad, int log_lines, std::size_t line_pad) {
    auto p = small_payload();
    auto& md = p.events[0].meta_data;
    md = Json::object();
    md["transferHistory"] = Json::array();
    // Row i is stamped transfers - i seconds after midnight: with 1000 rows the first gets 1000 s,
    // 00:16:40, and the last 00:00:01.
    for (int i = 0; i < transfers; ++i)  // newest first
        md["transferHistory"].push_back(
            Json{{"createdAt", fmt::format("2026-03-01T00:{:02}:{:02}.000000Z", (transfers - i) / 60, (transfers - i) % 60)},
                 {"fileName", std::string(transfer_pad, 'f')}});
    Json lines = Json::array();
    // Oldest first, the reverse of the transfers, so here the old end is the front.
    for (int i = 1; i <= log_lines; ++i) lines.push_back(fmt::format("line-{:04}{}", i, std::string(line_pad, '.')));
    md["logs"] = Json{{"recentLines", lines}};
    md["finderExtensionLogs"] = Json{{"recentLines", Json::array()}};
    return p;
}

TEST(Trim, ExactlyTheLimitIsLeftAsItIsOneByteMoreIsTrimmedToTheBudget) {
    for (std::size_t size : {kReportSizeLimit, kReportSizeLimit + 1}) {
        SCOPED_TRACE(size);
        auto p = listed_payload(0, 0, 1000, 20);
        const std::size_t base = serialize(p).size();
        // No escaping is needed for m, so each one adds exactly one byte to the JSON.
        p.events[0].exceptions[0].message.assign(size - base + 1, 'm');  // "m" was already counted
        ASSERT_EQ(serialize(p).size(), size);
        const auto before = serialize(p);
        trim_report_payload(p);
        if (size == kReportSizeLimit) {
            EXPECT_EQ(serialize(p), before);
            continue;
        }
        const auto& md = p.events[0].meta_data;
        ASSERT_TRUE(md.contains("trimSummary"));
        EXPECT_LE(md["trimSummary"]["payloadBytes"].get<std::size_t>(), kTrimBudget);
        EXPECT_LT(md["logs"]["recentLines"].size(), 1000u);
        EXPECT_EQ(p.events[0].exceptions[0].message.size(), size - base + 1) << "the message is not cut";
    }
}

TEST(Trim, TransferHistoryIsCutFromItsOldEndBeforeAnyOtherList) {
    auto p = listed_payload(1000, 1500, 1000, 80);
    ASSERT_GT(serialize(p).size(), kReportSizeLimit);
    trim_report_payload(p);
    const auto& md = p.events[0].meta_data;
    const auto& transfers = md["transferHistory"];
    EXPECT_GE(transfers.size(), 200u);
    EXPECT_LT(transfers.size(), 1000u);
    EXPECT_EQ(transfers[0]["createdAt"], "2026-03-01T00:16:40.000000Z") << "the newest row stays";
    EXPECT_EQ(md["logs"]["recentLines"].size(), 1000u) << "no other list is touched";

    const auto& summary = md["trimSummary"];
    EXPECT_EQ(summary["limitBytes"], kReportSizeLimit);
    EXPECT_EQ(summary["note"], kTrimNote);
    // Measured after the lists were cut and before the summary was added; erasing the summary
    // below gives the same size.
    const std::size_t after_lists = summary["payloadBytes"].get<std::size_t>();
    EXPECT_LE(after_lists, kTrimBudget);
    auto without_summary = p;
    without_summary.events[0].meta_data.erase("trimSummary");
    EXPECT_EQ(serialize(without_summary).size(), after_lists);
    const auto& section = summary["sections"]["transferHistory"];
    EXPECT_EQ(section["kept"], transfers.size());
    EXPECT_EQ(section["dropped"], 1000 - transfers.size());
    EXPECT_EQ(section["covers"], transfers.back()["createdAt"].get<std::string>() + ".." +
                                     transfers.front()["createdAt"].get<std::string>());
    EXPECT_EQ(summary["sections"].size(), 1u);
}

TEST(Trim, TheSecondPassCutsBelowTheMinimumsAndLogsLoseTheirHead) {
    // 200 rows of 6000 bytes are already 1.2 MB, so stopping at the minimum of 200 rows is not
    // enough. The log keeps the last 300 of its 1000 lines, line-0701 onwards.
    auto p = listed_payload(1000, 6000, 1000, 200);
    trim_report_payload(p);
    const auto& md = p.events[0].meta_data;
    EXPECT_LT(md["transferHistory"].size(), 200u);
    const auto& lines = md["logs"]["recentLines"];
    EXPECT_EQ(lines.size(), 300u);
    EXPECT_EQ(line_name(lines[0].get<std::string>()), "line-0701");
    const auto& logs = md["trimSummary"]["sections"]["logs.recentLines"];
    EXPECT_EQ(logs, (Json{{"dropped", 700}, {"kept", 300}}));
    EXPECT_LE(md["trimSummary"]["payloadBytes"].get<std::size_t>(), kTrimBudget);
}

TEST(Trim, BackTracesBeforeMessages) {
    EXPECT_EQ(truncate_long_text(std::string(2000, 'a')), std::string(2000, 'a'));
    // Byte 2000 falls inside "é": the cut moves back to its start.
    const std::string text = std::string(1999, 'a') + "\xC3\xA9" + std::string(2999, 'b');
    ASSERT_EQ(text.size(), 5000u);
    EXPECT_EQ(truncate_long_text(text), std::string(1999, 'a') + std::string(kTruncatedMark));

    struct Case {
        const char* name;
        std::size_t backtrace, message;
        bool message_cut;
    };
    // A message of 3000 bytes stays whole once cutting the back trace has made room. In the second
    // row the back trace is cut too, although its 5000 bytes cannot make up for the million in the
    // message.
    const Case cases[] = {
        {"back trace suffices", 1'000'000, 3000, false},
        {"back trace does not suffice", 5000, 1'000'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = small_payload(std::string(c.message, 'm'));
        p.events[0].meta_data = Json{{"panic", {{"backtrace", std::string(c.backtrace, 'b')}, {"location", "f:1"}}}};
        trim_report_payload(p);
        const auto& bt = p.events[0].meta_data["panic"]["backtrace"].get_ref<const std::string&>();
        EXPECT_EQ(bt, std::string(2000, 'b') + std::string(kTruncatedMark));
        EXPECT_EQ(p.events[0].exceptions[0].message.size(), c.message_cut ? 2000 + kTruncatedMark.size() : c.message);
        // The summary counts dropped list entries, and no list was cut here.
        EXPECT_FALSE(p.events[0].meta_data.contains("trimSummary"));
    }
}

TEST(Trim, AnEventWhoseMetaDataIsNoObjectGetsNoSummary) {
    auto p = small_payload(std::string(1'000'000, 'm'));
    p.events[0].meta_data = Json::array({1, 2});
    trim_report_payload(p);
    EXPECT_TRUE(p.events[0].meta_data.is_array());
    // A summary needs an object to be added to, but the message is still cut so that the payload
    // fits.
    EXPECT_LE(serialize(p).size(), kReportSizeLimit);
}

}  // namespace
}  // namespace quilta::bugsnag
