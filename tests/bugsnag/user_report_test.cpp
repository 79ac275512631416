/*
 * Drives the error report command from the page's call to the request the endpoint receives.
 * ReportWorld sets up a temporary folder, a fake endpoint, the app state and a Calls, which stands
 * in for the window and owns the dispatcher. A submitted call runs on the runtime's threads and
 * comes back through Channel as an answer and through App as a status event; both are recorded
 * under one mutex, and the test thread waits on the condition variable. The answer holds the
 * report's id, and received() waits for that id's status before it reads what the endpoint got.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "commands/bugsnag.hpp"
#include "db/database.hpp"
#include "db/helpers/settings.hpp"
#include "db/helpers/transfer_history.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"
#include "tests/bugsnag/fixtures.hpp"

namespace quilta::bugsnag {
namespace {

using namespace std::chrono_literals;
using testing::names_in;
using testing::read_text;
using testing::TempDir;

using testing::kNow;

// The shell's side of calls whose asynchronous bodies run on the program's runtime: answers and
// events are waited for, bounded.
struct Calls {
    struct Channel : ipc::ReplyChannel {
        Calls* owner;
        explicit Channel(Calls* o) : owner(o) {}
        // A delay stands for the time the answer takes to reach the page.
        void resolve(std::string json) override {
            // Sleeps before the answer is recorded, so an event sent too early would come ahead of
            // it in order.
            std::this_thread::sleep_for(owner->answer_delay);
            owner->settle(true, std::move(json));
        }
        void reject(std::string json) override { owner->settle(false, std::move(json)); }
    };
    struct App : ipc::AppHandle {
        Calls* owner;
        explicit App(Calls* o) : owner(o) {}
        void exit(int) override {}
        void emit(std::string_view event, const ipc::Json& payload) override {
            std::lock_guard lock(owner->mutex);
            owner->events.emplace_back(std::string(event), payload);
            owner->order.emplace_back(event);
            owner->cv.notify_all();
        }
    };
    std::mutex mutex;
    std::condition_variable cv;
    // True stands for resolve and false for reject; the text is the JSON that came with it. One
    // slot is enough because call() empties it first and handles one call at a time.
    std::optional<std::pair<bool, std::string>> answer;
    std::vector<std::pair<std::string, ipc::Json>> events;
    std::vector<std::string> order;  // "answer" and the events' names, as they reached the window
    std::chrono::milliseconds answer_delay{0};
    ipc::ManagedState state;
    App app{this};
    // Built after state and app, which it is given. Bodies are detached on the global runtime, so
    // dispatch can return before they finish, and the tests learn of their progress from the
    // answer and the events.
    ipc::Dispatcher dispatcher{state, app, [](ipc::Task<void> task, std::string name) {
                                   rt::spawn_detached(rt::Runtime::global().executor(), std::move(task), std::move(name));
                               }};

    void settle(bool ok, std::string json) {
        std::lock_guard lock(mutex);
        answer.emplace(ok, std::move(json));
        order.emplace_back("answer");
        cv.notify_all();
    }
    std::pair<bool, std::string> call(std::string command, nlohmann::json args) {
        {
            std::lock_guard lock(mutex);
            // Without this the wait below would be satisfied at once by the previous call's
            // answer.
            answer.reset();
        }
        ipc::IpcCall c{command, std::move(args), ipc::Reply(std::make_shared<Channel>(this), command)};
        EXPECT_TRUE(dispatcher.dispatch(c));
        c = ipc::IpcCall{};
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so an answer that came before the lock was
        // taken is not missed. After 20 s without one the test fails instead of hanging.
        EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return answer.has_value(); }));
        return answer.value_or(std::pair<bool, std::string>{false, "no answer"});
    }
    // The first "error-report-status" about `id`.
    std::optional<ipc::Json> status_of(const std::string& id) {
        std::unique_lock lock(mutex);
        std::optional<ipc::Json> found;
        // Past events are kept and searched too, so a status that arrived before this call is
        // found at once. After 20 s the result stays empty and the caller's comparison fails.
        cv.wait_for(lock, 20s, [&] {
            for (const auto& [name, payload] : events)
                if (name == kReportStatusEvent && payload.value("id", "") == id) found = payload;
            return found.has_value();
        });
        return found;
    }
};

// The environment's functions capture this, so a ReportWorld has to stay where it was built. It
// starts signed out and without a database; a test adds these with sign_in and open_database.
struct ReportWorld {
    TempDir dir;
    testing::Endpoint endpoint;
    ReportingConfig config;
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
    Calls calls;

    ReportWorld() : config(testing::config_in(dir.path)) {
        calls.state.manage(app);
        commands::ReportCommandEnv env;
        env.config = [this] { return &config; };
        // Built anew for each report. The fixed time makes ages, such as those of the transfers,
        // the same on every run.
        env.inputs = [this] {
            UserReportInputs in;
            in.saved_log_level = [] { return std::optional<std::string>("debug"); };
            in.log_dir = [this] { return Result<std::filesystem::path>(config.log_dir); };
            in.now = kNow;
            return in;
        };
        env.send_options = [this] { return endpoint.options(); };
        commands::register_report_commands(calls.dispatcher, env);
    }
    void open_database() {
        auto pool = db::init_database(dir.path / "sync_v1.db");
        ASSERT_TRUE(pool) << pool.error().message;
        app->set_db_pool(std::move(*pool));
    }
    void sign_in() {
        app->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", kNow + 1h, "u-7", "me@example.com", "r"});
    }
    // The answer is a JSON string, so it is parsed to get the bare id. A refused call fails the
    // test and gives an empty id.
    std::string submit(nlohmann::json args) {
        auto [ok, json] = calls.call("submit_error_report", std::move(args));
        EXPECT_TRUE(ok) << json;
        return ok ? nlohmann::json::parse(json).get<std::string>() : std::string();
    }
    // The report as the endpoint received it.
    nlohmann::json received(const std::string& id) {
        // Waiting for the status comes first: it tells that the endpoint has taken the report,
        // which is then the last one stored.
        EXPECT_EQ(calls.status_of(id), (ipc::Json{{"id", id}, {"state", "sent"}}));
        return endpoint.service.with_account([](fake::FakeAccount& a) { return a.crash_reports.back(); });
    }
};

TEST(UserReport, SignedInReportCarriesTheSnapshotAndIsSent) {
    ReportWorld w;
    w.open_database();
    w.sign_in();
    {
        // The block gives the connection back before the report is submitted.
        auto conn = w.app->get_db_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("BEGIN"));
        // 600 rows five seconds apart reach back 2995 s, so the count and not their age limits the
        // report: f0 to f499 are kept.
        for (int i = 0; i < 600; ++i) {
            auto row = db::new_transfer_history_row("upload", "completed", fmt::format("f{}.txt", i), i, "ws-1", std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt, kNow - std::chrono::seconds(5 * i));
            ASSERT_TRUE(db::insert_transfer_history(row, *conn));
        }
        auto old = db::new_transfer_history_row("download", "failed", "old.txt", 1, std::nullopt, "sh-1", "gone",
                                                std::nullopt, std::nullopt, kNow - 49h);
        ASSERT_TRUE(db::insert_transfer_history(old, *conn));
        ASSERT_TRUE(conn->exec("COMMIT"));
        ASSERT_TRUE(conn->exec("INSERT INTO settings (key, value) VALUES ('fp_last_full_enum', '{\"at\":1}')"));
        // Two entries belong to L1 and one to L2, which the second report must leave out. The
        // middle row has codes that come out as Unknown and data that does not parse.
        ASSERT_TRUE(conn->exec(
            "INSERT INTO file_history (node_kind, local_id, server_id, workspace_id, share_id, change_type, origin, "
            "change_data, current_path, created) VALUES "
            "('file', 'L1', NULL, 'ws-1', NULL, 6, 1, '{\"upload_job_id\":41}', '/a/x.txt', '2026-01-01T00:00:01.000000Z'), "
            "('file', 'L1', 'S1', 'ws-1', NULL, 9, 3, 'not json', NULL, '2026-01-01T00:00:02.000000Z'), "
            "('file', 'L2', NULL, 'ws-1', NULL, 1, 1, '{}', NULL, '2026-01-01T00:00:03.000000Z')"));
    }
    // The quote and the backslash show that the path is escaped in the mount text, and the half
    // second that the time keeps its fraction.
    w.app->set_mount_state(state::MountState::mounted("/home/u/Qu\"il\\ta", kNow + 500ms));
    w.app->cadence.sync_paused_by_user = true;
    // This flag goes into the report but does not hold it back; received() still sees it sent.
    w.app->connectivity->online = false;

    const auto id = w.submit({{"description", "It broke"}, {"source", "Troubleshooting"}, {"reporterEmail", "typed@x.y"}});
    // Stops the test here, as received() would wait 20 s for the status of an empty id.
    ASSERT_EQ(id.size(), 36u);
    const auto got = w.received(id);
    const auto& e = got["events"][0];
    EXPECT_EQ(e["context"], "Troubleshooting page");
    EXPECT_EQ(e["user"], (nlohmann::json{{"id", "u-7"}, {"email", "me@example.com"}})) << "the session wins";
    EXPECT_EQ(e["exceptions"][0]["message"], "It broke");
    EXPECT_EQ(e["exceptions"][0]["stacktrace"][0]["method"], "submit_error_report");
    EXPECT_EQ(e["device"]["osName"], "linux");
    const auto& md = e["metaData"];
    const auto& transfers = md["transferHistory"];
    ASSERT_EQ(transfers.size(), 500u);
    EXPECT_EQ(transfers[0]["fileName"], "f0.txt");
    EXPECT_EQ(transfers[499]["fileName"], "f499.txt");
    EXPECT_EQ(transfers[0], (nlohmann::json{{"direction", "upload"}, {"status", "completed"}, {"fileName", "f0.txt"},
                                           {"fileSize", 0}, {"createdAt", db::micros_z(kNow)}, {"workspaceId", "ws-1"}}))
        << "null columns leave their keys out";
    EXPECT_EQ(md["appState"], (nlohmann::json{{"mountState", "Mounted { mount_path: \"/home/u/Qu\\\"il\\\\ta\", mounted_at: 2026-01-02T03:04:05.500Z }"},
                                              {"logLevel", "debug"},
                                              {"syncPaused", true},
                                              {"online", false},
                                              {"extensionStatus", "n/a"},
                                              {"fileProviderHealth", nullptr},
                                              {"lastFullEnumeration", {{"at", 1}}},
                                              {"lastDomainEvent", nullptr}}));
    // This submission names no subject, so the file history stays empty although the table has
    // rows.
    EXPECT_EQ(md["fileHistory"], (nlohmann::json{{"subject", nullptr}, {"entries", nlohmann::json::array()}}));
    EXPECT_EQ(md["build"], (nlohmann::json{{"commit", "abc1234"}}));
    // The tabs go out in key order.
    const auto body = w.endpoint.service.requests_to("").back().body;
    std::size_t at = 0;
    // Each search starts at the tab found before, so a tab that only comes earlier is not found.
    for (const char* tab : {"\"appState\"", "\"build\"", "\"fileHistory\"", "\"finderExtensionLogs\"", "\"logs\"", "\"transferHistory\""}) {
        const auto next = body.find(tab, at);
        ASSERT_NE(next, std::string::npos) << tab;
        at = next;
    }
    EXPECT_TRUE(names_in(w.config.outbox_dir).empty());

    const auto again = w.submit({{"description", "It broke"},
                                 {"source", "FileHistory"},
                                 {"attachedHistory", {{"local_id", "L1"}, {"node_kind", "file"}}}});
    const auto second = w.received(again)["events"][0];
    EXPECT_NE(second["groupingHash"], e["groupingHash"]) << "no two reports share a grouping hash";
    const auto& entries = second["metaData"]["fileHistory"]["entries"];
    ASSERT_EQ(entries.size(), 2u) << "only the subject's entries, newest first";
    // An unknown code keeps its number beside the name, and data that is not JSON becomes null
    // rather than failing the report.
    EXPECT_EQ(entries[0]["changeType"], "Unknown");
    EXPECT_EQ(entries[0]["changeTypeCode"], 9);
    EXPECT_EQ(entries[0]["origin"], "Unknown");
    EXPECT_TRUE(entries[0]["changeData"].is_null());
    EXPECT_EQ(entries[0]["serverId"], "S1");
    // No upload job 41 was stored, so its id is given with the status missing.
    EXPECT_EQ(entries[1]["changeData"], (nlohmann::json{{"uploadJob", {{"id", 41}, {"status", "missing"}}}}));
    EXPECT_TRUE(entries[1]["serverId"].is_null());
    EXPECT_EQ(second["metaData"]["fileHistory"]["subject"], (nlohmann::json{{"localId", "L1"}, {"nodeKind", "file"}}));
}

TEST(UserReport, SignedOutReportKeepsItsSubjectAndTheTypedAddress) {
    struct Case {
        nlohmann::json email;  // null: not passed
        nlohmann::json user;
    };
    // Spaces and tabs around the address are dropped; if nothing is left, the report has no user,
    // just as when no address is passed.
    const Case cases[] = {{" typed@x.y\t", {{"email", "typed@x.y"}}}, {"   ", nullptr}, {nullptr, nullptr}};
    ReportWorld w;
    for (const auto& c : cases) {
        nlohmann::json args{{"description", ""},
                            {"source", "FileHistory"},
                            {"attachedHistory", {{"local_id", "L1"}, {"node_kind", "file"}}}};
        if (!c.email.is_null()) args["reporterEmail"] = c.email;
        const auto id = w.submit(args);
        const auto got = w.received(id);
        const auto& e = got["events"][0];
        // e is const, and reading a missing key of a const object with [] is undefined, so
        // contains comes first.
        EXPECT_EQ(e.contains("user") ? e["user"] : nlohmann::json(nullptr), c.user) << c.email;
        EXPECT_EQ(e["context"], "File history page");
        EXPECT_EQ(e["exceptions"][0]["message"], "");
        const auto& md = e["metaData"];
        // No database is open: the lists are empty, but the report still goes out and keeps the
        // subject it was given.
        EXPECT_EQ(md["transferHistory"], nlohmann::json::array());
        EXPECT_EQ(md["fileHistory"], (nlohmann::json{{"subject", {{"localId", "L1"}, {"nodeKind", "file"}}},
                                                     {"entries", nlohmann::json::array()}}));
        EXPECT_TRUE(md["appState"]["lastFullEnumeration"].is_null());
        EXPECT_EQ(md["logs"]["recentLines"], nlohmann::json::array({"a line"}));
        EXPECT_EQ(md["finderExtensionLogs"], (nlohmann::json{{"recentLines", nlohmann::json::array()}}));
    }
}

TEST(UserReport, RefusalsAndAFailingOutbox) {
    ReportWorld w;
    auto [ok, json] = w.calls.call("submit_error_report", {{"description", "x"}, {"source", "Settings"}});
    EXPECT_FALSE(ok);
    EXPECT_NE(json.find("unknown variant `Settings`, expected one of `Login`, `Troubleshooting`, `FileHistory`"), std::string::npos)
        << json;

    // The outbox folder's place is taken by a file.
    testing::write_text(w.config.outbox_dir, "in the way");
    // A save that fails rejects the call with the reason as a JSON string, and nothing is posted.
    std::tie(ok, json) = w.calls.call("submit_error_report", {{"description", "x"}, {"source", "Login"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(nlohmann::json::parse(json).get<std::string>().starts_with("Failed to save report: ")) << json;
    EXPECT_EQ(w.endpoint.posts(), 0u);
    EXPECT_TRUE(w.calls.events.empty()) << "no flush was started";
}

TEST(UserReport, TheFlushTaskTellsWhereTheReportEndedUp) {
    ReportWorld w;
    struct Case {
        int status;
        bool another_flush_running;
        const char* state;
    };
    // A flush of crash reports waiting on its endpoint does not hold the user's report.
    const Case cases[] = {{202, true, "sent"}, {400, false, "failed"}, {202, false, "sent"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        auto id = enqueue_report(w.config.outbox_dir, testing::small_payload(), kUserReportKind);
        ASSERT_TRUE(id);
        std::future<FlushSummary> running;
        if (c.another_flush_running) {
            // A separate outbox for the other flush. running.get() comes before the end of this
            // block, so the flush is over before the folder goes.
            TempDir other;
            ASSERT_TRUE(enqueue_report(other.path, testing::small_payload(), "crash"));
            w.endpoint.service.script("", fake::Script::fault_of(fake::Fault::Hold));
            running = std::async(std::launch::async, [&w, path = other.path] { return w.endpoint.flush(path); });
            while (w.endpoint.service.held() == 0) std::this_thread::yield();
            // The other flush's request is still held here. If this call waited for that flush it
            // would never return, since the release comes after it.
            rt::block_on(commands::run_report_flush_task(w.calls.app, w.config.outbox_dir, *id, w.endpoint.options()));
            w.endpoint.service.release_held();
            running.get();
        } else {
            w.endpoint.service.script("", fake::Script::status(c.status));
            rt::block_on(commands::run_report_flush_task(w.calls.app, w.config.outbox_dir, *id, w.endpoint.options()));
        }
        EXPECT_EQ(w.calls.status_of(*id), (ipc::Json{{"id", *id}, {"state", c.state}}));
        // Takes away a file that may remain, so the next row's flush has only its own report.
        // remove gives no error if there is none.
        std::filesystem::remove(w.config.outbox_dir / (*id + ".json"));
    }
}

// The page learns the report's id from the answer and matches its status by it: the send starts
// once the answer is on its way, however long the answer takes to arrive.
TEST(UserReport, TheReportsStatusReachesTheWindowAfterTheAnswerThatNamesIt) {
    ReportWorld w;
    w.endpoint.service.script("", fake::Script::status(202));
    // Long enough that a send started before the answer would show up first in order.
    w.calls.answer_delay = 300ms;
    const auto id = w.submit({{"description", "It broke"}, {"source", "Troubleshooting"}});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(w.calls.status_of(id), (ipc::Json{{"id", id}, {"state", "sent"}}));
    std::lock_guard lock(w.calls.mutex);
    // The whole list is compared, so a second status event would fail too.
    EXPECT_EQ(w.calls.order, (std::vector<std::string>{"answer", std::string(kReportStatusEvent)}));
}

}  // namespace
}  // namespace quilta::bugsnag
