#include "runtime/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace quilta::rt {

namespace {

thread_local bool t_on_worker = false;

std::atomic<std::uint64_t> g_in_flight{0};
std::atomic<std::uint64_t> g_generation{0};

// Wraps the io_context's executor so that every handler run through it is counted while it is
// queued or running (see detail::activity_*). Properties are forwarded to the wrapped executor.
class CountingExecutor {
public:
    // A tagged constructor: a plain converting one would make asio's executor checks on this type
    // recurse through any_io_executor's constructor.
    struct Wrap {};
    CountingExecutor(Wrap, asio::any_io_executor inner) : inner_(std::move(inner)) {}

    template <class F>
    void execute(F f) const {
        inner_.execute([f = std::move(f), ticket = detail::ActivityTicket()]() mutable { f(); });
    }

    template <class P>
        requires asio::can_query<const asio::any_io_executor&, const P&>::value
    decltype(auto) query(const P& p) const {
        return asio::query(inner_, p);
    }

    template <class P>
        requires asio::can_require<const asio::any_io_executor&, const P&>::value
    CountingExecutor require(const P& p) const {
        return CountingExecutor(Wrap{}, asio::require(inner_, p));
    }

    template <class P>
        requires asio::can_prefer<const asio::any_io_executor&, const P&>::value
    CountingExecutor prefer(const P& p) const {
        return CountingExecutor(Wrap{}, asio::prefer(inner_, p));
    }

    bool operator==(const CountingExecutor& o) const noexcept { return inner_ == o.inner_; }
    bool operator!=(const CountingExecutor& o) const noexcept { return !(inner_ == o.inner_); }

private:
    asio::any_io_executor inner_;
};

std::mutex& reporter_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const std::function<void(std::string_view)>>& reporter_slot() {
    static std::shared_ptr<const std::function<void(std::string_view)>> slot;
    return slot;
}

std::shared_ptr<const std::function<void(std::string_view)>> current_reporter() {
    std::lock_guard lock(reporter_mutex());
    return reporter_slot();
}

void write_stderr_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::mutex& panic_hook_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const PanicHook>& panic_hook_slot() {
    static std::shared_ptr<const PanicHook> slot;
    return slot;
}

void default_panic_hook(const Panic& panic) {
    const std::string_view text = panic.message ? *panic.message : std::string_view("Unknown panic");
    if (!panic.stops_program) {
        report_error(text);
        return;
    }
    // fatal writes standard error itself; here only the log sees it.
    if (auto reporter = current_reporter()) {
        try {
            (*reporter)(text);
        } catch (...) {
        }
    }
}

}  // namespace

namespace detail {

void activity_begin() {
    g_in_flight.fetch_add(1, std::memory_order_acq_rel);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}
void activity_end() { g_in_flight.fetch_sub(1, std::memory_order_acq_rel); }
std::uint64_t activity_in_flight() { return g_in_flight.load(std::memory_order_acquire); }
std::uint64_t activity_generation() { return g_generation.load(std::memory_order_acquire); }

void block_on_worker_fatal() {
    fatal("block_on called on a runtime worker thread: a worker waiting for a task can deadlock the runtime");
}

}  // namespace detail

struct Runtime::Impl {
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::mutex mutex;  // guards shutdown
    bool stopped = false;

    explicit Impl(unsigned n) : context(static_cast<int>(n)), work(context.get_executor()) {
        threads.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            threads.emplace_back([this] { run(); });
        }
    }

    void run() {
        t_on_worker = true;
        for (;;) {
            try {
                context.run();
                return;
            } catch (...) {
                // Handlers should not throw; keep the worker alive and say what happened.
                report_error("Runtime worker caught an exception: " + describe(std::current_exception()));
            }
        }
    }
};

Runtime::Runtime(unsigned threads) {
    // The program's tasks wait on the network and the disk far more than they compute (long work
    // goes to the blocking pool): a few workers keep them moving, more would only sit idle.
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    impl_ = new Impl(threads);
}

Runtime::~Runtime() {
    shutdown();
    delete impl_;
}

Executor Runtime::executor() { return Executor(CountingExecutor(CountingExecutor::Wrap{}, impl_->context.get_executor())); }

asio::io_context& Runtime::context() { return impl_->context; }

unsigned Runtime::thread_count() const { return static_cast<unsigned>(impl_->threads.size()); }

