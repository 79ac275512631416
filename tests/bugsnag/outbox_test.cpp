#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bugsnag/outbox.hpp"
#include "bugsnag/panic.hpp"
#include "json/time.hpp"
#include "tests/bugsnag/fixtures.hpp"

namespace quilta::bugsnag {
namespace {

using namespace std::chrono_literals;
using testing::Endpoint;
using testing::names_in;
using testing::read_text;
using testing::small_payload;
using testing::TempDir;
using testing::write_text;

PendingReport stored(const std::filesystem::path& file) {
    auto r = parse_pending_report(read_text(file));
    EXPECT_TRUE(r) << file << ": " << (r ? "" : r.error().message);
    return r ? *r : PendingReport{};
}

std::string report_file(const std::string& id) { return id + ".json"; }

bool logged(const log::Capture& capture, std::string_view needle) {
    for (const auto& line : capture.lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

TEST(Outbox, AnswersDecideRetryDeadLetterOrDelete) {
    struct Case {
        int status;
        const char* outcome;  // "retry", "dead", "sent"
    };
    const Case cases[] = {{408, "retry"}, {429, "retry"}, {500, "retry"}, {503, "retry"}, {400, "dead"}, {401, "dead"},
                          {403, "dead"},  {404, "dead"},  {413, "dead"},  {422, "dead"},  {202, "sent"}};
    Endpoint endpoint;
    for (const auto& c : cases) {
        TempDir dir;
        const auto outbox = dir.path / "pending_reports";
        auto id = enqueue_report(outbox, small_payload(), "userReport", endpoint.clock->wall_now());
        ASSERT_TRUE(id);
        endpoint.service.script("", fake::Script::status(c.status, "why"));
        const auto summary = endpoint.flush(outbox);
        const std::string outcome = c.outcome;
        SCOPED_TRACE(c.status);
        if (outcome == "retry") {
            EXPECT_EQ(summary.retrying, 1u);
            EXPECT_TRUE(summary.outcomes.empty());
            const auto r = stored(outbox / report_file(*id));
            EXPECT_EQ(r.attempts, 1u);
            EXPECT_EQ(r.last_attempt_at, report_time(endpoint.clock->wall_now()));
        } else if (outcome == "dead") {
            EXPECT_EQ(summary.dead_lettered, 1u);
            EXPECT_EQ(summary.outcomes, (std::vector<ReportOutcome>{{*id, "failed"}}));
            EXPECT_EQ(names_in(outbox), std::vector<std::string>{"failed"});
            EXPECT_EQ(stored(outbox / "failed" / report_file(*id)).attempts, 0u);
        } else {
            EXPECT_EQ(summary.sent, 1u);
            EXPECT_EQ(summary.outcomes, (std::vector<ReportOutcome>{{*id, "sent"}}));
            EXPECT_TRUE(names_in(outbox).empty());
        }
    }
}

TEST(Outbox, ErrorTexts) {
    EXPECT_EQ(classify_answer(429, "slow down"),
              (SendResult{SendResult::Kind::Retryable, "Bugsnag API returned 429 Too Many Requests: slow down"}));
    EXPECT_EQ(classify_answer(599, ""), (SendResult{SendResult::Kind::Retryable, "Bugsnag API returned 599 <unknown status code>: "}));
    EXPECT_EQ(classify_answer(302, "x").kind, SendResult::Kind::Permanent);
    EXPECT_EQ(classify_answer(600, "x").kind, SendResult::Kind::Permanent);
    EXPECT_EQ(classify_answer(299, "x").kind, SendResult::Kind::Sent);

    // Through the endpoint, the body of the answer lands in the logged error.
    Endpoint endpoint;
    TempDir dir;
    ASSERT_TRUE(enqueue_report(dir.path, small_payload(), "userReport", endpoint.clock->wall_now()));
    endpoint.service.script("", fake::Script::status(429, "slow down"));
    log::Capture capture;
    endpoint.flush(dir.path);
    EXPECT_TRUE(logged(capture, R"("error":"Bugsnag API returned 429 Too Many Requests: slow down")"));
    EXPECT_TRUE(capture.contains("Report send failed; will retry"));
}

TEST(Outbox, RequestCarriesTheFourHeadersInOrder) {
    Endpoint endpoint;
    auto options = endpoint.options();
    const auto request = build_report_request(small_payload(), "{}", options);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, endpoint.service.base_url());
    ASSERT_EQ(request.headers.size(), 4u);
    const std::pair<std::string, std::string> expected[] = {{"Content-Type", "application/json"},
                                                            {"Bugsnag-Api-Key", testing::kApiKey},
                                                            {"Bugsnag-Payload-Version", "5"},
                                                            {"Bugsnag-Sent-At", report_time(endpoint.clock->wall_now())}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(request.headers[i].name, expected[i].first);
        EXPECT_EQ(request.headers[i].value, expected[i].second);
    }
    EXPECT_EQ(request.timeout, options.timeout);

    // And they arrive with the compact body.
    auto sent = rt::block_on(send_report(small_payload(), options));
    EXPECT_EQ(sent.kind, SendResult::Kind::Sent);
    auto got = endpoint.service.requests_to("");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("bugsnag-api-key"), testing::kApiKey);
    EXPECT_EQ(got[0].header("bugsnag-payload-version"), "5");
    EXPECT_EQ(got[0].header("content-type"), "application/json");
    EXPECT_EQ(got[0].body, serialize(small_payload()));
}

TEST(Outbox, AnAnswerHeldPastTheTimeOutIsARetryableFailure) {
    Endpoint endpoint;
    TempDir dir;
    auto id = enqueue_report(dir.path, small_payload(), "userReport", endpoint.clock->wall_now());
    ASSERT_TRUE(id);
    endpoint.service.script("", fake::Script::fault_of(fake::Fault::Hold));
    auto options = endpoint.options();
    options.timeout = 300ms;
    log::Capture capture;
    auto summary = rt::block_on(flush_report_outbox(dir.path, options));
    endpoint.service.release_held(true);
    EXPECT_EQ(summary.retrying, 1u);
    EXPECT_EQ(stored(dir.path / report_file(*id)).attempts, 1u);
    EXPECT_TRUE(logged(capture, R"("error":"Failed to send Bugsnag report: )"));
}

TEST(Outbox, BackoffWaitsThenSends) {
    EXPECT_EQ(backoff_secs(0), 30);
    EXPECT_EQ(backoff_secs(3), 240);
    EXPECT_EQ(backoff_secs(6), 1920);
    EXPECT_EQ(backoff_secs(7), 3600);
    EXPECT_EQ(backoff_secs(4'000'000'000u), 3600);

    struct Case {
        const char* name;
        std::uint32_t attempts;
        std::chrono::seconds last_attempt_before_now;  // negative: in the future
        std::chrono::seconds first_send_after;
    };
    const Case cases[] = {
        {"3 attempts, failed 200 s ago", 3, 200s, 40s},
        {"an hour ahead", 0, -3600s, 3630s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint endpoint;
        TempDir dir;
        PendingReport r{"r1", "crash", report_time(endpoint.clock->wall_now()), c.attempts,
                        report_time(endpoint.clock->wall_now() - c.last_attempt_before_now), small_payload()};
        ASSERT_TRUE(write_pending_report(dir.path, r));
        const auto before = read_text(dir.path / "r1.json");
        endpoint.clock->set_wall(endpoint.clock->wall_now() + c.first_send_after - 1s);
        auto waiting = endpoint.flush(dir.path);
        EXPECT_EQ(waiting.retrying, 1u);
        EXPECT_EQ(endpoint.posts(), 0u);
        EXPECT_EQ(read_text(dir.path / "r1.json"), before) << "a waiting report is not rewritten";
        endpoint.clock->set_wall(endpoint.clock->wall_now() + 1s);
        EXPECT_EQ(endpoint.flush(dir.path).sent, 1u);
    }
    // An unreadable last attempt counts as none.
    PendingReport odd{"r2", "crash", "t", 9, "not a time", small_payload()};
    EXPECT_TRUE(backoff_elapsed(odd, std::chrono::system_clock::now()));
}

TEST(Outbox, TheFiftiethFailureDeadLetters) {
    Endpoint endpoint;
    TempDir dir;
    for (std::uint32_t before : {48u, 49u}) {
        PendingReport r{"r", "crash", "t", before, std::nullopt, small_payload()};
        ASSERT_TRUE(write_pending_report(dir.path, r));
        endpoint.service.script("", fake::Script::status(503));
        auto summary = endpoint.flush(dir.path);
        if (before == 48) {
            EXPECT_EQ(summary.retrying, 1u);
            EXPECT_EQ(stored(dir.path / "r.json").attempts, 49u);
        } else {
            EXPECT_EQ(summary.dead_lettered, 1u);
            EXPECT_FALSE(std::filesystem::exists(dir.path / "r.json"));
            const auto dead = stored(dir.path / "failed" / "r.json");
            EXPECT_EQ(dead.attempts, 50u);
            EXPECT_TRUE(dead.last_attempt_at);
        }
    }
}

TEST(Outbox, SizeLimitIsExclusive) {
    // A message padded to bring the payload to an exact size.
    auto sized = [](std::size_t bytes) {
        auto p = small_payload("");
        const std::size_t base = serialize(p).size();
        p.events[0].exceptions[0].message.assign(bytes - base, 'x');
        EXPECT_EQ(serialize(p).size(), bytes);
        return p;
    };
    EXPECT_FALSE(payload_exceeds_limit(sized(kReportSizeLimit)));
    EXPECT_TRUE(payload_exceeds_limit(sized(kReportSizeLimit + 1)));

    Endpoint endpoint;
    TempDir dir;
    ASSERT_TRUE(write_pending_report(dir.path, {"fits", "crash", "t", 0, std::nullopt, sized(kReportSizeLimit)}));
    EXPECT_EQ(endpoint.flush(dir.path).sent, 1u);
    EXPECT_EQ(endpoint.posts(), 1u);
    ASSERT_TRUE(write_pending_report(dir.path, {"big", "crash", "t", 0, std::nullopt, sized(kReportSizeLimit + 1)}));
    log::Capture capture;
    auto summary = endpoint.flush(dir.path);
    EXPECT_EQ(summary.dead_lettered, 1u);
    EXPECT_EQ(endpoint.posts(), 1u) << "no request for a payload over the limit";
    EXPECT_TRUE(std::filesystem::exists(dir.path / "failed" / "big.json"));
    EXPECT_TRUE(capture.contains("Report exceeds Bugsnag size limit after trim; dead-lettering"));
}

TEST(Outbox, FilesAreRewrittenAndDeadLetteredUnderTheirOwnNames) {
    Endpoint endpoint;
    TempDir dir;
    const std::string bare = serialize(small_payload());
    const std::string foreign_name("old\xFF", 4);
    write_text(dir.path / "legacy-name.json", bare);
    write_text(dir.path / (foreign_name + ".json"), bare);
    // An id inside a file names neither its rewrite nor its dead letter.
    PendingReport climbing{"../../escaped", "crash", "t", 0, std::nullopt, small_payload()};
    write_text(dir.path / "climbing.json", serialize(climbing));
    endpoint.service.script("", fake::Script::status(500).repeat(3));
    auto summary = endpoint.flush(dir.path);
    EXPECT_EQ(summary.retrying, 3u);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"climbing.json", "legacy-name.json", foreign_name + ".json"}));
    EXPECT_FALSE(std::filesystem::exists(dir.path / (climbing.id + ".json")));
    const auto adopted = stored(dir.path / "legacy-name.json");
    EXPECT_EQ(adopted.id, "legacy-name");
    EXPECT_EQ(adopted.kind, "legacy");
    EXPECT_EQ(adopted.attempts, 1u);
    EXPECT_EQ(stored(dir.path / (foreign_name + ".json")).id, "legacy");
    EXPECT_EQ(stored(dir.path / "climbing.json").attempts, 1u);

    // A renamed copy is dead-lettered under its file name, not under the id it holds.
    endpoint.clock->set_wall(endpoint.clock->wall_now() + 1h);
    endpoint.service.script("", fake::Script::status(400).repeat(3));
    summary = endpoint.flush(dir.path);
    EXPECT_EQ(summary.dead_lettered, 3u);
    EXPECT_EQ(names_in(dir.path / "failed"),
              (std::vector<std::string>{"climbing.json", "legacy-name.json", foreign_name + ".json"}));
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"failed"});

