// The process-wide asynchronous runtime: one asio io_context run by a pool of worker threads.
// Background work is a coroutine task (`Task<T>`) spawned on it. Cancellation, wake signals,
// async locks, clocks and the blocking pool live in the neighbouring headers.
//
// g++ 12 destroys a lambda temporary twice when it stands inside a co_await expression
// (`co_await f([p] {...})` over-releases p). Bind such a lambda to a name first:
// `auto fn = [p] {...}; co_await f(fn);`.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quilta::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Owns the io_context and its worker threads. `Runtime::global()` is the program's one runtime;
// tests may build their own.
class Runtime {
public:
    // `threads` == 0 picks the hardware concurrency, at least 2 and at most 4.
    explicit Runtime(unsigned threads = 0);
    ~Runtime();  // stops the context and joins the workers
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Handlers run through this executor count as runtime activity for ManualClock::settle; the
    // raw context()'s executor is not counted.
    Executor executor();
    asio::io_context& context();
    unsigned thread_count() const;

    // Stops the workers and joins them; handlers still queued are dropped with the context.
    // Idempotent.
    void shutdown();

    // The process-wide runtime, created on first use.
    static Runtime& global();

private:
    struct Impl;
    Impl* impl_;
};

// True on a thread that runs any Runtime's workers.
bool on_runtime_worker();

// Spawns a detached task. An exception escaping it ends that task only: it becomes a panic with
// the message "Task {name} failed: {what}" at file "unknown", line 0 (see PanicHook), which by
// default is logged as an error.
void spawn_detached(Executor ex, Task<void> task, std::string name);

// Waits until every task started with spawn_detached has ended, at most `timeout`; the names of
// those still running (none: all ended). Exit waits here before it destroys what tasks may use.
// Not on a runtime worker.
std::vector<std::string> wait_for_detached_tasks(std::chrono::milliseconds timeout);

// Runs `task` to completion from a thread that is not a runtime worker and returns its value
// (rethrowing what it threw). Called on a worker it stops the program: a worker waiting for a task
// that needs a worker can deadlock the runtime.
template <class T>
T block_on(Executor ex, Task<T> task);

template <class T>
T block_on(Task<T> task) { return block_on<T>(Runtime::global().executor(), std::move(task)); }

// Stops the program with `message` on standard error (and in the log, when logging runs), after
// the panic hook has seen it with the caller's location.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// A failure the program did not handle: a fatal stop, an exception that ended a detached task,
// std::terminate. The hook runs on the failing thread, synchronously, before the stop (or the end
// of the task); several threads may run it at once.
struct Panic {
    std::optional<std::string_view> message;  // none: the failure carried no text
    std::string_view file = "unknown";
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool stops_program = false;  // a fatal stop or terminate: the process ends after the hook
};
using PanicHook = std::function<void(const Panic&)>;

// The installed hook (the default one, which logs the message, when none was set), leaving the
// default in its place; a replacement takes it and calls it after its own work.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// Runs the installed hook; what escapes it is dropped.
void raise_panic(const Panic& panic);

// Where the runtime reports failures it cannot return to anyone (a detached task that threw, a
// fatal stop). The default writes the line to standard error; logging installs one that logs it.
// An empty function restores the default.
void set_error_reporter(std::function<void(std::string_view)> reporter);
void report_error(std::string_view line);

}  // namespace quilta::rt

#include "runtime/runtime_impl.hpp"
