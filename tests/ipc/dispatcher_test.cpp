/*
 * Drives the command dispatcher from raw JSON arguments to a recorded answer, checking what a body
 * receives and what text comes back. A test installs bodies with `handle`, then uses
 * `Harness::call`, which dispatches, drains the io_context and returns a copy of the answer, or
 * nullopt when the name was not taken. Bodies are either plain functions or coroutines returning a
 * `Task`, and both must end in one resolve or reject. The recording channel counts its answers, so
 * silence and a double answer are both visible. The last two tests build the `Reply` by hand, to
 * look at moments that `call` passes over.
 */
#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "tests/ipc/fakes.hpp"

namespace quilta::ipc {
namespace {

using testing::Harness;
using nlohmann::json;

// Application state for the state test. The body gets it as a shared_ptr, so what it adds to
// `runs` can be read through the test's own pointer.
struct Probe {
    int runs = 0;
};

// Installs bodies that record their decoded arguments, for commands with every argument shape.
struct DecodingFixture : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so the handlers, `runs` and `seen` start
    // fresh each time.
    Harness h;
    int runs = 0;
    // Text of the last recorded arguments. The `list_failed_uploads` body leaves it alone, so
    // after that call it still holds the previous command's text.
    std::string seen;

    void SetUp() override {
        // The coroutine bodies take their arguments by value, which keeps them in the coroutine
        // frame; a reference could dangle once the dispatching call has returned. The captured
        // `this` is reached through the lambda object, which therefore has to outlive the task.
        h.dispatcher.handle<cmd::ListFailedUploads>(
            [this](CallContext, std::uint32_t limit, std::uint32_t offset) -> Task<Result<FailedUploadPage>> {
                ++runs;
                // The fixed total of 7 and the echoed offset travel back in the answer, which is
                // how this command's argument is checked in place of `seen`.
                co_return FailedUploadPage{7, offset, {}};
                (void)limit;
            });
        h.dispatcher.handle<cmd::RetryUpload>([this](CallContext, std::int32_t job) -> Task<VoidResult> {
            ++runs;
            seen = std::to_string(job);
            co_return VoidResult{};
        });
        h.dispatcher.handle<cmd::SubmitErrorReport>(
            [this](CallContext, std::string description, ReportSource source, std::optional<std::string> email,
                   std::optional<HistorySubject> subject) -> Task<Result<std::string>> {
                ++runs;
                // Arguments are turned back into JSON in parameter order, so an absent optional
                // shows up as `null` and not as a gap.
                seen = encode(description).dump() + " " + encode(source).dump() + " " + encode(email).dump() + " " +
                       encode(subject).dump();
                co_return std::string("report-1");
            });
        // A plain body finishes before its caller goes on, so a reference to the context is enough
        // here.
        h.dispatcher.handle<cmd::SetDefaultContentPolicy>(
            [this](const CallContext&, DefaultContentPolicy p) -> VoidResult {
                ++runs;
                seen = encode(p).dump();
                return {};
            });
        h.dispatcher.handle<cmd::SetBetaUpdatesEnabled>([this](const CallContext&, bool on) -> VoidResult {
            ++runs;
            seen = on ? "on" : "off";
            return {};
        });
    }
};

TEST_F(DecodingFixture, BadArgumentsRejectBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // Decoding converts nothing: the text `4` is no i32, and 2.0 is refused as u32 although its
    // value is whole. 4294967296 is one more than the largest u32 and gives an invalid value,
    // whereas a wrong JSON kind gives an invalid type. For a required argument an explicit null is
    // a type error, not a missing key.
    const Case cases[] = {
        {"retry_upload", json::object(),
         "invalid args `jobId` for command `retry_upload`: command retry_upload missing required key jobId"},
        // The snake_case spelling of a caller key is not the key.
        {"retry_upload", {{"job_id", 4}},
         "invalid args `jobId` for command `retry_upload`: command retry_upload missing required key jobId"},
        {"retry_upload", {{"jobId", "4"}}, "invalid args `jobId` for command `retry_upload`: invalid type: string \"4\", expected i32"},
        {"retry_upload", {{"jobId", nullptr}}, "invalid args `jobId` for command `retry_upload`: invalid type: null, expected i32"},
        {"list_failed_uploads", {{"limit", -1}, {"offset", 0}},
         "invalid args `limit` for command `list_failed_uploads`: invalid value: integer `-1`, expected u32"},
        {"list_failed_uploads", {{"limit", 1.5}, {"offset", 0}},
         "invalid args `limit` for command `list_failed_uploads`: invalid type: floating point `1.5`, expected u32"},
        {"list_failed_uploads", {{"limit", 2.0}, {"offset", 0}},
         "invalid args `limit` for command `list_failed_uploads`: invalid type: floating point `2.0`, expected u32"},
        {"list_failed_uploads", {{"limit", 4294967296ll}, {"offset", 0}},
         "invalid args `limit` for command `list_failed_uploads`: invalid value: integer `4294967296`, expected u32"},
        // The first argument that cannot be taken decides the error.
        {"list_failed_uploads", {{"offset", "x"}},
         "invalid args `limit` for command `list_failed_uploads`: command list_failed_uploads missing required key limit"},
        {"set_beta_updates_enabled", {{"enabled", 1}},
         "invalid args `enabled` for command `set_beta_updates_enabled`: invalid type: integer `1`, expected a boolean"},
        {"set_default_content_policy", {{"policy", "Keep_Files"}},
         "invalid args `policy` for command `set_default_content_policy`: unknown variant `Keep_Files`, expected one of "
         "`on_demand`, `keep_files`, `sync_everything`"},
        {"submit_error_report", {{"description", "d"}, {"source", "Nowhere"}},
         "invalid args `source` for command `submit_error_report`: unknown variant `Nowhere`, expected one of `Login`, "
         "`Troubleshooting`, `FileHistory`"},
        // Record fields inside arguments are snake_case: camelCase there is a missing field.
        {"submit_error_report",
         {{"description", "d"}, {"source", "Login"}, {"attachedHistory", {{"localId", "1"}, {"nodeKind", "file"}}}},
         "invalid args `attachedHistory` for command `submit_error_report`: missing field `local_id`"},
    };
    for (const auto& c : cases) {
        auto a = h.call(c.command, c.args);
        // An empty optional would mean that the name was not recognised, so this must hold before
        // `a` is dereferenced.
        ASSERT_TRUE(a) << c.command;
        EXPECT_FALSE(a->ok) << c.command << " " << c.args.dump();
        // The rejection is itself a JSON string, so the expected text goes through `dump`, which
        // adds the outer quotes and escapes the inner ones.
        EXPECT_EQ(a->json, json(c.error).dump()) << c.args.dump();
        EXPECT_EQ(a->count, 1);
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(DecodingFixture, GoodArgumentsReachTheBody) {
    auto a = h.call("submit_error_report",
                    {{"description", "broken"},
                     {"source", "FileHistory"},
                     {"unknownKey", true},
                     {"attachedHistory", {{"local_id", "42"}, {"node_kind", "file"}, {"extra", 1}}}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"("report-1")");
    // reporterEmail missing reads as null; unknown keys are ignored at both levels.
    EXPECT_EQ(seen, R"("broken" "FileHistory" null {"local_id":"42","node_kind":"file"})");

    // Job ids are signed: -3 passes as an i32, while -1 for the u32 `limit` is refused in the test
    // above.
    a = h.call("retry_upload", {{"jobId", -3}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, "null");  // unit ok value
    EXPECT_EQ(seen, "-3");

    // 4294967295 is the largest u32 and must come back unchanged as the page's offset, without
    // wrapping.
    a = h.call("list_failed_uploads", {{"limit", 10}, {"offset", 4294967295u}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"({"total":7,"offset":4294967295,"entries":[]})");

    a = h.call("set_default_content_policy", {{"policy", "sync_everything"}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(seen, R"("sync_everything")");
    // One run for each of the four calls, so no body was skipped or ran twice.
    EXPECT_EQ(runs, 4);
}

TEST(Dispatcher, RecognisesOnlyExactCatalogueNames) {
    Harness h;
    // The first names differ from `get_login_state` in case, by a missing last letter or by an
    // extra underscore. `dispatch` returns false for a name it does not know and `call` turns that
    // into nullopt, which is not the same as a rejection.
    for (const char* name : {"Get_Login_State", "get_login_stat", "get_login_state_", "", "plugin:store|get", "quit"})
        EXPECT_FALSE(h.call(name)) << name;
    // A catalogue command without a body yet is answered, with an error naming it.
    auto a = h.call("get_sync_status");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, json("Command get_sync_status is not available in this build yet").dump());
}

TEST(Dispatcher, StateIsTakenFirstAndRejectsWhenNotRegistered) {
    Harness h;
    int runs = 0;
    // The extra template argument puts a `shared_ptr<Probe>` ahead of the decoded arguments in the
    // body's parameters.
    h.dispatcher.handle<cmd::SetLogRetentionDays, Probe>(
        [&](const CallContext&, std::shared_ptr<Probe> p, std::uint32_t days) -> VoidResult {
            p->runs += static_cast<int>(days);
            ++runs;
            return {};
        });
    // Not registered: the state error wins even over a missing key.
    auto a = h.call("set_log_retention_days");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->json, json("Command set_log_retention_days needs the application state, which is not registered yet").dump());
    EXPECT_EQ(runs, 0);

    auto probe = std::make_shared<Probe>();
    // Registering the state after the handler is enough, because it is looked up when a call comes
    // in. With `days` 14 the body then raises the probe's `runs` from 0 to 14.
    h.state.manage(probe);
    a = h.call("set_log_retention_days", {{"days", 14}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(probe->runs, 14);
}

TEST(Dispatcher, BodyErrorsAndThrowsBecomeRejections) {
    Harness h;
    h.dispatcher.handle<cmd::GetLogLevel>([](const CallContext&) -> Result<std::string> { return fail("No database connection"); });
    h.dispatcher.handle<cmd::TriggerSync>([](CallContext) -> Task<Result<std::string>> {
        // The `co_return` below is not reached, but its presence makes the lambda a coroutine.
        // Without it the exception would leave at the call of the body and not come out of the
        // running task.
        throw std::runtime_error("boom");
        co_return std::string();
    });
    auto a = h.call("get_log_level");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, R"("No database connection")");
    a = h.call("trigger_sync");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    // A returned error is passed on word for word, as above, while a thrown one is wrapped with
    // the command's name.
    EXPECT_EQ(a->json, R"("Command trigger_sync failed: boom")");
    EXPECT_EQ(a->count, 1);
}

TEST(Dispatcher, AnAnswerThatCannotBeSerialisedIsRejectedWithTheSerialisersMessage) {
    // Linux file names need not be UTF-8.
    const std::string name = "/home/ada/Quilta/caf\xe9.txt";
    // The bodies hold `name` by reference; declared before `h`, it outlives the handlers. Its byte
    // 0xE9 opens a three-byte UTF-8 sequence, but the `.` after it is no continuation byte, so the
    // text is invalid.
    Harness h;
    h.dispatcher.handle<cmd::GetLogLevel>([&](const CallContext&) -> Result<std::string> { return name; });
    h.dispatcher.handle<cmd::TriggerSync>([&](CallContext) -> Task<Result<std::string>> { co_return name; });
    h.dispatcher.handle<cmd::GetSyncStatus>([&](CallContext) -> Task<Result<SyncStatusState>> {
        co_return fail("Failed to read " + name);
    });
    // One command has a plain body and the other a coroutine, so both paths are covered. The body
    // succeeds, yet the caller gets a rejection, because the failure arises when the result is
    // turned into text.
    for (const char* command : {"get_log_level", "trigger_sync"}) {
        auto a = h.call(command);
        ASSERT_TRUE(a) << command;
        EXPECT_FALSE(a->ok) << command;
        EXPECT_EQ(a->count, 1) << command;
        // Only this phrase is compared; the rest of the message holds details such as the position
        // of the byte.
        EXPECT_NE(a->json.find("invalid UTF-8 byte"), std::string::npos) << a->json;
    }
    // A rejection carrying such a name still arrives, the stray byte replaced.
    auto a = h.call("get_sync_status");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    // 0xE9 has become EF BF BD, the UTF-8 form of U+FFFD. If rejections were serialised strictly
    // too, the error itself could not be reported.
    EXPECT_EQ(a->json, "\"Failed to read /home/ada/Quilta/caf\xef\xbf\xbd.txt\"");
}

TEST(Dispatcher, AsyncArmsAnswerLaterAndExactlyOnce) {
    Harness h;
    h.dispatcher.handle<cmd::GetSyncStatus>([](CallContext) -> Task<Result<SyncStatusState>> {
        co_return SyncStatusState{SyncStatusState::Paused{}};
    });
    // `call` drains the io_context before it returns, so the call is built by hand to read the
    // answer between dispatch and run.
    auto answer = std::make_shared<testing::Answer>();
    IpcCall c{"get_sync_status", json::object(), Reply(std::make_shared<testing::RecordingChannel>(answer), "get_sync_status")};
    ASSERT_TRUE(h.dispatcher.dispatch(c));
    EXPECT_EQ(answer->count, 0);  // handed to a task, not answered yet
    // This io_context has not run yet and needs no `restart`; `call` does need one, as a drained
    // context stays stopped.
    h.io.run();
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(answer->json, R"("Paused")");
}

TEST(Reply, ADroppedCallIsRejectedOnceAndLaterAnswersAreIgnored) {
    auto answer = std::make_shared<testing::Answer>();
    {
        // Nothing is sent before the closing brace, so the rejection comes from the destruction of
        // the `Reply`.
        Reply r(std::make_shared<testing::RecordingChannel>(answer), "logout");
    }
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(answer->json, R"("Command logout ended without an answer")");

    auto second = std::make_shared<testing::Answer>();
    Reply r(std::make_shared<testing::RecordingChannel>(second), "logout");
    // The channel overwrites `ok` and raises `count` whenever it is called, so a late rejection
    // that got through would leave `count` at 2 and `ok` false.
    r.resolve(json(1));
    r.reject(json("late"));
    EXPECT_EQ(second->count, 1);
    EXPECT_TRUE(second->ok);
}

}  // namespace
}  // namespace quilta::ipc