    // A bare payload that is accepted is simply removed.
    write_text(dir.path / "bare.json", bare);
    EXPECT_EQ(endpoint.flush(dir.path).sent, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "bare.json"));
}

TEST(Outbox, WhatIsNoReportIsDeletedOrLeftAlone) {
    Endpoint endpoint;
    TempDir dir;
    write_text(dir.path / "empty-object.json", "{}");
    write_text(dir.path / "not-json.json", "crash!");
    const std::string invalid("{\"id\":\"\xFF\"}", 10);
    write_text(dir.path / "not-utf8.json", invalid);
    const std::string bare = serialize(small_payload());
    write_text(dir.path / "X.JSON", bare);
    write_text(dir.path / "r.json.tmp", bare);
    write_text(dir.path / "failed" / "old.json", bare);
    log::Capture capture;
    auto summary = endpoint.flush(dir.path);
    EXPECT_EQ(summary.sent + summary.retrying + summary.dead_lettered, 0u);
    EXPECT_EQ(endpoint.posts(), 0u);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"X.JSON", "failed", "not-utf8.json", "r.json.tmp"}));
    EXPECT_EQ(read_text(dir.path / "not-utf8.json"), invalid);
    EXPECT_EQ(read_text(dir.path / "failed" / "old.json"), bare);
    EXPECT_TRUE(logged(capture, "Corrupt pending report file, deleting"));
    EXPECT_TRUE(logged(capture, (dir.path / "not-json.json").string()));
}

