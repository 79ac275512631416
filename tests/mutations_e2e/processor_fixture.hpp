// The mutation processor against the fake service over HTTP and a real database file: an
// AppState on a step clock (the gates' wall time), the API context on a clock whose sleeps end
// at once, the sync and refresh services recorded, and helpers that seed rows and run turns.
#pragma once

#include <map>
#include <set>

#include <fmt/format.h>

#include "db/database.hpp"
#include "db/helpers/db_time.hpp"
#include "db/sql.hpp"
#include "mutations/processor.hpp"
#include "state/app_state.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/support/db_rows.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace quilta::mutations::testing {

using namespace std::chrono_literals;
using authorization::RefreshOutcome;

// Members are public: the table rows of the tests arrange through them.
class ProcessorTest : public api::testing::ApiFixture {
public:
    // The base comes first, since the storage handlers are installed on the fake service it
    // provides. The containers are made here so that W1, W2 and S1 exist before a test seeds nodes
    // or a request names them.
    void SetUp() override {
        ApiFixture::SetUp();
        storage = fake::install_storage_handlers(*fake);
        // The callback holds its own reference to the clock, so the service stamps its nodes with
        // the same step-by-step time the gates read, and a test moves both by advancing `wall`.
        storage->wall_now = [w = wall] { return w->wall_now(); };
        {
            std::lock_guard lock(storage->mutex);
            storage->container("workspace", "W1");
            storage->container("workspace", "W2");
            storage->container("share", "S1");
        }
        open_state(db::testing::fast_config());
    }
    // Users go before what they use: the processor holds the state, and the state was given the
    // pool. The database file lies in `dir`, a member, so it outlasts all three.
    void TearDown() override {
        processor.reset();
        state.reset();
        pool.reset();
        ApiFixture::TearDown();
    }

    // A second call swaps in another database along with a new state and a new processor. Whatever
    // a test had set on the old ones, such as a paused container, a hook or a batch size, is gone,
    // so arrange those after this call.
    void open_state(db::PoolConfig config, const std::string& file = "sync_v1.db") {
        processor.reset();
        state.reset();
        pool.reset();
        auto p = db::init_database(dir.path / file, config);
        ASSERT_TRUE(p) << p.error().message;
        pool.emplace(std::move(*p));
        state = std::make_shared<state::AppState>(wall);
        state->set_db_pool(*pool);
        // The exchange is made on condition that no session is there yet, which holds for a state
        // built two lines above.
        state->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", {}, "user-1", "u@example.com", "refresh"});
        processor = std::make_shared<MutationProcessor>();
        processor->app.state = state;
        processor->app.emit = [this](std::string_view e) {
            std::lock_guard lock(mutex);
            emitted.emplace_back(e);
        };
        // The processor shares the state's connectivity object, so a test that flips
        // `state->connectivity->online` changes what the processor sees.
        processor->connectivity = state->connectivity;
        processor->upload_wake = upload_wake;
        // The ids are parameters by value because a coroutine keeps its parameters in its frame.
        // The captured `this` stays in the lambda, so the processor that stores it must outlive
        // the running task.
        processor->services.run_targeted_sync = [this](std::string type, std::string id) -> rt::Task<void> {
            {
                std::lock_guard lock(mutex);
                synced.push_back(type + "/" + id);
            }
            co_return;
        };
        processor->services.notify_filesystem_changed = [this] { ++resyncs; };
        // No new token is put in place: a resend succeeds only because the scripted refusal has
        // been used up by then.
        processor->services.refresh_auth = [this](std::string) -> rt::Task<RefreshOutcome> {
            ++refreshes;
            co_return refresh_outcome;
        };
    }

    // It throws where `exec` asserts, because a fatal gtest assertion can only stand in a function
    // that returns void.
    db::DbConnection conn() {
        auto c = pool->get();
        if (!c) throw std::runtime_error(c.error().message);
        return std::move(*c);
    }
    void exec(const std::string& sql) {
        auto c = conn();
        auto ok = c.exec(sql);
        ASSERT_TRUE(ok) << sql << ": " << ok.error().message;
    }
    std::vector<std::string> dump(const std::string& sql) {
        auto c = conn();
        return quilta::testing::rows_of(c.db(), sql);
    }
    std::string one(const std::string& sql) {
        auto rows = dump(sql);
        return rows.empty() ? "<none>" : rows.front();
    }

