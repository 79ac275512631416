// The binding through the harness front: each callback reaches its operation, failures are
// answered through the ticket with their status, successes are left alone, and nothing reaches
// a provider that has been released.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "skyvane/binding.hpp"
#include "skyvane/tickets.hpp"
#include "tests/cloudfiles/fixture.hpp"

namespace quilta::skyvane {
namespace {

using cf::CallbackType;
using cf::OperationType;

struct Seen {
    CallbackType type;
    std::string full_path;
    // For a delete this is taken after probe_runtime has been awaited, so it tells where the
    // operation resumed.
    bool on_runtime_worker;
};

// Every ticketed operation answers with `answer` (success by default, without touching the
// ticket); every callback is noted.
class TestFilter : public Filter {
public:
    std::function<Outcome(CallbackType, const cf::CallbackInfo&)> answer;
    // Awaited first by the delete operation.
    std::function<rt::Task<void>()> probe_runtime;

    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

    // Operations that owe an answer go through ticketed(), where `answer` decides the Outcome.
    // Cancellations and completions return nothing, so they are only noted.
    rt::Task<Outcome> fetch_data(const Request<cf::FetchDataParams>& r) override { co_return ticketed(CallbackType::FetchData, r.info); }
    rt::Task<void> cancel_fetch_data(const Request<cf::CancelFetchDataParams>& r) override { note(CallbackType::CancelFetchData, r.info); co_return; }
    rt::Task<Outcome> fetch_placeholders(const Request<cf::FetchPlaceholdersParams>& r) override {
        co_return ticketed(CallbackType::FetchPlaceholders, r.info);
    }
    rt::Task<void> cancel_fetch_placeholders(const Request<cf::CancelFetchPlaceholdersParams>& r) override {
        note(CallbackType::CancelFetchPlaceholders, r.info);
        co_return;
    }
    rt::Task<void> opened(const Request<cf::OpenCompletionParams>& r) override { note(CallbackType::NotifyFileOpenCompletion, r.info); co_return; }
    rt::Task<void> closed(const Request<cf::CloseCompletionParams>& r) override { note(CallbackType::NotifyFileCloseCompletion, r.info); co_return; }
    rt::Task<Outcome> dehydrate(const Request<cf::DehydrateParams>& r) override { co_return ticketed(CallbackType::NotifyDehydrate, r.info); }
    rt::Task<void> dehydrated(const Request<cf::DehydrateCompletionParams>& r) override {
        note(CallbackType::NotifyDehydrateCompletion, r.info);
        co_return;
    }
    rt::Task<Outcome> delete_(const Request<cf::DeleteParams>& r) override {
        if (probe_runtime) co_await probe_runtime();
        co_return ticketed(CallbackType::NotifyDelete, r.info);
    }
    rt::Task<void> deleted(const Request<cf::DeleteCompletionParams>& r) override { note(CallbackType::NotifyDeleteCompletion, r.info); co_return; }
    rt::Task<Outcome> rename(const Request<cf::RenameParams>& r) override { co_return ticketed(CallbackType::NotifyRename, r.info); }
    rt::Task<void> renamed(const Request<cf::RenameCompletionParams>& r) override { note(CallbackType::NotifyRenameCompletion, r.info); co_return; }

private:
    void note(CallbackType t, const cf::CallbackInfo& info) {
        std::lock_guard lock(mu_);
        seen_.push_back({t, info.full_path, rt::on_runtime_worker()});
    }
    Outcome ticketed(CallbackType t, const cf::CallbackInfo& info) {
        // Noted before `answer` runs, so an answer that throws still leaves its record; the
        // OperationThrew case counts on finding one. The lock is released again by then, so
        // `answer` runs outside it.
        note(t, info);
        return answer ? answer(t, info) : Outcome{};
    }
    std::mutex mu_;
    std::vector<Seen> seen_;
};

// Connecting is a step of its own and not part of the set-up, so a test can install `answer` and
// `probe_runtime` before the first callback can arrive.
class BindingTest : public cf::testing::LayerTest {
protected:
    void connect_filter() {
        auto k = cf::CfConnectSyncRoot(root.string(), make_callback_table(), callback_context(filter), 6);
        ASSERT_TRUE(k) << k.error().text();
        key = *k;
    }
    // Makes the file the callbacks are raised for, then raises `type` for it through the front.
    cf::FrontVoid raise(CallbackType type) {
        // Each type needs its own starting state: a dehydration wants a converted file marked in
        // sync, a listing takes the root as it is, and the others create f.txt first. The value of
        // a read or a listing is mapped away so that all triggers share one result type.
        switch (type) {
            case CallbackType::FetchData:
                create("", {cf::testing::file_record("f.txt", 10, "wsfile:f")});
                return front->read(p("f.txt"), 0, 10).map([](auto&&) {});
            case CallbackType::FetchPlaceholders:
                return front->list(root.string()).map([](auto&&) {});
            case CallbackType::NotifyDehydrate:
                converted_file("f.txt", "hello", cf::convert_flags::kMarkInSync);
                return front->dehydrate(p("f.txt"));
            case CallbackType::NotifyDelete:
                create("", {cf::testing::file_record("f.txt", 10, "wsfile:f")});
                return front->remove(p("f.txt"));
            case CallbackType::NotifyRename:
                create("", {cf::testing::file_record("f.txt", 10, "wsfile:f")});
                return front->rename(p("f.txt"), p("g.txt"));
            default:
                ADD_FAILURE() << "no trigger for " << cf::callback_name(type);
                return {};
        }
    }

