/*
 * Runs whole API sends, with retries and backoff, against the fake service and checks the result,
 * the requests that arrived, the log events and the counters on the context. Backoffs run on a
 * test clock that jumps ahead, so waits of seconds cost no real time and the gaps between arrivals
 * can be compared exactly. The client's request timeout runs in real time, which is why the
 * fixture sets it high. The plain tests at the end cover the helpers used on the way: token
 * fingerprints, URL redaction, form encoding and the folding of repeated failures into one burst.
 */
#include <gmock/gmock.h>

#include "api_test_support.hpp"
#include "quilta/api/stall.hpp"

namespace quilta::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using fake::Fault;
using fake::Script;


class SendTest : public ApiFixture {
protected:
    void SetUp() override {
        // The parked sleep has the length of the burst window. The backoffs of 250, 1000 and 3000
        // ms differ from it, so they still go ahead.
        clock->park(2000ms);  // the delayed burst flush waits for the test
        install_sending();
    }
    // An answer or a fault is never cut short by a loaded machine; the test of time-outs sets its own.
    void install_sending(std::function<void(ApiConfig&)> tweak = {}) {
        install([&tweak](ApiConfig& c) {
            c.client.request_timeout = 30s;
            // The tweak runs after the default is set, so a test can replace the timeout as well
            // as other settings.
            if (tweak) tweak(c);
        });
    }
    SendResult send(RequestBuilder b) { return run(send_api_request(std::move(b))); }
};

TEST_F(SendTest, GetTimingOutEveryTimeIsSentFourTimesWithTheBackoffBetween) {
    install_sending([](ApiConfig& c) { c.client.request_timeout = 150ms; });
    // The script repeats without end, so no attempt can fall through to a normal answer.
    fake->script("v1.0/slow/", Script::fault_of(Fault::Hold).repeat(-1));
    // The client gives up on an attempt after 150 ms of real time, which on a loaded machine may
    // pass before the service has logged it: each backoff moves time only once the attempt before
    // it was stamped, so the gaps are the backoff's alone, and the last one is waited for.
    const auto logged = [this](std::size_t n) {
        // The wait is bounded at 30,000 steps of at least 1 ms. A request that never comes then
        // fails the size check below and does not hang the test.
        for (int i = 0; i < 30'000 && fake->count("v1.0/slow/") < n; ++i) std::this_thread::sleep_for(1ms);
    };
    // The argument counts the sleeps already done: before the first backoff it is 0 and one logged
    // request is awaited, before the third it is 2 and three are awaited.
    clock->before_jump([&](std::size_t sleeps) { logged(sleeps + 1); });
    auto res = send(build_json_api_request("v1.0/slow/"));
    // No backoff follows the fourth attempt, so the hook does not cover it.
    logged(4);
    fake->release_held(true);
    ASSERT_FALSE(res);

    auto arrivals = fake->requests_to("v1.0/slow/");
    ASSERT_EQ(arrivals.size(), 4u);
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i].arrival - arrivals[i - 1].arrival));
    // The arrivals are stamped by the test clock, at 0, 250, 1250 and 4250 ms counted from the
    // first, so exact equality holds.
    EXPECT_THAT(gaps, ElementsAre(250ms, 1000ms, 3000ms));

    auto last = events(capture, "API request failed with no retry left");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].fields["attempts"], 4);
    EXPECT_EQ(last[0].fields["class"], "deadline");
    EXPECT_THAT(res.error().text(), StartsWith("GET " + fake->base_url() + "v1.0/slow/ failed after 4 (deadline, "));
    EXPECT_THAT(res.error().text(), HasSubstr("timed out"));
    EXPECT_EQ(classify_send_failure(res.error()), "deadline");
    // The stall detector sees the request once.
    EXPECT_EQ(ctx->stall.expired_in_a_row, 1u);
    // One warning opened the burst; the two later failures folded into it.
    EXPECT_EQ(events(capture, "Connection-level API failure, retrying").size(), 1u);
    // The failures that were retried fall at 0, 250 and 1250 ms, all within one window of 2000 ms.
    // The fourth is not retried and is reported by the final event instead.
    EXPECT_EQ(events(capture, "Connection-level API failure, retrying (folded into burst)").size(), 2u);
}

