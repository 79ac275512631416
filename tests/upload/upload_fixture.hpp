// An upload processor over a real database, a manual clock and a recorded event stream.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/upload/upload_rows.hpp"
#include "upload/processor.hpp"

namespace quilta::upload::testing {

inline rt::Executor ex() { return rt::Runtime::global().executor(); }

class UploadTest : public db::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        clock = std::make_shared<rt::ManualClock>(ex());
        app = std::make_shared<state::AppState>(clock, 4);
        app->set_db_pool(pool());
        processor = make_upload_processor({app, [this](std::string_view e) { record_event(e); }});
    }
    void TearDown() override {
        wait_for_job_drivers();
        processor = {};
        app.reset();
        DbTest::TearDown();
    }

    // The processor's stop waits for its job drivers only so long, and a driver still running
    // holds this fixture's recorders: the fixture waits for every driver to end before it goes.
    void wait_for_job_drivers() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (processor.claims && processor.claims->size() > 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << processor.claims->size() << " upload job drivers still running";
                return;
            }
            (void)rt::wait_for_detached_tasks(std::chrono::milliseconds(20));
        }
    }

    void record_event(std::string_view e) {
        std::lock_guard lock(events_mutex);
        events.emplace_back(e);
    }
    std::vector<std::string> take_events() {
        std::lock_guard lock(events_mutex);
        return std::exchange(events, {});
    }

    // Whether the processor's wake handle holds a permit; takes it.
    bool take_wake() {
        auto woke = std::make_shared<std::atomic<bool>>(false);
        rt::CancellationToken stop;
        rt::spawn_detached(ex(), [](std::shared_ptr<rt::WakeSignal> w, rt::CancellationToken stop,
                                    std::shared_ptr<std::atomic<bool>> woke) -> rt::Task<void> {
            const bool got = co_await w->wait(stop);
            woke->store(got);
        }(processor.wake, stop, woke), "wake probe");
        clock->settle();
        stop.cancel();
        clock->settle();
        return woke->load();
    }

    db::UploadJob job(std::int32_t id) { return *db::load_upload_job_by_id(conn(), id); }

    std::shared_ptr<rt::ManualClock> clock;
    std::shared_ptr<state::AppState> app;
    UploadProcessor processor;
    std::mutex events_mutex;
    std::vector<std::string> events;
};

}  // namespace quilta::upload::testing
