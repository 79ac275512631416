// The one invoke handler: takes an IPC call from the shell, recognises it by the catalogue's 71
// names, decodes its caller arguments by their lower camel case keys, hands the command its
// shell-supplied state, runs it at once (sync) or as a runtime task (async) and answers exactly
// once. Areas add their command bodies with `handle<cmd::X>(body)`; a catalogue command without
// a body answers an error naming it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/catalogue.hpp"

namespace quilta::ipc {

template <class T = void>
using Task = boost::asio::awaitable<T>;  // the runtime's task type

// Where an answer goes: the shell's side of one call. Implementations need not be thread-safe
// against themselves; `Reply` calls exactly one of the two, once.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    virtual void resolve(std::string json) = 0;
    virtual void reject(std::string json) = 0;
};

// Answers a call exactly once; a call dropped unanswered is rejected when the last copy goes.
class Reply {
public:
    Reply() = default;
    explicit Reply(std::shared_ptr<ReplyChannel> channel, std::string command = {});
    void resolve(const Json& value) const;
    void reject(const Json& value) const;
    void reject_text(std::string text) const { reject(Json(std::move(text))); }
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct IpcCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    Reply reply;
};

// The shell's managed-state store: one shared object per type (AppState once set-up made it).
class ManagedState {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        items_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(std::type_index(typeid(T)));
        return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> items_;
};

// What commands may ask of the application shell.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Ends the event loop; the process exits with `code`. Callable from any thread.
    virtual void exit(int code) = 0;
    // Sends a named event with a JSON payload to the window; failures are ignored.
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

struct CallContext {
    ManagedState& state;
    AppHandle& app;
    std::string_view command;
    // What an asynchronous command starts once its answer is on its way to the window: an event
    // about what the answer names then reaches the page after the answer.
    std::shared_ptr<std::vector<std::function<void()>>> after_answer = std::make_shared<std::vector<std::function<void()>>>();
};

// The shell's own rejection texts.
std::string missing_key_message(std::string_view command, std::string_view key);
std::string invalid_arg_message(std::string_view command, std::string_view key, std::string_view detail);
std::string state_not_managed_message(std::string_view command);
std::string not_available_message(std::string_view command);

template <class C>
Result<typename C::values> decode_args(std::string_view command, const nlohmann::json& args) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const auto& obj = args.is_object() ? args : kEmpty;
    typename C::values out;
    VoidResult status;
    // Arguments in declaration order: the first one that cannot be taken ends the call.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if (!status) return;
                using A = std::tuple_element_t<I, typename C::args>;
                using T = typename A::type;
                const auto key = lower_camel(A::name);
                auto it = obj.find(key);
                if (it == obj.end()) {
                    if constexpr (is_optional<T>::value) {
                        std::get<I>(out) = std::nullopt;
                    } else {
                        status = fail(missing_key_message(command, key));
                    }
                    return;
                }
                auto value = decode<T>(*it);
                if (!value) status = fail(invalid_arg_message(command, key, value.error().message));
                else std::get<I>(out) = std::move(*value);
            }(),
            ...);
    }(std::make_index_sequence<std::tuple_size_v<typename C::args>>{});
    if (!status) return tl::unexpected(status.error());
    return out;
}

// Turns a body's return value into the reply.
template <class R, class V>
void answer(const Reply& reply, V&& value) {
    if constexpr (std::is_same_v<R, NoResult>) {
        reply.resolve(Json(nullptr));
    } else {
        using T = typename ResultTraits<R>::ok;
        if constexpr (std::is_same_v<R, Value<T>>) {
            reply.resolve(encode(value));
        } else if (!value) {
            reply.reject(Json(value.error().message));
        } else if constexpr (std::is_same_v<T, Unit>) {
            reply.resolve(Json(nullptr));
        } else {
            reply.resolve(encode(*value));
        }
    }
}

class Dispatcher {
public:
    // Starts an asynchronous arm's task on the shared runtime; never waits for it.
    using TaskSpawner = std::function<void(Task<void>, std::string name)>;

    Dispatcher(ManagedState& state, AppHandle& app, TaskSpawner spawner);