    std::shared_ptr<TestFilter> filter = std::make_shared<TestFilter>();
};

// Names the operation that a callback's ticket is answered with. The default stands for the
// rename, so a type that takes no answer would be read as AckRename too; use it for the five
// ticketed types alone.
OperationType answer_type(CallbackType t) {
    switch (t) {
        case CallbackType::FetchData: return OperationType::TransferData;
        case CallbackType::FetchPlaceholders: return OperationType::TransferPlaceholders;
        case CallbackType::NotifyDehydrate: return OperationType::AckDehydrate;
        case CallbackType::NotifyDelete: return OperationType::AckDelete;
        default: return OperationType::AckRename;
    }
}

struct FailureCase {
    const char* name;
    CallbackType type;
    // A function and not a value, so that the failure is made, or thrown, inside the running
    // operation.
    std::function<Outcome()> outcome;
    cf::NtStatus status;
};

// Between them the cases cover the five callbacks that take an answer, and three ways to fail: a
// ProviderError, a CallbackFailure given directly and an exception. The last lambda spells out its
// return type because a body that only throws would deduce void.
const std::vector<FailureCase> kFailureCases{
    {"DownloadFailed", CallbackType::FetchData, [] { return failed(ProviderError::download_failed("timed out")); }, 0xC000CF11},
    {"NotPermitted", CallbackType::NotifyDelete, [] { return failed(ProviderError::not_permitted()); }, 0xC000CF18},
    {"Cancelled", CallbackType::FetchPlaceholders, [] { return failed(ProviderError::cancelled()); }, 0xC000CF1B},
    {"DbUnavailable", CallbackType::NotifyRename, [] { return failed(ProviderError::db_unavailable()); }, 0xC000CF01},
    {"IdentityParse", CallbackType::NotifyDehydrate, [] { return failed(ProviderError::identity_parse({1, 2})); }, 0xC000CF02},
    {"DirectFailure", CallbackType::NotifyDelete, [] { return failed(CallbackFailure::InUse); }, 0xC000CF14},
    {"OperationThrew", CallbackType::FetchData, []() -> Outcome { throw std::runtime_error("bug"); }, 0xC000CF12},
};

// BindingTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class BindingFailureTest : public BindingTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BindingFailureTest, AFailedOperationIsAnsweredOnceThroughItsTicketWithTheFailuresStatus) {
    const auto& c = GetParam();
    // A rename looks up its target folder first: listings other than the one under test answer
    // empty and populated.
    filter->answer = [&](CallbackType t, const cf::CallbackInfo& info) -> Outcome {
        if (t == c.type) return c.outcome();
        // Answers the listing's ticket here, with no entries and success, because the binding
        // sends nothing for a successful Outcome. Should this answer be refused, a failure is
        // returned instead and left to the binding to report.
        auto listed = execute_transfer_placeholders(Ticket{info.connection_key, info.transfer_key},
                                                    cf::transfer_placeholders_flags::kDisableOnDemandPopulation,
                                                    cf::status::kSuccess, 0, {});
        return listed ? Outcome{} : failed(CallbackFailure::Unsuccessful);
    };
    connect_filter();

    EXPECT_FALSE(raise(c.type));
    front->wait_idle();
    std::vector<Seen> seen;
    // The rename case also notes the listing of its target folder, which must not count here.
    for (const auto& s : filter->seen())
        if (s.type == c.type) seen.push_back(s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].full_path, c.type == CallbackType::FetchPlaceholders ? root.string() : p("f.txt"));
    // Selecting by operation type leaves out the listing answered in the rename case, a
    // TransferPlaceholders beside the AckRename. Exactly one entry then means that the ticket was
    // neither dropped nor answered twice.
    auto answers = layer->recorder().executes_of(answer_type(c.type));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].flags, 0u);
    EXPECT_EQ(answers[0].offset, 0);
    EXPECT_EQ(answers[0].length, 0);
    EXPECT_EQ(answers[0].total_count, 0);
    EXPECT_FALSE(answers[0].has_identity);
    // Tells whether the layer accepted the answer, which is separate from the status inside it.
    EXPECT_EQ(answers[0].result, cf::hr::kOk);
}

