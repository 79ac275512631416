// The housekeeping run as a sign-in against the fake service starts it: the first run at once, on
// the user's real database file, the next one 300 s later on the session's clock.
#include <atomic>

#include <fmt/format.h>

#include "db/helpers/db_time.hpp"
#include "sync/housekeeping/mod.hpp"
#include "tests/authorization/session_fixture.hpp"

namespace quilta::authorization::testing {
namespace {

using StateSlot = std::shared_ptr<std::shared_ptr<state::AppState>>;

rt::Task<void> counted_run(StateSlot slot, std::shared_ptr<std::atomic<int>> finished) {
    auto state = *slot;
    co_await sync::run_housekeeping(state);
    finished->fetch_add(1);
}

class HousekeepingLoginTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        session.reset();
        SessionHooks hooks;
        hooks.run_housekeeping = [slot = slot, finished = finished] { return counted_run(slot, finished); };
        session = make_session(std::move(hooks));
        *slot = session->app_state_ptr();
    }
    long long tombstones() {
        auto conn = session->app_state().get_db_connection();
        EXPECT_TRUE(conn);
        SQLite::Statement q(conn->db(), "SELECT COUNT(*) FROM node_tombstones");
        EXPECT_TRUE(q.executeStep());
        return q.getColumn(0).getInt64();
    }
    StateSlot slot = std::make_shared<std::shared_ptr<state::AppState>>();
    std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
};

TEST_F(HousekeepingLoginTest, ASignInRunsHousekeepingAtOnceAndThenEveryFiveMinutes) {
    ASSERT_TRUE(sign_in(session));
    ASSERT_TRUE(wait_until([&] { return finished->load() == 1; }));
    ASSERT_TRUE(state_clock->wait_sleeping(300s));

    // A delete seen two hours ago: the next run prunes its tombstone.
    {
        auto conn = session->app_state().get_db_connection();
        ASSERT_TRUE(conn);
        const auto seen = db::micros_z(session->app_state().clock().wall_now() - std::chrono::hours(2));
        ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO node_tombstones (container_type, container_id, node_id, "
                                           "node_kind, deleted_at) VALUES ('workspace', 'W1', 'n1', 'file', '{}')",
                                           seen)));
    }
    state_clock->advance(299s);
    ASSERT_TRUE(state_clock->wait_sleeping(1s));  // the timer still waits for the rest of its interval
    EXPECT_EQ(finished->load(), 1);
    EXPECT_EQ(tombstones(), 1);

    state_clock->advance(1s);
    ASSERT_TRUE(wait_until([&] { return finished->load() == 2; }));
    EXPECT_EQ(tombstones(), 0);
    ASSERT_TRUE(state_clock->wait_sleeping(300s));
}

}  // namespace
}  // namespace quilta::authorization::testing