    // dispatch_ipc_command: false (call untouched) unless `call.command` is a catalogue name.
    bool dispatch(IpcCall& call);

    // Installs the body of catalogue command C. `States` are taken from the managed-state store
    // (rejecting the call when one is not registered) and passed as shared_ptrs after the context:
    //   sync:  body(const CallContext&, std::shared_ptr<States>..., args...) -> ResultTraits<R>::cpp
    //   async: body(CallContext, std::shared_ptr<States>..., args...) -> Task<ResultTraits<R>::cpp>
    template <class C, class... States, class F>
    void handle(F body);

    bool has_handler(std::string_view command) const { return handlers_.count(std::string(command)) != 0; }

private:
    template <class C, class... States>
    static bool take_states(const CallContext& ctx, const Reply& reply, std::tuple<std::shared_ptr<States>...>& out);

    template <class C, class F, class... States>
    static Task<void> run_async(CallContext ctx, IpcCall call, std::shared_ptr<F> body);

    ManagedState& state_;
    AppHandle& app_;
    TaskSpawner spawner_;
    std::map<std::string, std::function<void(IpcCall&)>, std::less<>> handlers_;
};

template <class C, class... States>
bool Dispatcher::take_states(const CallContext& ctx, const Reply& reply, std::tuple<std::shared_ptr<States>...>& out) {
    bool ok = true;
    ((ok = ok && (std::get<std::shared_ptr<States>>(out) = ctx.state.template get<States>()) != nullptr), ...);
    if (!ok) reply.reject_text(state_not_managed_message(C::name));
    return ok;
}

template <class C, class F, class... States>
Task<void> Dispatcher::run_async(CallContext ctx, IpcCall call, std::shared_ptr<F> body) {
    using R = typename C::result;
    std::tuple<std::shared_ptr<States>...> states;
    if (!take_states<C, States...>(ctx, call.reply, states)) co_return;
    auto args = decode_args<C>(C::name, call.args);
    if (!args) {
        call.reply.reject_text(args.error().message);
        co_return;
    }
    std::string failure;
    try {
        if constexpr (std::is_same_v<R, NoResult>) {
            co_await std::apply(*body, std::tuple_cat(std::make_tuple(ctx), states, std::move(*args)));
            answer<R>(call.reply, Unit{});
        } else {
            auto value = co_await std::apply(*body, std::tuple_cat(std::make_tuple(ctx), states, std::move(*args)));
            answer<R>(call.reply, std::move(value));
        }
        for (auto& start : *ctx.after_answer) start();
        co_return;
    } catch (const std::exception& e) {
        failure = fmt::format("Command {} failed: {}", C::name, e.what());
    }
    call.reply.reject_text(std::move(failure));
}

template <class C, class... States, class F>
void Dispatcher::handle(F body) {
    using R = typename C::result;
    if constexpr (C::asynchronous) {
        auto shared = std::make_shared<F>(std::move(body));
        handlers_[std::string(C::name)] = [this, shared](IpcCall& call) {
            CallContext ctx{state_, app_, C::name};
            spawner_(run_async<C, F, States...>(ctx, std::move(call), shared), std::string(C::name));
        };
    } else {
        handlers_[std::string(C::name)] = [this, body = std::move(body)](IpcCall& call) {
            CallContext ctx{state_, app_, C::name};
            std::tuple<std::shared_ptr<States>...> states;
            if (!take_states<C, States...>(ctx, call.reply, states)) return;
            auto args = decode_args<C>(C::name, call.args);
            if (!args) {
                call.reply.reject_text(args.error().message);
                return;
            }
            try {
                auto all = std::tuple_cat(std::tuple<const CallContext&>(ctx), states, std::move(*args));
                if constexpr (std::is_same_v<R, NoResult>) {
                    std::apply(body, std::move(all));
                    answer<R>(call.reply, Unit{});
                } else {
                    answer<R>(call.reply, std::apply(body, std::move(all)));
                }
            } catch (const std::exception& e) {
                call.reply.reject_text(fmt::format("Command {} failed: {}", C::name, e.what()));
            }
        };
    }
}

}  // namespace quilta::ipc