TEST(Outbox, MissingFolderAndRefusedIds) {
    Endpoint endpoint;
    TempDir dir;
    const auto outbox = dir.path / "a" / "pending_reports";
    auto summary = endpoint.flush(outbox);
    EXPECT_EQ(summary.sent + summary.retrying + summary.dead_lettered, 0u);
    EXPECT_FALSE(std::filesystem::exists(outbox)) << "a flush creates no folder";
    auto id = enqueue_report(outbox, small_payload(), "crash");
    ASSERT_TRUE(id);
    EXPECT_EQ(names_in(outbox), std::vector<std::string>{*id + ".json"});
    for (const char* bad : {"", ".", "..", "a/b"})
        EXPECT_FALSE(write_pending_report(outbox, {bad, "crash", "t", 0, std::nullopt, small_payload()})) << bad;
}

TEST(Outbox, OnlyOneFlushRunsAtATime) {
    Endpoint endpoint;
    TempDir dir;
    ASSERT_TRUE(enqueue_report(dir.path, small_payload(), "crash"));
    endpoint.service.script("", fake::Script::fault_of(fake::Fault::Hold));
    auto first = std::async(std::launch::async, [&] { return endpoint.flush(dir.path); });
    while (endpoint.service.held() == 0) std::this_thread::yield();
    const auto second = endpoint.flush(dir.path);
    EXPECT_TRUE(second.outcomes.empty());
    EXPECT_EQ(second.sent + second.retrying + second.dead_lettered, 0u);
    endpoint.service.release_held();
    EXPECT_EQ(first.get().sent, 1u);
    EXPECT_EQ(endpoint.posts(), 1u);
}

