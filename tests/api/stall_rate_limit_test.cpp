/*
 * Checks two guards that share one API context: a counter of deadline failures that replaces the
 * HTTP client when too many come in a row, and a gate that pauses dispatch after a 429. The tests
 * feed failure classes, statuses and headers straight into the tracking functions, move a fake
 * clock by hand, and read the outcome from return values, captured log events and the requests the
 * fake server saw. Calling install() in the middle of a test starts again with fresh counters, so
 * one case does not colour the next.
 */
#include <gmock/gmock.h>

#include "api_test_support.hpp"
#include "quilta/api/rate_limit.hpp"
#include "quilta/api/stall.hpp"

namespace quilta::api::testing {
namespace {

using fake::Fault;
using fake::Script;

// The tests find events by this exact text, so rewording the log line makes the lookups come back
// empty.
constexpr const char* kDiscard = "Consecutive API requests expired with no answer — discarding the connection pool";
constexpr const char* kProbeAnswered = "Stall probe answered on the replacement connection";

class StallTest : public ApiFixture {};

// The sixth deadline in a row triggers a discard. In the second case 2 + 2 + 2 deadlines reach six
// although "reset" and "connect" failures lie between them, while in the first a success after
// five sends the count back to zero, and the next five fall short again.
TEST_F(StallTest, OnlyDeadlinesInARowDiscardThePool) {
    struct Case {
        const char* name;
        std::vector<std::string> outcomes;  // failure classes; "ok" is a successful send
        int discards;
    };
    auto deadlines = [](int n) { return std::vector<std::string>(n, "deadline"); };
    auto concat = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Case cases[] = {
        {"a success resets the count", concat({deadlines(5), {"ok"}, deadlines(5)}), 0},
        {"other classes neither count nor reset", concat({deadlines(2), {"reset"}, deadlines(2), {"connect"}, deadlines(2)}), 1},
        {"five are not enough", concat({deadlines(5), {"body"}}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a new context the five deadlines left over from one case would count towards the
        // next.
        install();
        int discards = 0;
        for (const auto& o : c.outcomes) {
            // A success has its own entry point; failures go through the tracker, whose true
            // result means that this very call discarded the pool, so adding it up counts
            // discards.
            if (o == "ok") reset_stall_counter(*ctx);
            else discards += track_deadline_stall(*ctx, o);
        }
        EXPECT_EQ(discards, c.discards);
    }
}

// A discard clears the count, and another may follow only after 60 s. Deadlines inside that time
// are still counted, so the first one after it can discard at once instead of needing six more.
TEST_F(StallTest, DiscardsAreSpacedAndTheCountGoesOnMeanwhile) {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(track_deadline_stall(*ctx, "deadline"));
    EXPECT_TRUE(track_deadline_stall(*ctx, "deadline"));
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(track_deadline_stall(*ctx, "deadline")) << "within 60 s";
    // Passing six while a discard is held back must not clear the count; it stands at eight here.
    EXPECT_EQ(ctx->stall.expired_in_a_row, 8u);
    clock->advance(60s);
    EXPECT_TRUE(track_deadline_stall(*ctx, "deadline"));
    auto discards = events(capture, kDiscard);
    ASSERT_EQ(discards.size(), 2u);
    // The logged number includes the deadline that triggered the discard: 6 the first time, then 8
    // held back plus 1 makes 9.
    EXPECT_EQ(discards[0].fields["expired_in_a_row"], 6);
    EXPECT_EQ(discards[1].fields["expired_in_a_row"], 9);
}

TEST_F(StallTest, DiscardSwapsTheClientWhileARequestInFlightOnTheOldOneCompletes) {
    // The fake server keeps this answer back until release_held(), which leaves the request in
    // flight for as long as the test needs.
    auto held = Script::status(200);
    held.fault = Fault::Hold;
    fake->script("v1.0/long/", held);
    // The held request has to outlast the swap and the probe without running into its own timeout.
    install([](ApiConfig& c) { c.client.request_timeout = 20s; });
    auto old_client = ctx->shared_client();
    // Zero means still pending, -1 a failed send, and any other value is the HTTP status.
    auto done = std::make_shared<std::atomic<int>>(0);
    // The lambda captures nothing and takes its state as parameters: a coroutine frame copies
    // parameters, but captures live in the closure, which is gone once this statement ends.
    rt::spawn_detached(ctx->executor(), [](http::ClientHandle c, std::string url, std::shared_ptr<std::atomic<int>> done) -> rt::Task<void> {
        http::Request r;
        r.url = url;
        auto res = co_await c->send(std::move(r));
        done->store(res ? res->status() : -1);
    }(old_client, fake->base_url() + "v1.0/long/", done), "in flight");
    while (fake->held() == 0) std::this_thread::yield();

    // The server is already holding the request at this point, so the swap really happens with one
    // in flight.
    for (int i = 0; i < 6; ++i) track_deadline_stall(*ctx, "deadline");
    auto fresh = ctx->shared_client();
    EXPECT_NE(fresh.get(), old_client.get());
    ASSERT_TRUE(await_event(kProbeAnswered));
    auto probe = events(capture, kProbeAnswered).at(0);
    EXPECT_EQ(probe.fields["status"], 200);
    EXPECT_EQ(probe.fields["version"], "HTTP/1.1");
    auto pings = fake->requests_to("current/ping/");
    ASSERT_EQ(pings.size(), 1u);
    // The probe goes out without credentials; it only has to show that the new connection answers.
    EXPECT_EQ(pings[0].header("authorization"), std::nullopt);

    old_client.reset();  // only the request in flight holds the old pool now
    fake->release_held();
    // This waits in real time, up to about five seconds. A failed send stores -1 and also ends the
    // loop, so the check below reports it instead of hanging.
    for (int i = 0; i < 5000 && done->load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done->load(), 200);
}

// The probe asks whether the connection carries an answer, not whether the service is well, so a
// 503 is logged like a 200.
TEST_F(StallTest, ProbeReportsAnyStatusAsAnAnswer) {
    fake->script("current/ping/", Script::status(503));
    for (int i = 0; i < 6; ++i) track_deadline_stall(*ctx, "deadline");
    ASSERT_TRUE(await_event(kProbeAnswered));
    EXPECT_EQ(events(capture, kProbeAnswered).at(0).fields["status"], 503);
}

// ---------------------------------------------------------------------------------------------

class RateLimitTest : public ApiFixture {
protected:
    // The service's header holds an absolute Unix time, so it has to be built from the same fake
    // clock that the gate reads.
    std::int64_t wall_secs() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
    }
    // With nullopt the header list is empty, which is a different input from a header whose value
    // cannot be parsed.
    void hit(std::optional<std::string> header, std::uint16_t status = 429) {
        std::vector<std::string> h;
        if (header) h.push_back(*header);
        handle_rate_limited_response(*ctx, status, h);
    }
    // Gives -1 when no pause is active, which cannot be confused with a running pause.
    std::int64_t remaining_secs() {
        auto r = rate_limit_remaining(*ctx);
        return r ? std::chrono::duration_cast<std::chrono::seconds>(*r).count() : -1;
    }
};

TEST(RateLimitArithmetic, CooldownsSaturateAndClamp) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t now = 1'800'000'000;
    struct Case {
        std::int64_t expires;
        std::int64_t now;
        std::uint64_t secs;
    };
    // Results stay within 1 to 3600 s. The rows with max and min make the plain difference
    // overflow, for example max - (-5), and must still land on the proper bound.
    const Case cases[] = {
        {now + 90, now, 90}, {now, now, 1}, {now - 500, now, 1}, {now + 7200, now, 3600},
        {max, now, 3600},    {min, now, 1}, {max, -5, 3600},     {min, 5, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(cooldown_from_server(c.expires, c.now), c.secs) << c.expires << " at " << c.now;

    std::vector<std::uint64_t> series;
    // The pause doubles from 5 s; the seventh hit would give 320 and is capped at 300. The counts
    // 64 and UINT32_MAX make sure that a huge exponent still ends at the cap.
    for (std::uint32_t hits : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 64u, UINT32_MAX}) series.push_back(cooldown_from_hits(hits));
    EXPECT_THAT(series, ::testing::ElementsAre(5, 10, 20, 40, 80, 160, 300, 300, 300, 300));

    EXPECT_EQ(parse_limit_expires("1800000090"), 1800000090);
    EXPECT_EQ(parse_limit_expires("+5"), 5);
    EXPECT_EQ(parse_limit_expires("-5"), -5);
    EXPECT_EQ(parse_limit_expires("9223372036854775807"), max);
    EXPECT_EQ(parse_limit_expires("-9223372036854775808"), min);
    // The whole text must be an optional sign followed by digits: spaces are not trimmed, a
    // trailing control byte is refused, and one past the largest value is an error, not a clamp.
    for (const char* bad : {"", "+", "-", " 5", "5 ", "1e3", "9223372036854775808", "abc", "5\x01"})
        EXPECT_EQ(parse_limit_expires(bad), std::nullopt) << bad;
}

TEST_F(RateLimitTest, PausesFromTheHeaderOrTheEpisodeAndNeverShrink) {
    hit(std::to_string(wall_secs() + 90));
    EXPECT_EQ(remaining_secs(), 90);
    auto first = events(capture, "Rate limited by server — pausing all API dispatch").at(0);
    EXPECT_EQ(first.fields["from_server"], true);
    EXPECT_EQ(first.fields["cooldown_secs"], 90);
    EXPECT_EQ(first.fields["episode_hits"], 1);

    // A shorter pause while 90 s remain leaves the end where it was; a past header gives 1 s.
    hit(std::to_string(wall_secs() - 100));
    EXPECT_EQ(remaining_secs(), 90);
    clock->advance(90s);
    EXPECT_EQ(remaining_secs(), -1);
    EXPECT_TRUE(capture.contains("Rate-limit window elapsed — resuming API dispatch"));

    // Without a usable header the pause grows within the episode: hits 3, 4, ... (the first two
    // were the header ones).
    install();
    std::vector<std::int64_t> pauses;
    for (int i = 0; i < 8; ++i) {
        // Odd rounds send a value that is not a number, which must act just like no header at all.
        hit(i % 2 ? std::optional<std::string>("soon") : std::nullopt);
        pauses.push_back(remaining_secs());
        // Stopping 1 s before the end makes the next 429 a later refusal, not part of the same
        // cohort. Even the longest step, 299 s, stays inside the episode.
        clock->advance(std::chrono::seconds(pauses.back() - 1));  // the next 429 within 300 s
    }
    EXPECT_THAT(pauses, ::testing::ElementsAre(5, 10, 20, 40, 80, 160, 300, 300));
    clock->advance(301s);
    hit(std::nullopt);
    EXPECT_EQ(remaining_secs(), 5) << "a 429 301 s after the previous one starts a new episode";

    // A pause may still grow: the 5 s one is replaced, and the 7200 s asked for are cut to 3600.
    hit(std::to_string(wall_secs() + 7200));
    EXPECT_EQ(remaining_secs(), 3600);
}

TEST_F(RateLimitTest, OtherStatusesAreIgnoredEvenWithTheHeader) {
    hit(std::to_string(wall_secs() + 90), 200);
    hit(std::to_string(wall_secs() + 90), 500);
    EXPECT_EQ(remaining_secs(), -1);
    EXPECT_FALSE(capture.contains("Rate limited by server — pausing all API dispatch"));
}

TEST_F(RateLimitTest, TheEndOfAPauseIsLoggedOnce) {
    hit(std::nullopt);
    // Exactly 5 s, the whole first pause: the end instant already counts as elapsed.
    clock->advance(5s);
    EXPECT_EQ(remaining_secs(), -1);
    EXPECT_EQ(remaining_secs(), -1);
    EXPECT_EQ(events(capture, "Rate-limit window elapsed — resuming API dispatch").size(), 1u);
}

// The wait answers true if the gate opens within the given limit and false if the limit runs out
// first.
TEST_F(RateLimitTest, GateWaitIsCappedAndOpenGateAnswersAtOnce) {
    EXPECT_TRUE(run(wait_for_rate_limit_gate(ctx, 30s)));
    EXPECT_TRUE(clock->waits().empty());
    for (int i = 0; i < 7; ++i) {  // a 300 s pause, hit by hit
        // Without this step all seven 429s would fall on one instant and count as a single hit
        // with a 5 s pause.
        if (i) clock->advance(1s);
        hit(std::nullopt);
    }
    auto before = clock->now();
    EXPECT_FALSE(run(wait_for_rate_limit_gate(ctx, 30s)));
    EXPECT_EQ(clock->now() - before, 30s);
    EXPECT_FALSE(run(wait_for_rate_limit_gate(ctx, 0s)));
    // 270 s of the pause are left, which fits into 600, so the wait ends with the pause and not at
    // its limit. The zero wait before it took no time, hence 300 s in total.
    EXPECT_TRUE(run(wait_for_rate_limit_gate(ctx, 600s)));
    EXPECT_EQ(clock->now() - before, 300s);
}

// 429s answering requests that were in flight together (a cohort of long polls) are one hit of
// the episode; without the service's own header, "Retry-After" sets the pause.
TEST_F(RateLimitTest, ACohortRefusedTogetherIsOneHitAndRetryAfterSetsThePause) {
    for (int i = 0; i < 7; ++i) hit(std::nullopt);
    EXPECT_EQ(remaining_secs(), 5);
    EXPECT_EQ(events(capture, "Rate limited by server — pausing all API dispatch").at(0).fields["episode_hits"], 1);
    clock->advance(5s);
    hit(std::nullopt);
    EXPECT_EQ(remaining_secs(), 10) << "a refusal after the pause is the episode's next hit";

    // Retry-After may also be an HTTP date, which is in GMT, so the time is broken down with
    // gmtime_r and not in local time.
    auto http_date = [&](std::int64_t unix_secs) {
        const std::time_t t = unix_secs;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(text);
    };
    struct Case {
        std::vector<std::string> expires, retry_after;
        std::int64_t secs;
    };
    // The service's own header wins over Retry-After, so 20 beats 60. A past date gives the 1 s
    // minimum and 99999 is cut to 3600, while "soon" and "-5" are unusable and fall back to the 5
    // s of a first hit.
    for (const auto& c : std::vector<Case>{{{}, {"60"}, 60},
                                           {{std::to_string(wall_secs() + 20)}, {"60"}, 20},
                                           {{}, {http_date(wall_secs() + 90)}, 90},
                                           {{}, {http_date(wall_secs() - 900)}, 1},
                                           {{}, {"99999"}, 3600},
                                           {{}, {"soon"}, 5},
                                           {{}, {"-5"}, 5}}) {
        SCOPED_TRACE(c.retry_after[0]);
        install();
        handle_rate_limited_response(*ctx, 429, c.expires, c.retry_after);
        EXPECT_EQ(remaining_secs(), c.secs);
    }
    install();
    fake->script("v1.0/busy/", Script::answer(fake::FakeResponse::error(429, 429, "Slow down")));
    fake->script("v1.0/later/", Script::answer(fake::FakeResponse(429, {{"Retry-After", "42"}}, R"({"result":false})")));
    for (const char* path : {"v1.0/busy/", "v1.0/later/"}) {
        auto sent = run(send_api_request(build_json_api_request(path)));
        ASSERT_TRUE(sent);
        // This overload reads status and headers from the response itself and acts on the
        // installed context without being handed it.
        handle_rate_limited_response(sent->response);
    }
    EXPECT_EQ(remaining_secs(), 42);
}

// Covers the whole path from a scripted 429 through the client to the gate; a 429 still counts as
// a completed send, so the result holds a response.
TEST_F(RateLimitTest, AnswersFromTheServiceReachTheGate) {
    fake->script("v1.0/busy/", Script::rate_limited(wall_secs() + 42));
    auto sent = run(send_api_request(build_json_api_request("v1.0/busy/")));
    ASSERT_TRUE(sent);
    handle_rate_limited_response(sent->response);
    EXPECT_EQ(remaining_secs(), 42);
}

}  // namespace
}  // namespace quilta::api::testing
