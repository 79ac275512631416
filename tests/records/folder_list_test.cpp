/*
 * Lists a folder through the real client against a fake service that answers from a queue. The
 * tests follow a listing over several pages, through retries of broken pages and through restarts
 * after an invalidated cursor, and check how refusals are classified. Each listing takes a breaker
 * by reference, so failures in one can stop the next. Pauses are read from the fixture's clock,
 * and requests are counted at the fake.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>

#include "quilta/storage/folder_list.hpp"
#include "tests/api/api_test_support.hpp"

namespace quilta::storage {
namespace {

using api::testing::ApiFixture;
using fake::FakeResponse;
using json::Json;

const char* kPath = "v1.0/workspace/W1/storage/root/list";

Json node(const char* type, const char* id) {
    Json n = Json::parse(R"({"name":"n","parent":"root","version":"1","created":"c","modified":"m",
      "restricted":false,"dmca":false,"locked":false})");
    n["type"] = type;
    n["id"] = id;
    // Notes get the same content fields as files; only folders go without them.
    if (std::string(type) != "folder") {
        for (const char* k : {"hash", "hash_algo", "mimetype", "mimecategory"}) n[k] = "x";
        n["size"] = 1;
    }
    return n;
}

// The cursor is written only when given, so a page can claim to have more without saying where, as
// the last refusal case needs.
FakeResponse page(std::vector<Json> nodes, bool has_more, std::optional<std::string> cursor = std::nullopt) {
    Json body{{"result", true}, {"nodes", {{"items", nodes}}}, {"pagination", {{"has_more", has_more}, {"page_size", 500}}}};
    if (cursor) body["pagination"]["next_cursor"] = *cursor;
    return FakeResponse::json(200, body);
}

// A page that does not decode: a failed attempt, not a refusal.
FakeResponse broken() { return FakeResponse::json(200, Json{{"result", true}, {"nodes", 5}}); }

class FolderList : public ApiFixture {
protected:
    // These tests count requests: a request over the fixture's short deadline, as under a loaded
    // machine, is sent again by the transport and counted twice.
    void SetUp() override {
        install([](api::ApiConfig& c) { c.client.request_timeout = c.client.connect_timeout = std::chrono::seconds(10); });
    }
    // Answers the listing from the queue in order; the last answer repeats. A later call
    // replaces the queue (the route is registered once).
    void serve(std::vector<FakeResponse> answers) {
        // The route handler takes the same mutex, so the queue is not replaced while an answer is
        // being drawn from it.
        std::lock_guard lock(*mutex_);
        queue_->assign(answers.begin(), answers.end());
        if (routed_) return;
        routed_ = true;
        // The handler holds its own shared pointers, so the queue and the mutex live as long as
        // the route does, even past the fixture.
        fake->route("GET", kPath, [queue = queue_, mutex = mutex_](const fake::FakeRequest&, fake::FakeAccount&) {
            std::lock_guard lock(*mutex);
            // There must be an answer to read, so serve needs at least one. The last is never
            // popped, which lets a single broken page stand for an endless failure.
            FakeResponse r = queue->front();
            if (queue->size() > 1) queue->pop_front();
            return r;
        });
    }
    std::shared_ptr<std::deque<FakeResponse>> queue_ = std::make_shared<std::deque<FakeResponse>>();
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    bool routed_ = false;

    // The client's pauses on the fixture's clock, in milliseconds, leaving out zero-length ones.
    std::vector<long> pauses() const {
        std::vector<long> out;
        for (auto w : clock->waits())
            if (w.count() > 0) out.push_back(static_cast<long>(w.count()));
        return out;
    }
    // The caller owns the breaker: passing the same one again continues the same walk, and a new
    // one starts afresh.
    tl::expected<FolderListing, FolderListError> list(ListingBreaker& breaker) {
        return run(folder_list(ContainerRef::workspace("W1"), "tok", "root", breaker));
    }
};

TEST_F(FolderList, FollowsCursorsAndOrdersFilesNotesFolders) {
    // The nodes arrive mixed across pages, yet files must come before notes, with folders in a
    // list of their own. The last page has a cursor but no more pages, so a fourth request would
    // mean the cursor was followed wrongly. The space in "c 1" checks that a cursor survives the
    // query encoding.
    serve({page({node("folder", "D1"), node("note", "N1")}, true, "c 1"),
           page({node("file", "F1"), node("folder", "D2")}, true, "c2"),
           page({node("file", "F2"), node("note", "N2")}, false, "ignored")});
    ListingBreaker breaker;
    auto got = list(breaker);
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> files, folders;
    for (const auto& f : got->files) files.push_back(f.id + (f.is_note ? "*" : ""));
    for (const auto& f : got->folders) folders.push_back(f.id);
    EXPECT_EQ(files, (std::vector<std::string>{"F1", "F2", "N1*", "N2*"}));
    EXPECT_EQ(folders, (std::vector<std::string>{"D1", "D2"}));

    auto sent = fake->requests_to(kPath);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].query_value("page_size"), "500");
    EXPECT_EQ(sent[0].query_value("sort_by"), "name");
    EXPECT_EQ(sent[0].query_value("sort_dir"), "asc");
    EXPECT_FALSE(sent[0].query_value("cursor").has_value());
    EXPECT_EQ(sent[1].query_value("cursor"), "c 1");
    EXPECT_EQ(sent[2].query_value("cursor"), "c2");
    EXPECT_EQ(sent[0].bearer(), "tok");
}

TEST_F(FolderList, RetryTimelineTripsTheWalkBreaker) {
    serve({broken()});
    ListingBreaker breaker(12);
    auto got = list(breaker);
    ASSERT_FALSE(got);
    EXPECT_EQ(std::get<FolderListError::Other>(got.error().value).message,
              std::string(kPath) + ": breaker tripped on page 1 after 0 items");
    ASSERT_EQ(fake->requests_to(kPath).size(), 12u);
    // The pauses the client took on its clock: a request's arrival stamp can lag under load.
    EXPECT_EQ(pauses(), (std::vector<long>{1000, 2000, 5000, 10000, 30000, 30000, 30000, 30000, 30000, 30000, 30000}));
    EXPECT_TRUE(breaker.tripped);
    EXPECT_EQ(api::testing::events(capture, "Storage listing breaker tripped — abandoning this walk").size(), 1u);

    // Every later listing of the walk stops before sending anything.
    auto later = list(breaker);
    ASSERT_FALSE(later);
    EXPECT_EQ(std::get<FolderListError::Other>(later.error().value).message,
              std::string(kPath) + ": abandoned at page 0 — listing breaker tripped");
    // The count is still twelve, so the tripped breaker was checked before the first request.
    EXPECT_EQ(fake->requests_to(kPath).size(), 12u);
}

TEST_F(FolderList, BudgetEndsRetriesWhenTheBreakerAllowsMore) {
    serve({broken()});
    // The limit is far above what the time budget permits, so the budget has to end the retries.
    // Eleven pauses add up to 1 + 2 + 5 + 10 + 7 * 30 = 228 s, and another 30 s would make 258 s.
    ListingBreaker breaker(1000);
    auto got = list(breaker);
    ASSERT_FALSE(got);
    EXPECT_EQ(std::get<FolderListError::Other>(got.error().value).message,
              std::string(kPath) + ": 240s retry budget exhausted on page 1 after 0 items");
    EXPECT_EQ(fake->requests_to(kPath).size(), 12u);  // the pause after 228 s would pass 240 s
}

TEST_F(FolderList, RecoveredPageResetsTheBreaker) {
    serve({broken(), page({node("file", "F1")}, false)});
    ListingBreaker breaker;
    ASSERT_TRUE(list(breaker));
    // The success clears the count, so scattered failures in a long walk do not add up to a trip.
    EXPECT_EQ(breaker.failures.load(), 0u);
    ASSERT_EQ(fake->requests_to(kPath).size(), 2u);
    EXPECT_EQ(pauses(), (std::vector<long>{1000}));
}

TEST_F(FolderList, CursorInvalidationRestartsTwiceAtMost) {
    const auto invalid = FakeResponse::error(400, 175408, "cursor expired");
    const auto first = page({node("file", "F1")}, true, "c1");
    // Each pass reads one good page and then has its cursor refused. The first pass and two
    // restarts make three passes of two requests, six in all, and the third refusal is returned to
    // the caller.
    serve({first, invalid, first, invalid, first, invalid});
    ListingBreaker breaker;
    auto got = list(breaker);
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::holds_alternative<FolderListError::Api>(got.error().value)) << got.error().text();
    EXPECT_EQ(fake->requests_to(kPath).size(), 6u);
    EXPECT_EQ(api::testing::events(capture, "Pagination cursor invalidated, restarting listing").size(), 2u);

    // On the first page of a pass there is no cursor to restart from.
    fake->clear_requests();
    serve({invalid});
    got = list(breaker);
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::holds_alternative<FolderListError::Api>(got.error().value));
    EXPECT_EQ(fake->requests_to(kPath).size(), 1u);

    serve({first, invalid, page({node("file", "F2")}, false)});
    got = list(breaker);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->files.size(), 1u);
    EXPECT_EQ(got->files[0].id, "F2");  // the discarded pass leaves nothing behind
}

TEST_F(FolderList, RefusalClassification) {
    using K = api::BillingErrorKind;
    // The status is 400 for each of these codes, so the kind of refusal must come from the code in
    // the body.
    for (auto [code, kind] : std::vector<std::pair<std::int64_t, K>>{
             {1688, K::SubscriptionRequired}, {1695, K::SubscriptionUpgradeRequired}, {1696, K::CreditLimitExceeded}}) {
        serve({FakeResponse::error(400, code, "pay")});
        ListingBreaker breaker;
        auto got = list(breaker);
        ASSERT_FALSE(got) << code;
        EXPECT_EQ(std::get<api::BillingError>(got.error().value), (api::BillingError{kind, "pay"})) << code;
    }
    // Expired credentials are recognised by code as well, without a 401 status.
    for (std::int64_t code : {10008, 10011}) {
        serve({FakeResponse::error(400, code, "expired")});
        ListingBreaker breaker;
        auto got = list(breaker);
        ASSERT_FALSE(got) << code;
        EXPECT_TRUE(std::holds_alternative<FolderListError::AuthExpired>(got.error().value)) << code;
    }
    serve({FakeResponse::error(400, 4242, "nope")});
    ListingBreaker breaker;
    auto got = list(breaker);
    ASSERT_FALSE(got);
    // An unlisted code keeps its details in the text, so the caller can still see what the service
    // answered.
    const std::string text = std::get<FolderListError::Api>(got.error().value).text;
    for (const char* part : {"4242", "nope", "documentation_url", "resource"}) EXPECT_NE(text.find(part), std::string::npos) << text;

    // Going on is impossible without a cursor, and returning what was read would pass off a
    // partial listing as complete, so this is a failure.
    serve({page({}, true)});
    got = list(breaker);
    ASSERT_FALSE(got);
    const auto& truncated = std::get<FolderListError::Other>(got.error().value);
    EXPECT_EQ(truncated.message, std::string(kPath) + ": truncated at page 1 after 0 items");
    EXPECT_EQ(truncated.cause, "has_more with no cursor");
}

}  // namespace
}  // namespace quilta::storage
