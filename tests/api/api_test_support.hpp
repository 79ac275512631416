// Shared fixture of the API client tests: the fake service, an ApiContext pointing at it with
// short real time-outs, a clock whose sleeps complete at once (moving its time forward), and
// helpers to read captured log events.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/request.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "tests/support/fake_service/fake_service.hpp"

namespace quilta::api::testing {

using namespace std::chrono_literals;

// Time moves only by sleeping: a sleep returns at once and leaves now() at its deadline. Waits
// of the code under test are recorded, and nothing waits for real.
class JumpClock : public rt::Clock {
public:
    Mono now() const override { return Mono(std::chrono::nanoseconds(offset_.load())); }
    Wall wall_now() const override {
        return Wall(std::chrono::seconds(1'800'000'000)) + std::chrono::duration_cast<Wall::duration>(now().time_since_epoch());
    }
    rt::Task<bool> sleep_until(Mono deadline, rt::CancellationToken token) override {
        if (parked_ && deadline - now() == *parked_) {
            // Parked: waits until release_parked(), then time is at least its deadline.
            ++parked_count_;
            co_await rt::race(token, park_.cancelled());
            --parked_count_;
            jump_to(deadline);
            co_return !token.is_cancelled();
        }
        if (before_jump_) before_jump_(waits().size());
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()));
            jump_to(deadline);
        }
        co_return !token.is_cancelled();
    }
    // Runs at each sleep that moves time, before it does, with the number of such sleeps before
    // it: a test holds time there until what the code did before the sleep was seen.
    void before_jump(std::function<void(std::size_t)> hook) { before_jump_ = std::move(hook); }
    // Sleeps of exactly `d` do not move time; they wait for release_parked().
    void park(std::chrono::milliseconds d) { parked_ = d; }
    void release_parked() { park_.cancel(); }
    int parked() const { return parked_count_.load(); }
    void advance(std::chrono::milliseconds d) { offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    void jump_to(Mono deadline) {
        auto target = deadline.time_since_epoch().count();
        auto cur = offset_.load();
        while (cur < target && !offset_.compare_exchange_weak(cur, target)) {}
    }
    std::optional<rt::Clock::Duration> parked_;
    std::function<void(std::size_t)> before_jump_;
    rt::CancellationToken park_;
    std::atomic<int> parked_count_{0};
    std::atomic<std::int64_t> offset_{std::chrono::nanoseconds(1h).count()};
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits_;
};

// A loopback port with nothing listening on it.
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Time moves only when the test advances it; the test can see which sleeps are pending.
class StepClock : public rt::Clock {
public:
    Mono now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    Wall wall_now() const override { return Wall(std::chrono::seconds(1'800'000'000)) + std::chrono::duration_cast<Wall::duration>(now().time_since_epoch()); }
    rt::Task<bool> sleep_until(Mono deadline, rt::CancellationToken token) override {
        rt::CancellationToken fire;
        {
            std::lock_guard lock(mutex_);
            if (deadline <= now_) co_return !token.is_cancelled();
            sleepers_.push_back({deadline, fire});
        }
        co_await rt::race(token, fire.cancelled());
        {
            std::lock_guard lock(mutex_);
            std::erase_if(sleepers_, [&](const Sleeper& s) { return s.fire.same_as(fire); });
        }
        co_return !token.is_cancelled();
    }
    void advance(Duration d) {
        std::vector<rt::CancellationToken> due;
        {
            std::lock_guard lock(mutex_);
            now_ += d;
            for (const auto& s : sleepers_)
                if (s.deadline <= now_) due.push_back(s.fire);
        }
        for (auto& f : due) f.cancel();
    }
    // Waits (bounded, real time) until some task sleeps with exactly `remaining` left.
    bool wait_sleeping(Duration remaining) const {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& s : sleepers_)
                    if (s.deadline - now_ == remaining && !s.fire.is_cancelled()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    struct Sleeper {
        Mono deadline;
        rt::CancellationToken fire;
    };
    mutable std::mutex mutex_;
    Mono now_{std::chrono::hours(1)};
    std::vector<Sleeper> sleepers_;
};

struct Event {
    std::string level;
    std::string message;
    nlohmann::json fields;
};

inline std::vector<Event> events(const log::Capture& capture, const std::string& message = {}) {
    std::vector<Event> out;
    for (const auto& line : capture.lines()) {
        auto j = nlohmann::json::parse(line);
        Event e{j.value("level", ""), j["fields"].value("message", ""), j["fields"]};
        if (message.empty() || e.message == message) out.push_back(std::move(e));
    }
    return out;
}

// An ApiContext for the fake service, installed as current for the test's life.
class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    void TearDown() override {
        install_api_context(nullptr);
        ctx.reset();  // closes the pooled connections, so the service stops promptly
        fake.reset();
    }

    void install(std::function<void(ApiConfig&)> tweak = {}) { install_with(clock, std::move(tweak)); }
    void install_with(std::shared_ptr<rt::Clock> with_clock, std::function<void(ApiConfig&)> tweak = {}) {
        ApiConfig config;
        config.api_base_url = fake->base_url();
        config.web_base_url = fake->base_url();
        config.client.request_timeout = 400ms;
        config.client.connect_timeout = 400ms;
        if (tweak) tweak(config);
        ctx = std::make_shared<ApiContext>(config, std::move(with_clock));
        install_api_context(ctx);
    }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(std::move(task));
    }

    // Waits (bounded) until an event with `message` was logged by a detached task.
    bool await_event(const std::string& message) {
        for (int i = 0; i < 2000; ++i) {
            if (capture.contains(message)) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::shared_ptr<JumpClock> clock = std::make_shared<JumpClock>();
    std::unique_ptr<fake::FakeService> fake = std::make_unique<fake::FakeService>(fake::ServiceOptions{
        .host = "127.0.0.1", .port = 0, .threads = 32, .now = [c = clock] { return fake::Clock::time_point(c->now().time_since_epoch()); }});
    std::shared_ptr<ApiContext> ctx;
    log::Capture capture{log::Level::Trace};
};

}  // namespace quilta::api::testing
