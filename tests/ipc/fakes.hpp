// Test doubles for the shell side of a call: a reply channel that records its answer and an
// application handle that records exits and events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/dispatcher.hpp"

namespace quilta::ipc::testing {

struct Answer {
    bool ok = false;
    std::string json;
    int count = 0;
};

class RecordingChannel : public ReplyChannel {
public:
    explicit RecordingChannel(std::shared_ptr<Answer> a) : answer_(std::move(a)) {}
    void resolve(std::string json) override { set(true, std::move(json)); }
    void reject(std::string json) override { set(false, std::move(json)); }

private:
    void set(bool ok, std::string json) {
        answer_->ok = ok;
        answer_->json = std::move(json);
        ++answer_->count;
    }
    std::shared_ptr<Answer> answer_;
};

class RecordingApp : public AppHandle {
public:
    void exit(int code) override { exits.push_back(code); }
    void emit(std::string_view event, const Json& payload) override { events.emplace_back(std::string(event), payload.dump()); }
    std::vector<int> exits;
    std::vector<std::pair<std::string, std::string>> events;
};

// A dispatcher whose asynchronous arms run on a private io_context, drained by `run()`.
struct Harness {
    boost::asio::io_context io;
    ManagedState state;
    RecordingApp app;
    Dispatcher dispatcher{state, app, [this](Task<void> task, std::string) {
                              boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
                          }};

    // Dispatches and drains; nullopt when the dispatcher did not take the call.
    std::optional<Answer> call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        auto answer = std::make_shared<Answer>();
        IpcCall c{command, std::move(args), Reply(std::make_shared<RecordingChannel>(answer), command)};
        if (!dispatcher.dispatch(c)) return std::nullopt;
        c = IpcCall{};  // the shell drops its copy; only the dispatcher's remains
        io.restart();
        io.run();
        return *answer;
    }
};

}  // namespace quilta::ipc::testing
