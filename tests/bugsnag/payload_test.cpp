/*
 * Pins the exact JSON text of payloads and stored reports, the rules for reading such text back,
 * and the helpers for timestamps, ids and the OS version. The record cases start from the sample
 * built by full_payload: they serialise it, change a copy, or wrap its text in a stored report to
 * be parsed. The OS version cases pass in temporary files and lambdas instead of the system's own
 * sources, so their results do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bugsnag/os_version.hpp"
#include "bugsnag/payload.hpp"
#include "tests/bugsnag/fixtures.hpp"

namespace quilta::bugsnag {
namespace {

using namespace std::chrono_literals;

// The golden text spells out each value set here, so a change on either side needs the same change
// on the other.
Payload full_payload() {
    Payload p;
    p.api_key = "0123456789abcdef0123456789abcdef";
    p.notifier = {"Quilta Desktop", "0.6.1", "https://quilta.com"};
    Event e;
    e.exceptions = {Exception{"UserReport", "Zürich ✓", {StackFrame{"user_report", "submit_error_report", 0}}}};
    e.severity = "error";
    e.severity_reason = {"userSpecifiedSeverity"};
    e.user = User{"u1", "a@b.c"};
    e.app = {"0.6.1", "production"};
    e.device = {"linux", "Debian 12", std::nullopt, "2026-01-02T03:04:05+00:00"};
    // Filled b, a, c at two depths: written a, b, c.
    e.meta_data = Json::object();
    e.meta_data["b"] = Json::object();
    e.meta_data["b"]["z"] = 1;
    // Sorting reaches objects inside arrays too: q, p is written as p, q.
    e.meta_data["b"]["y"] = Json::array({Json{{"q", 1}, {"p", 2}}});
    e.meta_data["a"] = "x";
    // A null inside the metadata is kept as "c":null, whereas an absent optional member of a
    // record loses its key.
    e.meta_data["c"] = nullptr;
    e.unhandled = false;
    e.context = "Troubleshooting page";
    e.grouping_hash = "g";
    p.events.push_back(std::move(e));
    return p;
}

TEST(ReportRecords, GoldenTexts) {
    const std::string event_head =
        R"({"exceptions":[{"errorClass":"UserReport","message":"Zürich ✓","stacktrace":[{"file":"user_report","method":"submit_error_report","lineNumber":0}]}],"severity":"error","severityReason":{"type":"userSpecifiedSeverity"},)";
    // payloadVersion and the empty breadcrumbs list appear although full_payload sets neither.
    const std::string full =
        R"({"apiKey":"0123456789abcdef0123456789abcdef","payloadVersion":"5","notifier":{"name":"Quilta Desktop","version":"0.6.1","url":"https://quilta.com"},"events":[)" +
        event_head +
        R"("user":{"id":"u1","email":"a@b.c"},"app":{"version":"0.6.1","releaseStage":"production"},"device":{"osName":"linux","osVersion":"Debian 12","time":"2026-01-02T03:04:05+00:00"},"metaData":{"a":"x","b":{"y":[{"p":2,"q":1}],"z":1},"c":null},"breadcrumbs":[],"unhandled":false,"context":"Troubleshooting page","groupingHash":"g"}]})";
    EXPECT_EQ(serialize(full_payload()), full);

    // Absent optional members leave their keys out.
    Payload bare = full_payload();
    bare.events[0].user.reset();
    bare.events[0].context.reset();
    bare.events[0].grouping_hash.reset();
    bare.events[0].device.time.reset();
    const auto text = serialize(bare);
    for (const char* key : {"\"user\"", "\"context\"", "\"groupingHash\"", "\"hostname\"", "\"time\""})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    // Only the missing id is left out; the user object stays with its email.
    User no_id{std::nullopt, "a@b.c"};
    bare.events[0].user = no_id;
    EXPECT_NE(serialize(bare).find(R"("user":{"email":"a@b.c"})"), std::string::npos);

    // Unlike the payload's optional members, an absent last attempt is written out, as
    // "lastAttemptAt":null.
    PendingReport report{"id-1", "crash", "2026-01-02T03:04:05+00:00", 0, std::nullopt, bare};
    const auto stored = serialize(report);
    EXPECT_TRUE(stored.starts_with(
        R"({"id":"id-1","kind":"crash","createdAt":"2026-01-02T03:04:05+00:00","attempts":0,"lastAttemptAt":null,"payload":{"apiKey")"))
        << stored;
}

TEST(ReportRecords, InvalidUtf8IsReplacedSoSerialisingNeverFails) {
    Payload p = full_payload();
    // The explicit length covers 4 + 1 + 6 + 2 bytes. The last two begin a three-byte character
    // that never ends, and together they become a single U+FFFD (EF BF BD).
    p.events[0].exceptions[0].message = std::string("bad \xFF name \xE2\x82", 13);
    // Keys are repaired as well as values; this one is a lone lead byte.
    p.events[0].meta_data["\xC3"] = "k";
    const auto text = serialize(p);
    EXPECT_NE(text.find("\"bad \xEF\xBF\xBD name \xEF\xBF\xBD\""), std::string::npos);
    EXPECT_NE(text.find("\"\xEF\xBF\xBD\":\"k\""), std::string::npos);
    EXPECT_TRUE(parse_payload(text)) << "the repaired text reads back";
}

TEST(ReportRecords, ReadingRules) {
    const std::string payload = serialize(full_payload());
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // Unknown keys and trailing white space are accepted, and lastAttemptAt may be missing. A
    // missing payload or attempts, attempts as text, trailing text and a duplicate key at the top
    // or deep inside are refused. The deep duplicate is made by replacing the 7 characters of
    // "a":"x" in the sample's metadata, so that pair must stay in full_payload.
    const Case cases[] = {
        {"as written", R"({"id":"i","kind":"crash","createdAt":"t","attempts":2,"lastAttemptAt":"u","payload":)" + payload + "}", true},
        {"extra key and white space after", R"({"id":"i","extra":[1],"kind":"crash","createdAt":"t","attempts":2,"lastAttemptAt":null,"payload":)" + payload + "}\n\t ", true},
        {"lastAttemptAt missing", R"({"id":"i","kind":"crash","createdAt":"t","attempts":0,"payload":)" + payload + "}", true},
        {"payload missing", R"({"id":"i","kind":"crash","createdAt":"t","attempts":0,"lastAttemptAt":null})", false},
        {"attempts missing", R"({"id":"i","kind":"crash","createdAt":"t","lastAttemptAt":null,"payload":)" + payload + "}", false},
        {"duplicate key", R"({"id":"i","id":"j","kind":"crash","createdAt":"t","attempts":0,"payload":)" + payload + "}", false},
        {"duplicate key deep in metaData", R"({"id":"i","kind":"crash","createdAt":"t","attempts":0,"payload":)" +
             std::string(payload).replace(payload.find(R"("a":"x")"), 7, R"("a":"x","a":"y")") + "}", false},
        {"trailing text", R"({"id":"i","kind":"crash","createdAt":"t","attempts":0,"payload":)" + payload + "} x", false},
        {"attempts as text", R"({"id":"i","kind":"crash","createdAt":"t","attempts":"1","payload":)" + payload + "}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pending_report(c.text).has_value(), c.reads) << c.name;

    // Index 2 is the row without lastAttemptAt, so new rows belong after it.
    auto missing = parse_pending_report(cases[2].text);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->last_attempt_at);
    EXPECT_EQ(missing->payload.events[0].meta_data["b"]["y"][0]["p"], 2);
    EXPECT_FALSE(parse_payload("{}"));
}

TEST(ReportRecords, TimestampForms) {
    using namespace std::chrono;
    const auto base = sys_seconds(seconds(1'767'323'045));  // 2026-01-02T03:04:05
    struct Case {
        nanoseconds fraction;
        const char* report;  // "+00:00"
    };
    // The fraction is absent or has 3, 6 or 9 digits, the shortest of these that loses nothing:
    // 120ms gives .120, not .12, and 1us gives .000001.
    const Case cases[] = {
        {0ns, "2026-01-02T03:04:05+00:00"},
        {120ms, "2026-01-02T03:04:05.120+00:00"},
        {123456us, "2026-01-02T03:04:05.123456+00:00"},
        {123456789ns, "2026-01-02T03:04:05.123456789+00:00"},
        {1us, "2026-01-02T03:04:05.000001+00:00"},
    };
    for (const auto& c : cases) {
        // The cast drops whatever is finer than the clock's tick, so the 123456789ns row needs a
        // system clock that counts nanoseconds.
        const auto t = time_point_cast<system_clock::duration>(base + c.fraction);
        EXPECT_EQ(report_time(t), c.report);
    }
}

TEST(ReportRecords, UuidsAreVersion4AndDistinct) {
    const auto a = new_uuid_v4(), b = new_uuid_v4();
    EXPECT_NE(a, b);
    // Stops on a wrong length, since the fixed positions below would read past a shorter string.
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    // This digit holds the variant, whose two top bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
    for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

TEST(OsVersion, ProbeJoinsPrettyNameAndKernelRelease) {
    testing::TempDir dir;
    const auto etc = dir.path / "etc-os-release", lib = dir.path / "lib-os-release";
    // Only the second path exists at first, so the probe has to move on from the missing one. The
    // temporary stream closes at the end of the statement, so the text is on disk before the probe
    // reads it.
    std::ofstream(lib) << "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    auto release = [] { return std::optional<std::string>("6.1.0-18-amd64\n"); };
    auto none = [] { return std::optional<std::string>(); };
    EXPECT_EQ(probe_os_version({{etc, lib}, release}), "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64");
    // Now the first path exists and wins over the second. Single quotes and the carriage return
    // are stripped, while the double quotes inside stay.
    std::ofstream(etc) << "PRETTY_NAME='Own \"one\"'\r\n";
    EXPECT_EQ(probe_os_version({{etc, lib}, none}), "Own \"one\"");
    // Without a readable name the kernel release stands alone, its newline trimmed; with neither,
    // the result is "unknown".
    EXPECT_EQ(probe_os_version({{dir.path / "absent"}, release}), "6.1.0-18-amd64");
    EXPECT_EQ(probe_os_version({{dir.path / "absent"}, none}), "unknown");
    EXPECT_EQ(os_release_pretty_name("PRETTY_NAME=\"a \\\"b\\\" \\\\c\""), "a \"b\" \\c");
    // A name that is not valid UTF-8 counts as no name at all.
    EXPECT_FALSE(os_release_pretty_name("PRETTY_NAME=\"\xFF\""));
}

TEST(OsVersion, TwoConcurrentCallersProbeOnce) {
    std::atomic<int> probes{0};
    std::atomic<bool> second_started{false};
    OsVersionCache cache([&] {
        // Counted before the wait, because the main thread starts the second caller only once it
        // sees this count.
        ++probes;
        // Still running when the second caller asks.
        while (!second_started.load()) std::this_thread::yield();
        return std::string("probed");
    });
    std::string a, b;
    std::thread first([&] { a = cache.get(); });
    while (probes.load() == 0) std::this_thread::yield();
    std::thread second([&] {
        // Set before get(), because the probe cannot return until it sees the flag. Set
        // afterwards, a cache that makes the second caller wait would deadlock.
        second_started = true;
        b = cache.get();
    });
    first.join();
    second.join();
    // The plain strings a and b are read only after both joins, so no thread can still be writing
    // them.
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(a, "probed");
    EXPECT_EQ(b, "probed");
}

}  // namespace
}  // namespace quilta::bugsnag