// The case name ends the test's name, as in /DownloadFailed, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Failures, BindingFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BindingTest, ASuccessfulOperationAnswersItselfAndTheBindingAddsNothing) {
    filter->answer = [](CallbackType, const cf::CallbackInfo& info) -> Outcome {
        // The operation acknowledges its own ticket. The single entry expected in the recorder
        // below is this one, so a second from the binding would show.
        auto a = execute_ack_delete(Ticket{info.connection_key, info.transfer_key}, 0, cf::status::kSuccess);
        if (!a) return failed(CallbackFailure::Unsuccessful);
        return {};
    };
    // The operation waits on a runtime timer and for work spawned on the runtime.
    std::atomic<bool> spawned_on_worker{false};
    // Awaits two things that finish on the runtime, a timer and then a coroutine spawned there.
    // The operation must not stay on a runtime worker afterwards, or the check on seen[0] fails.
    filter->probe_runtime = [&]() -> rt::Task<void> {
        rt::asio::steady_timer timer(rt::Runtime::global().executor(), std::chrono::milliseconds(1));
        co_await timer.async_wait(rt::asio::use_awaitable);
        auto probe = []() -> rt::Task<bool> { co_return rt::on_runtime_worker(); };
        spawned_on_worker = co_await rt::asio::co_spawn(rt::Runtime::global().executor(), probe(), rt::asio::use_awaitable);
    };
    connect_filter();
    ASSERT_TRUE(raise(CallbackType::NotifyDelete));
    front->wait_idle();
    EXPECT_TRUE(spawned_on_worker);
    auto answers = layer->recorder().executes();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, cf::status::kSuccess);
    EXPECT_FALSE(std::filesystem::exists(b("f.txt")));
    // The operation itself ran on the layer's callback thread, and the completion came too.
    auto seen = filter->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].on_runtime_worker);
    EXPECT_EQ(seen[1].type, CallbackType::NotifyDeleteCompletion);
}

TEST_F(BindingTest, ValidateDataIsAlwaysNotSupportedAndARejectedAnswerIsReportedOnStandardError) {
    connect_filter();
    // The layer raises no VALIDATE_DATA of its own; the table is called as the layer would, with
    // a transfer key that is no open ticket, so the answer is refused.
    cf::CallbackInfo info;
    info.connection_key = key;
    info.transfer_key = 987654;
    info.callback_context = callback_context(filter);
    auto table = make_callback_table();
    ::testing::internal::CaptureStderr();
    table->validate_data(info, cf::ValidateDataParams{0, 0, 4096});
    auto err = ::testing::internal::GetCapturedStderr();

    auto answers = layer->recorder().executes_of(OperationType::AckData);
    // The recorder keeps refused answers as well, so the attempt is found here although the layer
    // turned it down.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 0xC000CF0Au);
    EXPECT_EQ(answers[0].offset, 0);
    EXPECT_EQ(answers[0].length, 0);
    // The binding answers this callback itself: the 4096 bytes asked about are not echoed (the
    // answer says 0 and 0), and the provider hears nothing.
    EXPECT_TRUE(filter->seen().empty());
    EXPECT_EQ(err,
              "skyvane: the failure report for `validate_data` was itself rejected (transfer key 987654 is not an open "
              "ticket (0xD000CF0B)); the operation had already failed, and the OS will re-issue the callback\n");
}

TEST_F(BindingTest, ARefusedFailureAnswerWritesOneLineAndAnAcceptedOneNothing) {
    filter->answer = [](CallbackType, const cf::CallbackInfo&) { return failed(ProviderError::not_permitted()); };
    connect_filter();
    create("", {cf::testing::file_record("f.txt", 10, "wsfile:f"), cf::testing::file_record("g.txt", 10, "wsfile:g")});

    // Fails the next AckDelete alone: the answer for f.txt meets the fault, the later one for
    // g.txt does not.
    layer->faults().fail_next(cf::FaultPoint::AckDelete, cf::CfError{cf::hr::kFail, "injected fault"});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(front->remove(p("f.txt")));
    front->wait_idle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "skyvane: the failure report for `notify_delete` was itself rejected (injected fault (0x80004005)); the "
              "operation had already failed, and the OS will re-issue the callback\n");

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(front->remove(p("g.txt")));
    front->wait_idle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(std::filesystem::exists(b("f.txt")));
    EXPECT_TRUE(std::filesystem::exists(b("g.txt")));
}