TEST_F(SendTest, RetryRuleByMethodAndPhase) {
    struct Case {
        const char* name;
        std::string method;
        bool refused;       // no connection at all (else: reset after the request was sent)
        bool streamed;
        std::size_t attempts;
        std::string cls;
    };
    // A refused connection means the service saw nothing, so even a POST may be sent again. After
    // a reset the service may already have acted, so a POST stops at one attempt while a GET goes
    // on to four. A streamed body is not sent again even when the connection was refused, as its
    // reader has no way back to the start.
    const Case cases[] = {
        {"POST reset after sending", "POST", false, false, 1, "reset"},
        {"GET reset after sending", "GET", false, false, 4, "reset"},
        {"POST refused on connect", "POST", true, false, 4, "connect"},
        {"streamed POST refused", "POST", true, true, 1, "connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        fake->clear_requests();
        // The configuration is installed anew for each case, so the closed port of a refused case
        // does not carry over to the next.
        install_sending([&](ApiConfig& cfg) {
            if (c.refused) cfg.api_base_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
        });
        // Four faults cover the largest number of attempts in the table.
        fake->script("v1.0/op/", Script::fault_of(Fault::ResetBeforeHead).repeat(4));
        auto b = build_api_request("v1.0/op/", c.method);
        // The stream is empty: what matters for the rule is that the body is a stream, not what it
        // holds.
        if (c.streamed) b.stream_body(std::make_shared<http::BodyStream>(http::BodyStream{[](char*, std::size_t) { return std::size_t(0); }, 0}));
        else if (c.method == "POST") b.body("x=1", "application/x-www-form-urlencoded");
        auto res = send(std::move(b));
        // A POST that is reset uses one of the four faults. The other three would otherwise be
        // served to the next case.
        fake->clear_scripts();
        ASSERT_FALSE(res);
        auto last = events(capture, "API request failed with no retry left");
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].fields["attempts"], c.attempts);
        EXPECT_EQ(last[0].fields["class"], c.cls);
        EXPECT_THAT(res.error().text(), HasSubstr(" failed after " + std::to_string(c.attempts) + " (" + c.cls + ", "));
        // With a refused connection nothing reaches the service, so there the number of attempts
        // can be seen only in the log event and the error text.
        if (!c.refused) { EXPECT_EQ(fake->count("v1.0/op/"), c.attempts); }
    }
}

TEST_F(SendTest, AnyStatusIsAnAnswerAfterOneAttemptAndResetsTheStallCount) {
    for (int status : {500, 429}) {
        SCOPED_TRACE(status);
        // Starts above zero, so that the reset by an answer can be seen.
        ctx->stall.expired_in_a_row = 4;
        fake->script("v1.0/x/", Script::status(status));
        auto res = send(build_json_api_request("v1.0/x/"));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->response.status(), status);
        EXPECT_EQ(ctx->stall.expired_in_a_row, 0u);
    }
    EXPECT_EQ(fake->count("v1.0/x/"), 2u);
    EXPECT_FALSE(capture.contains("API request succeeded after retry"));
}

TEST_F(SendTest, TwoResetsThenAnAnswerLogsTheRetriesAndTheFoldedBurst) {
    // Two faults are scripted and the third attempt gets the normal answer: 2 retries, 3 requests.
    fake->script("current/ping/", Script::fault_of(Fault::ResetBeforeHead).repeat(2));
    auto res = send(build_api_request("current/ping/", "GET"));
    ASSERT_TRUE(res);
    auto ok = events(capture, "API request succeeded after retry");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].fields["retry"], 2);
    EXPECT_EQ(fake->count("current/ping/"), 3u);

    auto warn = events(capture, "Connection-level API failure, retrying");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].fields["class"], "reset");
    EXPECT_EQ(warn[0].fields["backoff_ms"], 250);
    EXPECT_EQ(events(capture, "Connection-level API failure, retrying (folded into burst)").size(), 1u);

    // The delayed flush closes the burst and writes one summary.
    clock->release_parked();
    // The flush runs on its own after the send has returned, so its event has to be waited for.
    ASSERT_TRUE(await_event("Further API requests failed on the same fault — one connection, many requests"));
    auto summary = events(capture, "Further API requests failed on the same fault — one connection, many requests");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].fields["class"], "reset");
    // Of the two failures the first opened the burst and had its own warning, so just the second
    // is counted.
    EXPECT_EQ(summary[0].fields["folded"], 1);
    EXPECT_GE(summary[0].fields["window_ms"].get<int>(), 2000);
}