TEST(Outbox, HoldsAtMostItsCapAfterAThousandPanicsAndSendsTheUsersReportFirst) {
    Endpoint endpoint;
    TempDir dir;
    auto config = testing::config_in(dir.path);
    auto users = enqueue_report(config.outbox_dir, small_payload("the user's own"), kUserReportKind);
    ASSERT_TRUE(users);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        rt::Panic panic;
        panic.message = "kaboom";
        panic.file = "src/job.cpp";
        panic.line = 1000 + i;  // each its own group
        write_panic_report(config, panic);
    }
    const auto left = names_in(config.outbox_dir);
    EXPECT_EQ(left.size(), kOutboxMaxReports);
    EXPECT_NE(std::find(left.begin(), left.end(), report_file(*users)), left.end()) << "the user's report stays";
    // The newest crash reports are those kept.
    std::set<std::uint32_t> lines;
    for (const auto& name : left) {
        const auto r = stored(config.outbox_dir / name);
        if (r.kind != kUserReportKind) lines.insert(r.payload.events.at(0).exceptions.at(0).stacktrace.at(0).line_number);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(*lines.begin(), 1000u + 1000u - 2 * kOutboxMaxReports);

    const auto summary = endpoint.flush(config.outbox_dir);
    EXPECT_EQ(summary.sent, kOutboxMaxReports);
    const auto posts = endpoint.service.requests_to("");
    ASSERT_FALSE(posts.empty());
    EXPECT_NE(posts.front().body.find("the user's own"), std::string::npos) << "the user's report goes first";
}

