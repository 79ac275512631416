// The world of the sync, upload, file and organisation command tests: the history tests' world
// (dispatcher harness, real AppState and pool on a temporary SQLite file, ManualClock, log
// capture; optionally the fake service) with these commands registered, the upload processor's wake and the reveals recorded.
#pragma once

#include <fmt/format.h>

#include "commands/changes.hpp"
#include "commands/files.hpp"
#include "commands/orgs.hpp"
#include "commands/sync.hpp"
#include "commands/uploads.hpp"
#include "db/helpers/db_time.hpp"
#include "runtime/sync.hpp"
#include "tests/history/service_world.hpp"

namespace quilta::commands::testing {

using history::testing::Json;
using history::testing::kStart;
using history::testing::Opt;

template <class World>
class CommandsWorldOf : public World {
protected:
    using World::app;
    using World::h;
    using World::clock;
    using World::dir;
    using World::sql;
    using World::q;
    void SetUp() override {
        World::SetUp();
        register_sync_commands(h.dispatcher);
        register_upload_commands(h.dispatcher);
        register_change_commands(h.dispatcher);
        register_file_commands(h.dispatcher);
        register_org_commands(h.dispatcher);
        control->executor = timer_io.get_executor();
        control->clock = clock;
        control->sync_task = [this]() -> rt::Task<void> {
            ++sync_runs;
            co_return;
        };
        h.state.manage(control);
        h.state.manage(std::make_shared<FileRevealer>(FileRevealer{[this](const std::string& p) -> VoidResult {
            revealed.push_back(p);
            return {};
        }}));
        app->set_upload_processor_wake(wake);
    }
    void TearDown() override {
        app->cancel_all_timers();
        World::TearDown();
    }

    // How many wakes reached the upload processor since the last ask.
    int wakes() {
        int n = 0;
        while (wake->try_wait()) ++n;
        return n;
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : h.app.events) out.push_back(name + " " + payload);
        return out;
    }
    // A job row; `updated` is seconds after kStart.
    int upload_job(const std::string& state_json, const std::string& category, const std::string& temp_path = "/nonexistent/x",
                   const std::string& target = R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F1"}})",
                   int updated = 0, const std::string& name = "a.txt") {
        const auto stamp = db::rfc3339(kStart + std::chrono::seconds(updated));
        sql(fmt::format("INSERT INTO upload_jobs (file_name, temp_file_path, file_size, target_json, state_json, "
                        "status_category, created_at, updated_at) VALUES ({}, {}, 10, {}, {}, {}, {}, {})",
                        q(name), q(temp_path), q(target), q(state_json), q(category), q("2027-01-01T00:00:00+00:00"), q(stamp)));
        return static_cast<int>(scalar("SELECT MAX(id) FROM upload_jobs"));
    }
    void chunks(int job, int total, int done) {
        for (int i = 1; i <= total; ++i)
            sql(fmt::format("INSERT INTO upload_chunks (job_id, chunk_order, offset_bytes, size_bytes, state, updated_at) "
                            "VALUES ({}, {}, 0, 1, '{}', 'u')",
                            job, i, i <= done ? "done" : "pending"));
    }
    std::int64_t scalar(const std::string& query) {
        auto conn = app->get_db_connection();
        EXPECT_TRUE(conn);
        if (!conn) return -1;
        SQLite::Statement s(conn->db(), query);
        return s.executeStep() ? s.getColumn(0).getInt64() : -1;
    }

    boost::asio::io_context timer_io;  // the SyncTimer's loop is started here and never run
    std::shared_ptr<SyncControl> control = std::make_shared<SyncControl>();
    std::shared_ptr<rt::WakeSignal> wake = std::make_shared<rt::WakeSignal>();
    std::vector<std::string> revealed;
    int sync_runs = 0;
};

using CommandsWorld = CommandsWorldOf<history::testing::HistoryWorld>;
// With the fake service over loopback HTTP, the API client pointed at it.
using ServiceCommandsWorld = CommandsWorldOf<history::testing::ServiceWorld>;

}  // namespace quilta::commands::testing