TEST_F(SendTest, OutcomeRecordNotesAnswersAndFailuresButNotBuilderErrors) {
    // The URL cannot be built, so nothing is sent. That says nothing about the connection, and
    // both the failure time and the final failure event must stay untouched.
    install_sending([](ApiConfig& c) { c.api_base_url = "no scheme/"; });
    auto bad = send(build_api_request("v1.0/x/", "GET"));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().text(), StartsWith("Failed to build API request: "));
    EXPECT_EQ(ctx->last_api_failure_ms.load(), 0u);
    EXPECT_FALSE(capture.contains("API request failed with no retry left"));

    // An empty backoff list leaves a single attempt, so one scripted fault is enough for a final
    // failure. The usable base URL is back as well.
    install_sending([](ApiConfig& c) { c.backoff.clear(); });
    fake->script("v1.0/x/", Script::fault_of(Fault::ResetBeforeHead));
    ASSERT_FALSE(send(build_api_request("v1.0/x/", "GET")));
    EXPECT_GT(ctx->last_api_failure_ms.load(), 0u);
    EXPECT_EQ(ctx->last_api_success_ms.load(), 0u);
    // The failure was signalled before anyone waited. Without the stored permit this wait would
    // not return, as nothing cancels its token.
    EXPECT_TRUE(run(ctx->api_failure_signal.wait(rt::CancellationToken()))) << "a permit was stored";
    ASSERT_TRUE(send(build_api_request("current/ping/", "GET")));
    EXPECT_GT(ctx->last_api_success_ms.load(), 0u);
}

TEST_F(SendTest, BearerTokenLeavesOnlyItsFingerprint) {
    const std::string token = "tok-SECRET-123";
    auto b = build_json_api_request("v1.0/private/");
    b.bearer_auth(token).query("share_token", "q-SECRET-9");
    // One reset forces a retry, so the warning with its URL is written and can be searched for
    // secrets.
    fake->script("v1.0/private/", Script::fault_of(Fault::ResetBeforeHead));
    auto res = send(std::move(b));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->sent_access_fp, token_fingerprint(token));
    // The last request is the retry, so the header must be sent again with it.
    EXPECT_EQ(fake->requests_to("v1.0/private/").back().header("authorization"), "Bearer " + token);
    ASSERT_TRUE(capture.contains("Connection-level API failure, retrying"));
    for (const auto& line : capture.lines()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET-123")));
        // Query values stay out of the url fields.
        if (line.find("\"url\"") != std::string::npos) { EXPECT_THAT(line, ::testing::Not(HasSubstr("q-SECRET-9"))); }
    }
}

