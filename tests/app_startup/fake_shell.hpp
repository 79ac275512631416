// A recording stand-in for the window shell: the main window's calls, emitted events and the
// exit request, with switches to make the window fail or vanish.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "base/log.hpp"
#include "tests/api/api_test_support.hpp"

namespace quilta::app::testing {

// Each method writes its call to calls_ before it looks at its error, so a call that is made to
// fail still shows up in calls(). An empty error string means success.
class FakeWindow : public MainWindow {
public:
    VoidResult show() override { return record("show", show_error); }
    VoidResult set_focus() override { return record("focus", focus_error); }
    Result<std::string> url() override {
        calls_.push_back("url");
        if (!url_error.empty()) return fail(url_error);
        return page;
    }
    VoidResult navigate(const std::string& to) override {
        calls_.push_back("navigate " + to);
        return {};
    }
    // Returns a copy, so a list taken earlier does not grow with later calls.
    std::vector<std::string> calls() const { return calls_; }

    std::string show_error, focus_error, url_error;
    std::string page = "quilta-app://localhost/dashboard/";

private:
    VoidResult record(const char* what, const std::string& error) {
        calls_.push_back(what);
        if (!error.empty()) return fail(error);
        return {};
    }
    std::vector<std::string> calls_;
};

// The mutex guards the events and exit codes, so tasks on runtime threads can emit while the test
// thread reads. Turning has_window off makes get_main_window return null.
class FakeShell : public ShellPort {
public:
    MainWindow* get_main_window() override { return has_window ? &window : nullptr; }
    // Runs fn inline on the calling thread, so its effects are there as soon as this returns.
    void post_to_main(std::function<void()> fn) override { fn(); }
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_codes_.push_back(code);
    }
    void emit(std::string_view event, const ipc::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Filters the copy that events() hands back. It must not take mutex_ itself, because events()
    // locks it and std::mutex is not recursive.
    std::vector<nlohmann::json> payloads(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (auto& [event, payload] : events())
            if (event == name) out.push_back(payload);
        return out;
    }
    std::vector<int> exit_codes() const {
        std::lock_guard lock(mutex_);
        return exit_codes_;
    }

    FakeWindow window;
    bool has_window = true;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::vector<int> exit_codes_;
};

using api::testing::events;

// Waits (bounded) until the processor group's tasks have ended, so their last lines land in
// the test that started them.
inline void await_processor_group_end() {
    // 400 rounds of up to 5 ms give a bound of about two seconds. Running into it returns quietly
    // and fails no test.
    for (int i = 0; i < 400; ++i) {
        const auto running = rt::wait_for_detached_tasks(std::chrono::milliseconds(5));
        // Other detached tasks may go on running; just these names hold up the return.
        if (std::none_of(running.begin(), running.end(), [](const std::string& n) {
                return n.starts_with("connectivity") || n == "mutation_processor";
            }))
            return;
    }
}

}  // namespace quilta::app::testing
