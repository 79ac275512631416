// The parts of the logging facade that the set-up (logging.cpp) and tests reach into: the
// reloadable filter, the wall clock events are stamped with, and the outputs events go to.
// Modules that only emit events include log.hpp, never this.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace quilta::log::detail {

// One filter directive: events whose target begins with `target` (empty: any target) pass at
// `level` and above. `off` passes nothing.
struct Directive {
    std::string target;
    Level level = Level::Trace;
    bool off = false;
};

// A set of directives; the longest matching target decides. No match: the event is dropped.
class Filter {
public:
    Filter() = default;
    explicit Filter(std::vector<Directive> directives);
    bool enabled(std::string_view target, Level level) const;
    const std::vector<Directive>& directives() const { return directives_; }
    std::string to_string() const;  // "quilta_desktop=info,hyper=warn"

    // Parses "target=level,level,target" directive lists. Directives that do not parse are
    // skipped and described in `skipped` (one text each).
    static Filter parse(std::string_view spec, std::vector<std::string>* skipped = nullptr);

private:
    std::vector<Directive> directives_;
};

// The program's own directive: "quilta_desktop=<level>".
Filter program_filter(Level level);
inline constexpr std::string_view kProgramTarget = "quilta_desktop";

std::optional<Level> parse_level(std::string_view text);  // ASCII case-insensitive; no "off"

// The filter logging starts with: the directives of the environment variable's value when it is
// set and valid UTF-8 (unparsable directives skipped, each described in `notes`; none left: errors
// of every target), else the program's directive at info.
inline constexpr const char* kFilterEnvVar = "SPDLOG_LEVEL";
Filter initial_filter(const char* env_value, std::vector<std::string>* notes = nullptr);

// The one process-wide reloadable filter slot in front of every output.
class FilterSlot {
public:
    explicit FilterSlot(Filter initial) : filter_(std::move(initial)) {}
    bool enabled(std::string_view target, Level level) const;
    void replace(Filter filter);
    Filter current() const;

private:
    mutable std::shared_mutex mutex_;
    Filter filter_;
};
std::shared_ptr<FilterSlot> filter_slot();

// Wall clock events are stamped with (system clock unless a test swaps it).
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock(WallClock clock);  // nullptr restores the system clock
std::chrono::system_clock::time_point wall_now();

// Where passing events go. `line` is the event's JSON object without a trailing line feed;
// `thread_id` the emitting thread's "ThreadId(N)".
class Output {
public:
    virtual ~Output() = default;
    virtual void write(std::chrono::system_clock::time_point at, std::string_view line, std::string_view thread_id) = 0;
};

// Replaces the installed outputs (before set-up: the console alone).
void set_outputs(std::vector<std::shared_ptr<Output>> outputs);
std::shared_ptr<Output> console_output();

// `line` with `,"threadId":"<thread_id>"` added as its last key.
std::string with_thread_id(std::string_view line, std::string_view thread_id);

// "2026-12-13T22:04:14.123456Z" (microseconds, truncated).
std::string format_event_time(std::chrono::system_clock::time_point at);

}  // namespace quilta::log::detail