TEST(TokenFingerprint, FormsOfTheFingerprint) {
    EXPECT_EQ(token_fingerprint(""), "empty");
    // The fingerprint is the first 8 hex digits of the SHA-256 of the token. With the 7 characters
    // of `sha256:` that makes 15, however long the token is.
    EXPECT_EQ(token_fingerprint("abc"), "sha256:ba7816bf");
    EXPECT_EQ(token_fingerprint("a").size(), 15u);
    EXPECT_EQ(token_fingerprint(std::string(10'000, 'x')).size(), 15u);
    EXPECT_NE(token_fingerprint("a"), token_fingerprint("b"));

    struct Case {
        std::optional<std::string> header;
        std::string fp;
    };
    // The prefix must be `Bearer` with a capital and one space. An empty token after it counts as
    // a token and gives `empty`, while another scheme or a control byte in the value gives `none`.
    const Case cases[] = {
        {std::nullopt, "none"},
        {"Basic dXNlcg==", "none"},
        {"bearer abc", "none"},
        {"Bearer", "none"},
        {"Bearer ", "empty"},
        {"Bearer abc", "sha256:ba7816bf"},
        {"Bearer ab\x01", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(sent_token_fingerprint(c.header), c.fp) << c.header.value_or("<none>");
}

TEST(RedactUrl, QueryValuesAndUserinfoNeverReachLogs) {
    // Names stay and values go, even an empty one: `x=` becomes `x=REDACTED`, while `flag` has no
    // `=` and is kept. User info and fragment are dropped altogether.
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.x/v1.0/a/", "https://api.x/v1.0/a/"},
        {"https://api.x/dl?token=abc&part=2", "https://api.x/dl?token=REDACTED&part=REDACTED"},
        {"https://api.x/dl?flag&x=", "https://api.x/dl?flag&x=REDACTED"},
        {"https://user:pw@api.x/a?k=v#frag", "https://api.x/a?k=REDACTED"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out);
}

TEST(FormEncoding, ReservedBytesArePercentEncodedAndSpacesArePlus) {
    // Letters, digits and `*`, `-`, `.`, `_` stay as they are. `~` is encoded here, and `é` gives
    // two groups since it is two bytes in UTF-8.
    EXPECT_EQ(form_urlencode({{"redirect_uri", "quilta://callback"}, {"a b", "x*y-z._~é"}}),
              "redirect_uri=quilta%3A%2F%2Fcallback&a+b=x*y-z._%7E%C3%A9");
}

TEST(FaultBurst, FoldsLikeFailuresWithinTheWindow) {
    FaultBurstTracker t(2000ms);
    Mono t0(1h);
    struct Step {
        int at_ms;
        const char* cls;
        bool folded;
        std::optional<std::uint32_t> summary_folded;  // a summary of the closed burst
    };
    // The window starts at the failure that opened the burst and excludes its end: 1999 ms still
    // folds into the burst from 0, while 4100 is exactly 2000 after 2100 and opens a new one. At
    // 4200 the open burst is only 100 ms old, so there the change of class alone closes it.
    const Step steps[] = {
        {0, "reset", false, std::nullopt},
        {100, "reset", true, std::nullopt},
        {1999, "reset", true, std::nullopt},
        {2100, "connect", false, 2u},  // another class closes the reset burst at once
        {2200, "connect", true, std::nullopt},
        {4100, "connect", false, 1u},  // the window ran out: a new burst
        {4200, "reset", false, std::nullopt},  // the closed burst folded nothing: no summary
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at_ms);
        // Times are passed in, so no clock is needed. One step can open a burst and hand back the
        // summary of the one it closed.
        auto step = t.on_retryable_failure(t0 + std::chrono::milliseconds(s.at_ms), s.cls);
        EXPECT_EQ(step.folded, s.folded);
        ASSERT_EQ(step.summary.has_value(), s.summary_folded.has_value());
        if (step.summary) { EXPECT_EQ(step.summary->folded, *s.summary_folded); }
    }
    // The open burst began at 4200 ms, so it is 800 ms old here and stays open.
    EXPECT_FALSE(t.flush(t0 + 5000ms)) << "younger than the window";
    t.on_retryable_failure(t0 + 5000ms, "reset");
    // Exactly 2000 ms after the burst opened, which is old enough. The reported window matches
    // that age, not the 800 ms up to the last failure.
    auto closed = t.flush(t0 + 6200ms);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->cls, "reset");
    EXPECT_EQ(closed->folded, 1u);
    EXPECT_EQ(closed->window_ms, 2000u);
    EXPECT_FALSE(t.flush(t0 + 9000ms)) << "closed already";
}

}  // namespace
}  // namespace quilta::api::testing