void Runtime::shutdown() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->work.reset();
    impl_->context.stop();
    const auto self = std::this_thread::get_id();
    for (auto& t : impl_->threads) {
        // A worker that ends the program cannot wait for itself.
        if (t.get_id() == self) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
}

Runtime& Runtime::global() {
    static Runtime runtime;
    return runtime;
}

bool on_runtime_worker() { return t_on_worker; }

namespace {

// The detached tasks not yet ended, by name. A task leaves when its completion handler goes,
// which also happens when its context is destroyed with the task still pending.
struct DetachedTasks {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, std::size_t> running;  // guarded by mutex
};

DetachedTasks& detached_tasks() {
    static DetachedTasks* tasks = new DetachedTasks;  // outlives every static that may hold a task
    return *tasks;
}

class DetachedTicket {
public:
    explicit DetachedTicket(std::string name) : name_(std::move(name)) {
        std::lock_guard lock(detached_tasks().mutex);
        ++detached_tasks().running[name_];
    }
    ~DetachedTicket() {
        auto& tasks = detached_tasks();
        {
            std::lock_guard lock(tasks.mutex);
            auto it = tasks.running.find(name_);
            if (it != tasks.running.end() && --it->second == 0) tasks.running.erase(it);
        }
        tasks.ended.notify_all();
    }
    DetachedTicket(const DetachedTicket&) = delete;
    DetachedTicket& operator=(const DetachedTicket&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

}  // namespace

void spawn_detached(Executor ex, Task<void> task, std::string name) {
    auto ticket = std::make_shared<DetachedTicket>(std::move(name));
    asio::co_spawn(ex, std::move(task), [ticket = std::move(ticket)](std::exception_ptr e) {
        if (!e) return;
        const std::string message = "Task " + ticket->name() + " failed: " + describe(e);
        raise_panic(Panic{message, "unknown", 0, 0, false});
    });
}

std::vector<std::string> wait_for_detached_tasks(std::chrono::milliseconds timeout) {
    auto& tasks = detached_tasks();
    std::unique_lock lock(tasks.mutex);
    tasks.ended.wait_for(lock, timeout, [&] { return tasks.running.empty(); });
    std::vector<std::string> left;
    for (const auto& [name, count] : tasks.running) left.insert(left.end(), count, name);
    return left;
}

PanicHook take_panic_hook() {
    std::shared_ptr<const PanicHook> taken;
    {
        std::lock_guard lock(panic_hook_mutex());
        taken = std::move(panic_hook_slot());
    }
    if (!taken) return default_panic_hook;
    return *taken;
}

void set_panic_hook(PanicHook hook) {
    std::shared_ptr<const PanicHook> next;
    if (hook) next = std::make_shared<const PanicHook>(std::move(hook));
    std::lock_guard lock(panic_hook_mutex());
    panic_hook_slot() = std::move(next);
}

void raise_panic(const Panic& panic) {
    std::shared_ptr<const PanicHook> hook;
    {
        std::lock_guard lock(panic_hook_mutex());
        hook = panic_hook_slot();
    }
    try {
        if (hook) (*hook)(panic);
        else default_panic_hook(panic);
    } catch (...) {
    }
}

void set_error_reporter(std::function<void(std::string_view)> reporter) {
    std::shared_ptr<const std::function<void(std::string_view)>> next;
    if (reporter) next = std::make_shared<const std::function<void(std::string_view)>>(std::move(reporter));
    std::lock_guard lock(reporter_mutex());
    reporter_slot() = std::move(next);
}

void report_error(std::string_view line) {
    auto reporter = current_reporter();
    if (!reporter) {
        write_stderr_line(line);
        return;
    }
    try {
        (*reporter)(line);
    } catch (...) {
        write_stderr_line(line);
    }
}

void fatal(std::string_view message, std::source_location where) {
    // A hook that itself ends up here must not recurse.
    static thread_local bool in_fatal = false;
    if (!in_fatal) {
        in_fatal = true;
        raise_panic(Panic{message, where.file_name(), where.line(), where.column(), true});
    }
    write_stderr_line(message);
    std::abort();
}

}  // namespace quilta::rt

#if defined(__SANITIZE_THREAD__)
// asio's type-erased executors free their shared target after a release decrement plus an acquire
// fence; ThreadSanitizer does not model fences and reports that free as a race.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::any_executor_base::destroy_shared\n"
           "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif
