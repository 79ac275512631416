// The world of the sync tests: the fake service with its storage and account endpoints, a login
// session on an AppState whose pool holds a freshly migrated database, and the sync's token
// refresher bound to that session (or a scripted one).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "state/app_state.hpp"
#include "sync/api.hpp"
#include "tests/authorization/session_fixture.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace quilta::sync::testing {

using namespace std::chrono_literals;
using api::testing::events;

class SyncWorld : public authorization::testing::SessionFixture {
protected:
    // A fixture may change it in its constructor, before SetUp opens the database.
    db::PoolConfig pool_config = db::testing::fast_config();
    void SetUp() override {
        SessionFixture::SetUp();
        storage = fake::install_storage_handlers(*fake);
        auto pool = db::init_database(db_dir.path / "sync_v1.db", pool_config);
        ASSERT_TRUE(pool) << pool.error().message;
        app().set_db_pool(std::move(*pool));
        previous_refresher = set_auth_refresher([this](state::AppState&, std::string refused) -> rt::Task<RefreshOutcome> {
            co_return co_await authorization::refresh_auth_single_flight(session, std::move(refused));
        });
    }
    void TearDown() override {
        set_auth_refresher(std::move(previous_refresher));
        app().clear_db_pool();
        SessionFixture::TearDown();
    }

    state::AppState& app() { return session->app_state(); }
    db::DbConnection conn() {
        auto c = app().get_db_connection();
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    // Installs a login session with `token` (no login jobs run); the service accepts only
    // `accepted` (empty: any).
    void log_in(const std::string& token, std::set<std::string> accepted = {},
                std::chrono::system_clock::time_point expires = std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000))) {
        state::AuthSession s{token, expires, "user-1", "user@example.com", "r0"};
        ASSERT_TRUE(app().replace_auth_session_if_unchanged(app().get_auth_session(), s));
        fake->with_account([&](fake::FakeAccount& a) { a.valid_access_tokens = std::move(accepted); });
    }
    void add_folder(const std::string& ws, const std::string& parent, const std::string& id, const std::string& name) {
        std::lock_guard lock(storage->mutex);
        storage->add_folder("workspace", ws, parent, id, name);
    }
    std::size_t listings(const std::string& ws, const std::string& folder = "root") const {
        return fake->count("v1.0/workspace/" + ws + "/storage/" + folder + "/list");
    }

    db::testing::TempDir db_dir;
    std::shared_ptr<fake::StorageEndpoints> storage;
    AuthRefresher previous_refresher;
};

}  // namespace quilta::sync::testing
