/*
 * Turns a panic or std::terminate into a stored crash report, then hands over to the handlers that
 * were there before. install_panic_hook saves the earlier panic hook and terminate handler; after
 * it both routes meet in build_panic_report, where on_terminate arrives with a panic made from the
 * exception in flight. write_panic_report drops repeats, builds the payload and stores it, and
 * swallows whatever is thrown on the way. The saved hook then runs whether or not a report was
 * written, and on_terminate ends in the saved terminate handler or in abort.
 */
#include "bugsnag/panic.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "bugsnag/builder.hpp"
#include "bugsnag/outbox.hpp"
#include "bugsnag/trim.hpp"

namespace quilta::bugsnag {
namespace {

rt::PanicHook& previous_hook() {
    static rt::PanicHook hook;
    return hook;
}

std::terminate_handler g_previous_terminate = nullptr;

// What escaped, as the message of a terminate panic; none when it is no std::exception.
std::optional<std::string> current_exception_text() {
    auto e = std::current_exception();
    if (!e) return std::nullopt;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return std::string(x.what());
    } catch (...) {
        return std::nullopt;
    }
}

[[noreturn]] void on_terminate() {
    // The flag stays set because this function never returns. If building the report itself ends
    // in std::terminate on this thread, the second entry skips the report instead of recursing
    // without end.
    static thread_local bool inside = false;
    if (!inside) {
        inside = true;
        const auto text = current_exception_text();
        rt::Panic panic;
        if (text) panic.message = *text;
        panic.stops_program = true;
        build_panic_report(panic);
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

std::string capture_backtrace() {
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    if (n <= 0) return {};
    // glibc returns the pointer array and its strings in one malloc block, so one free releases
    // them all.
    char** symbols = ::backtrace_symbols(frames, n);
    if (!symbols) return {};
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += '\n';
        out += symbols[i];
    }
    std::free(symbols);
    return out;
}

Payload panic_payload(const ReportingConfig& config, const rt::Panic& panic, std::string backtrace,
                      std::chrono::system_clock::time_point now) {
    const std::string message = panic.message ? std::string(*panic.message) : std::string("Unknown panic");
    const std::string file(panic.file);
    const std::string location = fmt::format("{}:{}", file, panic.line);
    Event event = new_event(config, single_exception("Panic", message, file, "panic", panic.line), "error",
                            "unhandledPanic", true, now);
    event.meta_data["panic"] = Json{{"backtrace", std::move(backtrace)}, {"location", location}};
    event.meta_data["appState"] = Json{{"extensionStatus", "n/a"}};
    event.meta_data["logs"] = Json{{"recentLines", log_lines_to_json(collect_recent_log_lines(config.log_dir))}};
    event.meta_data["finderExtensionLogs"] = Json{{"recentLines", Json::array()}};
    event.context = "Panic at " + location;
    auto payload = wrap_event(config, std::move(event));
    trim_report_payload(payload);
    return payload;
}

bool first_of_its_group(const rt::Panic& panic, std::chrono::steady_clock::time_point now) {
    // Grouped as the service groups them: the message at its place in the code.
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> last_written;
    const auto group = fmt::format("{}\n{}:{}", panic.message ? *panic.message : std::string_view("Unknown panic"), panic.file, panic.line);
    std::lock_guard lock(mutex);
    // A dropped repeat leaves the stored time alone, so the window runs from the last accepted
    // panic: one at 0:00 passes, one at 0:59 is dropped, one at 1:00 passes again because 60
    // minutes is not less than the window. Moving the time on drops would silence a steady panic
    // for good.
    auto [it, fresh] = last_written.try_emplace(group, now);
    if (!fresh && now - it->second < kPanicRepeatWindow) return false;
    it->second = now;
    return true;
}

void write_panic_report(const ReportingConfig& config, const rt::Panic& panic) {
    try {
        // A job that throws on every tick files one report, not one per tick.
        if (!first_of_its_group(panic, std::chrono::steady_clock::now())) return;
        const auto now = std::chrono::system_clock::now();
        PendingReport report;
        report.id = new_uuid_v4();
        report.kind = "crash";
        report.created_at = report_time(now);
        report.attempts = 0;
        report.payload = panic_payload(config, panic, capture_backtrace(), now);
        (void)write_pending_report(config.outbox_dir, report);
    } catch (...) {
        // Nothing is logged from the hook; the panic goes on as it would without it.
    }
}

void build_panic_report(const rt::Panic& panic) {
    if (const ReportingConfig* config = reporting_config()) write_panic_report(*config, panic);
    if (const auto& previous = previous_hook()) previous(panic);
}

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A second run would take build_panic_report itself as the previous hook, and it would
        // then call itself without end. The old hook is stored before the new one goes in, so a
        // panic right after finds it.
        previous_hook() = rt::take_panic_hook();
        rt::set_panic_hook(build_panic_report);
        g_previous_terminate = std::set_terminate(on_terminate);
    });
}

}  // namespace quilta::bugsnag