    // A folder row of W1 (or another workspace); `server` is the service's id once it has one.
    void folder(const std::string& id, const std::string& parent, const std::optional<std::string>& server,
                const std::string& name = "n", const std::string& workspace = "W1") {
        // The values are pasted into the SQL text, so they must hold no single quote. Without a
        // `server` the column gets an unquoted NULL, which marks a folder the service has not made
        // yet.
        exec(fmt::format("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, "
                         "created, modified, restricted, dmca, locked, server_folder_id) VALUES ('{}', '{}', 'r', '{}', "
                         "'{}', '1', 'c', 'm', 0, 0, 0, {})",
                         id, workspace, name, parent, server ? "'" + *server + "'" : "NULL"));
    }
    // A job of W1 whose last change lies `age` back on the wall clock.
    std::int32_t job(const std::string& type, const std::string& node, const std::string& payload,
                     const std::string& state_json = "\"Pending\"", const std::string& category = "active",
                     std::chrono::seconds age = 60s, const std::string& node_type = "folder",
                     const std::string& container_type = "workspace", const std::string& container_id = "W1",
                     int retry_count = 0) {
        auto c = conn();
        SQLite::Statement q(c.db(),
                            "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
                            "payload_json, state_json, status_category, retry_count, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // One stamp serves as creation and last change. The default of 60 s is past the 5 s quiet
        // period, so such a job is due at once; a negative age gives a stamp in the future.
        const std::string stamp = db::rfc3339(wall->wall_now() - age);
        int i = 1;
        for (const auto* v : {&type, &container_type, &container_id, &node_type, &node, &payload, &state_json, &category})
            q.bind(i++, *v);
        q.bind(i++, retry_count);
        q.bind(i++, stamp);
        q.bind(i++, stamp);
        q.exec();
        // The row id belongs to the connection that inserted, so it is read before `c` goes back
        // to the pool.
        return static_cast<std::int32_t>(c.db().getLastInsertRowid());
    }
    // id|state_json|status_category|retry_count, oldest first.
    std::vector<std::string> jobs() {
        return dump("SELECT id, state_json, status_category, retry_count FROM mutation_jobs ORDER BY id");
    }

    // Nodes of a fake container: "id:type:name:parent", by id.
    void add_remote(const std::string& word, const std::string& container, const std::string& type, const std::string& id,
                    const std::string& name, const std::string& parent = "root") {
        std::lock_guard lock(storage->mutex);
        if (type == "folder") storage->add_folder(word, container, parent, id, name);
        else {
            // Everything that is not a folder is stored as a file and then given its real type,
            // which is how notes get in. `n` refers into the storage, so the lock must still be
            // held.
            auto& n = storage->add_file(word, container, parent, id, name, 3, "h");
            n.type = type;
        }
    }
    std::vector<std::string> remote(const std::string& word = "workspace", const std::string& container = "W1") {
        // The root is left out and an empty parent is shown as "root". Each entry is type, name
        // and parent without the id, and the sort is by that text, so files come before folders.
        std::lock_guard lock(storage->mutex);
        std::vector<std::string> out;
        for (const auto& [id, n] : storage->container(word, container).nodes)
            if (id != "root") out.push_back(n.type + ":" + n.name + ":" + (n.parent.empty() ? "root" : n.parent));
        std::sort(out.begin(), out.end());
        return out;
    }
    // "METHOD path field=value&..." of every storage request, in arrival order.
    std::vector<std::string> storage_requests() {
        std::vector<std::string> out;
        for (const auto& r : fake->requests()) {
            if (r.path.find("/storage/") == std::string::npos) continue;
            std::string line = r.method + " " + r.path;
            std::string sep = " ";
            for (const auto& [k, v] : r.form()) {
                line += sep + k + "=" + v;
                sep = "&";
            }
            out.push_back(line);
        }
        return out;
    }

    TurnEnd turn() { return run(run_mutation_turn(*processor)); }
    // Turns, each after enough time for any gate, until no job waits to run (or `limit` turns).
    void settle(int limit = 30) {
        // Both clocks move: `wall` for the gates and `clock` for the API context. 301 s exceeds
        // the longest wait seen in the tests, 300 s. Reaching the limit is no failure here, so
        // callers must check the end state themselves.
        for (int i = 0; i < limit; ++i) {
            if (one("SELECT COUNT(*) FROM mutation_jobs WHERE status_category IN ('active', 'retrying', 'paused')") == "0")
                return;
            wall->advance(301s);
            clock->advance(301'000ms);
            turn();
        }
    }

    // Members are destroyed in reverse order, so the directory stands first to be removed after
    // the pool that has a file open in it.
    db::testing::TempDir dir;
    std::optional<db::DbPool> pool;
    std::shared_ptr<api::testing::StepClock> wall = std::make_shared<api::testing::StepClock>();
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<MutationProcessor> processor;
    std::shared_ptr<fake::StorageEndpoints> storage;
    std::shared_ptr<rt::WakeSignal> upload_wake = std::make_shared<rt::WakeSignal>();
    // It guards `emitted` and `synced`, which the callbacks may fill from the runtime's threads.
    std::mutex mutex;
    std::vector<std::string> emitted, synced;
    std::atomic<int> resyncs{0}, refreshes{0};
    RefreshOutcome refresh_outcome = RefreshOutcome::Refreshed;
};

// Doubled braces are fmt's escape for single ones: ("x", "y") gives
// {"Rename":{"old_name":"x","new_name":"y"}}. The names are not JSON-escaped, so they must hold no
// quote or backslash.
inline std::string rename_payload(const std::string& from, const std::string& to) {
    return fmt::format(R"({{"Rename":{{"old_name":"{}","new_name":"{}"}}}})", from, to);
}
inline std::string mkdir_payload(const std::string& parent, const std::string& name, const std::string& temp) {
    return fmt::format(R"({{"Mkdir":{{"parent_id":"{}","name":"{}","temp_id":"{}"}}}})", parent, name, temp);
}
// Tests compare a stored payload with this text literally, so the key order and the missing spaces
// matter.
inline std::string move_payload(const std::string& from, const std::string& to) {
    return fmt::format(R"({{"Move":{{"old_parent_id":"{}","new_parent_id":"{}"}}}})", from, to);
}

}  // namespace quilta::mutations::testing