TEST(Outbox, DeadLettersArePrunedByAgeAndCount) {
    TempDir dir;
    const auto failed = dir.path / kDeadLetterFolder;
    std::filesystem::create_directories(failed);
    const auto now = std::filesystem::file_time_type::clock::now();
    for (int i = 0; i < 30; ++i) {
        write_text(failed / fmt::format("old-{:02}.json", i), "{}");
        // Ten of them past the age limit, the others one minute apart.
        const auto age = i < 10 ? kDeadLetterMaxAge + std::chrono::hours(1 + i) : std::chrono::minutes(100 - i);
        std::filesystem::last_write_time(failed / fmt::format("old-{:02}.json", i), now - age);
    }
    ASSERT_TRUE(enqueue_report(dir.path, small_payload(), "crash"));
    auto name = names_in(dir.path);
    name.erase(std::remove(name.begin(), name.end(), std::string(kDeadLetterFolder)), name.end());
    ASSERT_EQ(name.size(), 1u);
    dead_letter_report(dir.path, dir.path / name[0], stored(dir.path / name[0]));
    auto kept = names_in(failed);
    EXPECT_EQ(kept.size(), kDeadLetterMaxReports);
    EXPECT_NE(std::find(kept.begin(), kept.end(), name[0]), kept.end()) << "the newest dead letter stays";
    for (const auto& k : kept) EXPECT_FALSE(k.starts_with("old-0")) << k << " is past the age limit or among the oldest";
}

TEST(Outbox, AUsersReportIsSentWhileAFlushWaitsOnAnEndpointThatNeverAnswers) {
    Endpoint endpoint;
    TempDir dir;
    ASSERT_TRUE(enqueue_report(dir.path, small_payload("crash"), "crash"));
    endpoint.service.script("", fake::Script::fault_of(fake::Fault::Hold));
    auto stuck = std::async(std::launch::async, [&] { return endpoint.flush(dir.path); });
    while (endpoint.service.held() == 0) std::this_thread::yield();
    auto users = enqueue_report(dir.path, small_payload("the user's own"), kUserReportKind);
    ASSERT_TRUE(users);
    const auto mine = endpoint.flush(dir.path);
    EXPECT_EQ(mine.outcomes, (std::vector<ReportOutcome>{{*users, "sent"}}));
    endpoint.service.release_held();
    EXPECT_EQ(stuck.get().sent, 1u);
}

}  // namespace
}  // namespace quilta::bugsnag
