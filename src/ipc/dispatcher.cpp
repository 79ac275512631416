/*
 * Routes an IPC call to the handler installed for its command and sees that the call is answered
 * once. Copies of a Reply share one state, whose atomic flag decides which answer goes out; later
 * ones are dropped. When the last copy goes without an answer, the state's destructor sends a
 * rejection, so the page is not left waiting.
 */
#include "ipc/dispatcher.hpp"

namespace quilta::ipc {

struct Reply::State {
    std::shared_ptr<ReplyChannel> channel;
    std::string command;
    std::atomic<bool> answered{false};

    // exchange returns the old flag, so when several threads answer at once, one gets true and the
    // others false.
    bool claim() { return !answered.exchange(true); }
    ~State() {
        if (!answered && channel) channel->reject(Json(fmt::format("Command {} ended without an answer", command)).dump());
    }
};

Reply::Reply(std::shared_ptr<ReplyChannel> channel, std::string command)
    : state_(std::make_shared<State>()) {
    state_->channel = std::move(channel);
    state_->command = std::move(command);
}

void Reply::resolve(const Json& value) const {
    // Just saves needless serialising; the claim below is what settles a race.
    if (!state_ || state_->answered) return;
    // Serialised before the call counts as answered, so a value that cannot be sent (a file name
    // that is not UTF-8) still gets its rejection.
    std::string text;
    try {
        text = value.dump();
    } catch (const std::exception& e) {
        reject(Json(e.what()));
        return;
    }
    if (state_->claim()) state_->channel->resolve(std::move(text));
}

void Reply::reject(const Json& value) const {
    // A rejection must always arrive: bytes that are not UTF-8 become U+FFFD here.
    if (state_ && state_->claim()) state_->channel->reject(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool Reply::answered() const { return state_ && state_->answered; }

std::string missing_key_message(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}

std::string invalid_arg_message(std::string_view command, std::string_view key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string state_not_managed_message(std::string_view command) {
    return fmt::format("Command {} needs the application state, which is not registered yet", command);
}

std::string not_available_message(std::string_view command) {
    return fmt::format("Command {} is not available in this build yet", command);
}

Dispatcher::Dispatcher(ManagedState& state, AppHandle& app, TaskSpawner spawner)
    : state_(state), app_(app), spawner_(std::move(spawner)) {}

bool Dispatcher::dispatch(IpcCall& call) {
    // Checked before the handler lookup, so a foreign name leaves the call unanswered for the
    // caller, while a known name without a handler is rejected here.
    if (!is_command_name(call.command)) return false;
    auto it = handlers_.find(call.command);
    if (it == handlers_.end()) {
        call.reply.reject_text(not_available_message(call.command));
        return true;
    }
    // An asynchronous handler moves the call away, so nothing may read it after this line.
    it->second(call);
    return true;
}

}  // namespace quilta::ipc
