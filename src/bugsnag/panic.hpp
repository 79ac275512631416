// The panic hook: a fatal stop, an exception that ends a detached task or std::terminate becomes a
// "crash" report, written straight into the outbox on the failing thread (no network, no waiting),
// before the previous hook runs as it would have without this one.
#pragma once

#include "bugsnag/config.hpp"
#include "bugsnag/payload.hpp"
#include "runtime/runtime.hpp"

namespace quilta::bugsnag {

// Takes the runtime's current panic hook and installs build_panic_report in its place (the taken
// one runs after each report), and routes std::terminate through it. Once per process.
void install_panic_hook();

// The hook: with a stored ReportingConfig, writes one report; then the previous hook.
void build_panic_report(const rt::Panic& panic);

// The report of one panic under `config` (the backtrace given as text), trimmed.
Payload panic_payload(const ReportingConfig& config, const rt::Panic& panic, std::string backtrace,
                      std::chrono::system_clock::time_point now);

// A panic of the same message at the same place as one reported less than this ago is not
// reported again.
inline constexpr std::chrono::hours kPanicRepeatWindow{1};

// Whether `panic` is the first of its group within kPanicRepeatWindow (and counts it so).
bool first_of_its_group(const rt::Panic& panic, std::chrono::steady_clock::time_point now);

// Builds and writes the report of one panic into config.outbox_dir, unless one of its group was
// written within kPanicRepeatWindow; failures are dropped.
void write_panic_report(const ReportingConfig& config, const rt::Panic& panic);

// The calling thread's stack, one frame per line in glibc's rendering.
std::string capture_backtrace();

}  // namespace quilta::bugsnag
