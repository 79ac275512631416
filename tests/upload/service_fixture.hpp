// The upload fixture against the fake service over HTTP: an API context pointing at it, a
// signed-in state, staged copies in a temporary folder and a recording clean-up.
#pragma once

#include <fstream>

#include "quilta/api/context.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"
#include "tests/upload/upload_fixture.hpp"
#include "upload/steps.hpp"

namespace quilta::upload::testing {

class ServiceTest : public UploadTest {
protected:
    // Parallel chunk tasks write their progress while others commit: on a loaded machine a commit
    // can outlast the tests' short busy timeout, so these use the program's own.
    ServiceTest() { pool_config_.busy_timeout_ms = db::PoolConfig{}.busy_timeout_ms; }
    void SetUp() override {
        UploadTest::SetUp();
        account = fake::install_account_handlers(*fake);
        uploads = fake::install_upload_handlers(*fake);
        api::ApiConfig config;
        config.api_base_url = fake->base_url();
        config.web_base_url = fake->base_url();
        // The request timeout stays the program's: the fake assembles a completed upload while
        // the client waits, and 256 MiB on a loaded machine's disk outlasted 5 s.
        config.client.connect_timeout = std::chrono::milliseconds(2000);
        api_ctx = std::make_shared<api::ApiContext>(config, std::make_shared<api::testing::JumpClock>());
        api::install_api_context(api_ctx);
        app->replace_auth_session_if_unchanged(
            std::nullopt, state::AuthSession{"tok", clock->wall_now() + std::chrono::hours(24), "user-1", "u@example.com", "r"});
        processor.cleanup = [this](const UploadProcessor&, db::UploadJob job, std::optional<std::string> id) -> rt::Task<VoidResult> {
            std::lock_guard lock(events_mutex);
            cleaned.push_back(job.id);
            (void)id;
            co_return VoidResult{};
        };
    }
    void TearDown() override {
        wait_for_job_drivers();  // while the service they talk to still answers
        api::install_api_context(nullptr);
        api_ctx.reset();
        fake.reset();
        UploadTest::TearDown();
    }

    std::string staged(const std::string& name, const std::string& content) {
        const auto path = (dir.path / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // A job row with the given columns; created_at is `age` before the clock's now.
    std::int32_t job_row(const std::string& target, const std::string& path, const std::string& state,
                         std::chrono::seconds age = std::chrono::seconds(100)) {
        const auto id = add_upload(conn().db(), target, path);
        SQLite::Statement q(conn().db(), "UPDATE upload_jobs SET state_json = ?, created_at = ? WHERE id = ?");
        q.bind(1, state);
        q.bind(2, db::rfc3339(clock->wall_now() - age));
        q.bind(3, id);
        q.exec();
        return id;
    }
    std::string state_of(std::int32_t id) {
        SQLite::Statement q(conn().db(), "SELECT state_json FROM upload_jobs WHERE id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getString() : "<gone>";
    }
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(std::move(task));
    }

    std::unique_ptr<fake::FakeService> fake = std::make_unique<fake::FakeService>();
    std::shared_ptr<fake::AccountEndpoints> account;
    std::shared_ptr<fake::UploadEndpoints> uploads;
    std::shared_ptr<api::ApiContext> api_ctx;
    std::vector<std::int32_t> cleaned;
};

}  // namespace quilta::upload::testing
