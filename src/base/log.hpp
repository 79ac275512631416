// The structured logging facade every module emits through: level, message, named fields in
// declaration order, and the enclosing spans. Where the events go (daily JSON files, the filter,
// the writer thread) is logging.hpp's business; this header stays light so anything may include it.
//
//   static const quilta::log::Logger logger("quilta_desktop_lib::timers");
//   logger.info("Timer cancelled", {{"timer_id", id}});
//   quilta::log::Span span("upload_job_run", {{"job_id", job_id}});
//   logger.warn(span, "Chunk failed", {{"attempt", 2}});
//
// Spans are passed explicitly (a coroutine may resume on another thread, so there is no implicit
// thread-local current span). A child span names its parent. Secrets never go into fields in the
// clear: log `token_fingerprint(token)` instead.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quilta::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// A field value. `Raw` holds already-serialised JSON (an object or array) written as is.
struct Raw {
    std::string json;
};
using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Raw>;

struct Field {
    std::string key;
    Value value;

    Field(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
    Field(std::string k, bool v) : key(std::move(k)), value(v) {}
    Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, double v) : key(std::move(k)), value(v) {}
    Field(std::string k, Raw v) : key(std::move(k)), value(std::move(v)) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Field(std::string k, I v) : key(std::move(k)), value(integer_value(v)) {}

private:
    // Built in place: assigning over the default alternative made g++ 12 see a string destroyed
    // before it was made.
    template <class I>
    static Value integer_value(I v) {
        if constexpr (std::is_signed_v<I>) return static_cast<std::int64_t>(v);
        else return static_cast<std::uint64_t>(v);
    }
};
using Fields = std::vector<Field>;

// A named span with its recorded fields; nests through `parent`. Cheap to copy (shared).
class Span {
public:
    Span() = default;  // "no span"
    Span(std::string name, Fields fields = {});
    Span(const Span& parent, std::string name, Fields fields = {});

    // Adds a field recorded later in the span's life (e.g. a result).
    void record(Field field);
    bool empty() const { return !node_; }

    struct Node;
    const std::shared_ptr<Node>& node() const { return node_; }

private:
    std::shared_ptr<Node> node_;
};

// Whether an event of `target` at `level` passes the current filter (cheap; read-locked).
bool enabled(std::string_view target, Level level);

// Emits one event. Never throws, never blocks on disk.
void emit(std::string_view target, Level level, std::string_view message, const Span* span, Fields fields);

class Logger {
public:
    explicit constexpr Logger(std::string_view target) : target_(target) {}
    std::string_view target() const { return target_; }
    bool enabled(Level level) const { return log::enabled(target_, level); }

    void log(Level lv, std::string_view msg, Fields f = {}) const { if (enabled(lv)) emit(target_, lv, msg, nullptr, std::move(f)); }
    void log(Level lv, const Span& s, std::string_view msg, Fields f = {}) const { if (enabled(lv)) emit(target_, lv, msg, &s, std::move(f)); }

    void trace(std::string_view m, Fields f = {}) const { log(Level::Trace, m, std::move(f)); }
    void debug(std::string_view m, Fields f = {}) const { log(Level::Debug, m, std::move(f)); }
    void info(std::string_view m, Fields f = {}) const { log(Level::Info, m, std::move(f)); }
    void warn(std::string_view m, Fields f = {}) const { log(Level::Warn, m, std::move(f)); }
    void error(std::string_view m, Fields f = {}) const { log(Level::Error, m, std::move(f)); }
    void trace(const Span& s, std::string_view m, Fields f = {}) const { log(Level::Trace, s, m, std::move(f)); }
    void debug(const Span& s, std::string_view m, Fields f = {}) const { log(Level::Debug, s, m, std::move(f)); }
    void info(const Span& s, std::string_view m, Fields f = {}) const { log(Level::Info, s, m, std::move(f)); }
    void warn(const Span& s, std::string_view m, Fields f = {}) const { log(Level::Warn, s, m, std::move(f)); }
    void error(const Span& s, std::string_view m, Fields f = {}) const { log(Level::Error, s, m, std::move(f)); }

private:
    std::string_view target_;
};

// Test hook: receives every event of a program target ("quilta_desktop..." prefix) at or above
// `min`, whatever the installed filter says, formatted as its JSON line without "threadId".
class Capture {
public:
    explicit Capture(Level min = Level::Trace);  // installs; works before and without init_logging
    ~Capture();  // removes
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines() const;           // JSON lines in emission order
    std::vector<std::string> messages() const;        // just the "message" of each event
    bool contains(std::string_view message) const;
    void clear();
    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilta::log