TEST_F(BindingTest, ACallbackAfterTheProviderWasReleasedNeverReachesItAndIsNotAnswered) {
    // Held by the test as well as by the lambda, so the count can still be read once the filter
    // and its `answer` are destroyed.
    auto calls = std::make_shared<std::atomic<int>>(0);
    filter->answer = [calls](CallbackType, const cf::CallbackInfo&) {
        ++*calls;
        return failed(ProviderError::not_permitted());
    };
    connect_filter();
    create("", {cf::testing::file_record("f.txt", 10, "wsfile:f")});
    std::weak_ptr<TestFilter> weak = filter;
    filter.reset();
    // Holds only if the connected callback context keeps no strong reference to the provider.
    ASSERT_TRUE(weak.expired());

    EXPECT_FALSE(front->remove(p("f.txt")));
    EXPECT_FALSE(front->read(p("f.txt"), 0, 10));
    front->wait_idle();
    EXPECT_EQ(layer->recorder().callbacks_of(CallbackType::NotifyDelete).size(), 1u);  // raised, but dropped
    EXPECT_EQ(*calls, 0);
    EXPECT_TRUE(layer->recorder().executes().empty());
    EXPECT_TRUE(std::filesystem::exists(b("f.txt")));
}

TEST(BindingRecords, FlagWordsReadAsNamedFields) {
    struct ReasonCase {
        std::uint32_t value;
        std::optional<std::string_view> name;
    };
    // 0 and 5 lie on either side of the known range 1 to 4 and give no reason at all, so
    // has_value() is compared before the names.
    for (const auto& c : std::vector<ReasonCase>{{0, std::nullopt}, {1, "UserManually"}, {2, "LowSpace"}, {3, "Inactive"},
                                                 {4, "OsUpgrade"}, {5, std::nullopt}}) {
        auto r = dehydration_reason(c.value);
        EXPECT_EQ(r.has_value(), c.name.has_value()) << c.value;
        if (r && c.name) { EXPECT_EQ(dehydration_reason_name(*r), *c.name); }
    }
    // Flags 0x2, offset 4096 and length 8192: the text gives the end, not the length, so 4096 +
    // 8192 = 12288.
    auto cancel = cancel_fetch_data_info(cf::CancelFetchDataParams{0x2, 4096, 8192});
    EXPECT_FALSE(cancel.timeout);
    EXPECT_TRUE(cancel.user_cancelled);
    EXPECT_EQ(cancel.file_range(), "4096..12288");
    // Here 0x2 means already hydrated, where the cancellation above reads the same bit as
    // cancelled by the user; the 4 is the reason from the table above.
    auto dehydrated = dehydrated_info(cf::DehydrateCompletionParams{0x2, 4});
    EXPECT_FALSE(dehydrated.background);
    EXPECT_TRUE(dehydrated.already_hydrated);
    EXPECT_EQ(dehydrated.reason, DehydrationReason::OsUpgrade);
    auto opened = opened_info(cf::OpenCompletionParams{0x1});
    EXPECT_TRUE(opened.metadata_corrupt);
    EXPECT_FALSE(opened.metadata_unsupported);
}

TEST(BindingBlobs, ABlobUpToTheLimitIsKeptExactlyAndOneByteMoreIsFatal) {
    cf::PlaceholderCreateInfo record;
    std::vector<std::uint8_t> limit(4096, 7);
    set_placeholder_blob(record, limit);
    EXPECT_EQ(record.file_identity, limit);
    // An empty blob clears the 4096 bytes set before: setting replaces and does not append, as the
    // one byte after three shows below.
    set_placeholder_blob(record, {});
    EXPECT_TRUE(record.file_identity.empty());

    ConvertOptions options;
    set_convert_blob(options, std::vector<std::uint8_t>{1, 2, 3});
    set_convert_blob(options, std::vector<std::uint8_t>{9});
    EXPECT_EQ(options.blob, std::vector<std::uint8_t>{9});

    std::vector<std::uint8_t> over(4097, 7);
    // EXPECT_DEATH runs the call in a child process, so the fatal end does not stop the test run,
    // and matches the text against what the child wrote to standard error.
    EXPECT_DEATH(set_placeholder_blob(record, over), "blob size must not exceed 4096 bytes, got 4097 bytes");
    EXPECT_DEATH(set_convert_blob(options, over), "blob size must not exceed 4096 bytes, got 4097 bytes");
}

TEST_F(BindingTest, SyncRootRegistrationIsAskedByIdAndAnUnknownIdIsNotAnError) {
    auto known = sync_root_is_registered("com.quilta.desk!S-1-22-1-0!a@b.c");
    // The outer result tells whether the question could be asked, the inner bool its answer. The
    // known id has to come from the fixture, as nothing here registers it.
    ASSERT_TRUE(known) << known.error().text();
    EXPECT_TRUE(*known);
    auto unknown = sync_root_is_registered("com.quilta.desk!S-1-22-1-0!nobody@b.c");
    ASSERT_TRUE(unknown) << unknown.error().text();
    EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace quilta::skyvane
