// The logging facade: filtering, JSON line formatting, spans, outputs and test captures.
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/logging_pipeline.hpp"
#include "json/time.hpp"

namespace quilta::log {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

// name and parent are set during construction and not changed afterwards, so they are read without
// the mutex; it guards `fields` alone. The parent pointer keeps enclosing spans alive after their
// own Span objects are gone.
struct Span::Node {
    std::string name;
    std::shared_ptr<Node> parent;
    mutable std::mutex mutex;
    Fields fields;
};

Span::Span(std::string name, Fields fields) : node_(std::make_shared<Node>()) {
    node_->name = std::move(name);
    node_->fields = std::move(fields);
}

// Shares the parent's node rather than copying it, so fields recorded on the parent later also
// appear in this span's later events. An empty parent leaves this span a root.
Span::Span(const Span& parent, std::string name, Fields fields) : Span(std::move(name), std::move(fields)) {
    node_->parent = parent.node_;
}

// Replaces the value of an existing key in place, so {a:1, b:2} with a=3 recorded becomes {a:3,
// b:2}. An empty span ignores the call.
void Span::record(Field field) {
    if (!node_) return;
    std::lock_guard lock(node_->mutex);
    for (auto& f : node_->fields) {
        if (f.key == field.key) {
            f.value = std::move(field.value);
            return;
        }
    }
    node_->fields.push_back(std::move(field));
}

namespace {

// Adds the surrounding quotes as well as the escapes, so callers add none.
void append_json_string(std::string& out, std::string_view text) {
    // Invalid UTF-8 is replaced rather than thrown on: logging never fails an event.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Doubles go through nlohmann because it writes NaN and infinity as null, where fmt would give
// text that is not JSON. The last branch inserts ready-made JSON unchanged, so it must be valid as
// supplied; an empty one becomes null to keep the line parseable.
void append_value(std::string& out, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) out += "null";
            else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) out += fmt::format("{}", v);
            else if constexpr (std::is_same_v<T, double>) out += nlohmann::json(v).dump();
            else if constexpr (std::is_same_v<T, std::string>) append_json_string(out, v);
            else out += v.json.empty() ? std::string("null") : v.json;
        },
        value);
}

// Puts a comma before each field, so the object being written must already have a member:
// `message` in format_line, `name` in append_spans.
void append_fields(std::string& out, const Fields& fields) {
    for (const auto& f : fields) {
        out += ',';
        append_json_string(out, f.key);
        out += ':';
        append_value(out, f.value);
    }
}

void append_spans(std::string& out, const Span* span) {
    if (!span || span->empty()) return;
    std::vector<const Span::Node*> chain;
    // Collected from the innermost span outwards and written in reverse, so the root comes first:
    // a span b inside a gives a, then b. The raw pointers hold because the span keeps its node
    // alive and each node its parent.
    for (const Span::Node* n = span->node().get(); n; n = n->parent.get()) chain.push_back(n);
    out += ",\"spans\":[";
    bool first = true;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        append_json_string(out, (*it)->name);
        {
            std::lock_guard lock((*it)->mutex);
            append_fields(out, (*it)->fields);
        }
        out += '}';
    }
    out += ']';
}

// The line ends with the closing brace of the outer object and has no newline; with_thread_id
// relies on that brace, and ConsoleOutput adds the newline.
std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message, const Span* span, const Fields& fields) {
    std::string out;
    out.reserve(160);
    out += "{\"timestamp\":\"";
    out += detail::format_event_time(at);
    out += "\",\"level\":\"";
    out += level_name(level);
    out += "\",\"fields\":{\"message\":";
    append_json_string(out, message);
    append_fields(out, fields);
    out += "},\"target\":";
    append_json_string(out, target);
    append_spans(out, span);
    out += '}';
    return out;
}

bool is_program_target(std::string_view target) { return target.starts_with(detail::kProgramTarget); }

// Plain storage, not a std::string: the blocking pool's threads are never joined, and when the
// leak check at exit loses track of such a thread (seen under load), a heap block or exit hook
// its thread-locals hold is reported as leaked.
std::string_view current_thread_id() {
    static std::atomic<std::uint64_t> next{1};
    thread_local char id[32];
    thread_local std::size_t size = 0;
    // Numbers count up in the order threads first ask for one, and are not the system's ids. A
    // 20-digit number gives 9 + 20 + 1 = 30 characters, so it fits in `id`. The returned view
    // points into thread-local storage and must not outlive the thread.
    if (size == 0) size = fmt::format_to_n(id, sizeof id, "ThreadId({})", next.fetch_add(1)).size;
    return {id, size};
}

// --- captures ---

struct CaptureRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Capture::Impl>> captures;
    // Mirrors captures.size(), so that `captured` can tell there are none without taking the
    // mutex.
    std::atomic<int> count{0};
};

CaptureRegistry& capture_registry() {
    static auto* registry = new CaptureRegistry;  // outlives static destructors that still log
    return *registry;
}

// --- outputs ---

struct OutputSet {
    std::mutex mutex;
    // The vector is replaced whole, never edited, so emit can copy the pointer under the mutex and
    // write after releasing it.
    std::shared_ptr<const std::vector<std::shared_ptr<detail::Output>>> outputs;
};

OutputSet& output_set() {
    static auto* set = [] {
        auto* s = new OutputSet;
        s->outputs = std::make_shared<const std::vector<std::shared_ptr<detail::Output>>>(
            std::vector<std::shared_ptr<detail::Output>>{detail::console_output()});
        return s;
    }();
    return *set;
}

class ConsoleOutput final : public detail::Output {
public:
    void write(std::chrono::system_clock::time_point, std::string_view line, std::string_view) override {
        // Line and newline go out from one buffer under the mutex, so lines from different threads
        // do not mix even when a write is split.
        std::string text(line);
        text += '\n';
        std::lock_guard lock(mutex_);
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(STDOUT_FILENO, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // standard output is often not attached; say nothing
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    std::mutex mutex_;
};

std::atomic<detail::WallClock> g_wall_clock{nullptr};

}  // namespace

// `min` is set before the capture is registered and is then read without this mutex. lines and
// messages grow together in emit, so the same index in both is the same event.
struct Capture::Impl {
    Level min;
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> messages;
};

Capture::Capture(Level min) : impl_(std::make_shared<Impl>()) {
    impl_->min = min;
    auto& reg = capture_registry();
    std::lock_guard lock(reg.mutex);
    reg.captures.push_back(impl_);
    reg.count.store(static_cast<int>(reg.captures.size()));
}

// emit holds the registry mutex while it appends, so this waits for an append in progress and none
// follows once it returns.
Capture::~Capture() {
    auto& reg = capture_registry();
    std::lock_guard lock(reg.mutex);
    std::erase(reg.captures, impl_);
    reg.count.store(static_cast<int>(reg.captures.size()));
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

std::vector<std::string> Capture::messages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->messages;
}

bool Capture::contains(std::string_view message) const {
    std::lock_guard lock(impl_->mutex);
    return std::find(impl_->messages.begin(), impl_->messages.end(), message) != impl_->messages.end();
}

void Capture::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->lines.clear();
    impl_->messages.clear();
}

namespace {

bool captured(std::string_view target, Level level) {
    auto& reg = capture_registry();
    // The unlocked count keeps logging cheap when nothing is captured; a capture registered on
    // another thread at the same moment may miss the event.
    if (reg.count.load(std::memory_order_relaxed) == 0 || !is_program_target(target)) return false;
    std::lock_guard lock(reg.mutex);
    return std::any_of(reg.captures.begin(), reg.captures.end(), [&](const auto& c) { return level >= c->min; });
}

}  // namespace

bool enabled(std::string_view target, Level level) {
    return detail::filter_slot()->enabled(target, level) || captured(target, level);
}

// Formats once and hands the same text to captures and outputs, which are decided separately: a
// capture can receive events the filter refuses.
void emit(std::string_view target, Level level, std::string_view message, const Span* span, Fields fields) {
    try {
        const bool pass = detail::filter_slot()->enabled(target, level);
        const bool capture = captured(target, level);
        if (!pass && !capture) return;
        const auto at = detail::wall_now();
        const std::string line = format_line(at, level, target, message, span, fields);
        if (capture) {
            auto& reg = capture_registry();
            std::lock_guard lock(reg.mutex);
            for (const auto& c : reg.captures) {
                if (level < c->min) continue;
                // Lock order is registry first, then capture. Taking them the other way round
                // elsewhere could deadlock.
                std::lock_guard clock(c->mutex);
                c->lines.push_back(line);
                c->messages.emplace_back(message);
            }
        }
        if (pass) {
            std::shared_ptr<const std::vector<std::shared_ptr<detail::Output>>> outputs;
            {
                auto& set = output_set();
                std::lock_guard lock(set.mutex);
                outputs = set.outputs;
            }
            // Written without the set's mutex, so a slow output does not hold up set_outputs. An
            // output replaced in the meantime can still receive this line.
            for (const auto& o : *outputs) o->write(at, line, current_thread_id());
        }
    } catch (...) {
        // An event that cannot be formatted or written is lost; the caller carries on.
    }
}

namespace detail {

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

// The longest matching prefix decides, and among equal lengths the later directive. With
// `warn,a=debug`, a Debug event of a::b passes through the second directive and one of c is
// refused by the first. No match means refused.
bool Filter::enabled(std::string_view target, Level level) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    return best && !best->off && level >= best->level;
}

std::optional<Level> parse_level(std::string_view text) {
    const auto lower = base::lower_ascii(text);
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn") return Level::Warn;
    if (lower == "error") return Level::Error;
    return std::nullopt;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_off(std::string_view s) { return s.size() == 3 && (s[0] | 0x20) == 'o' && (s[1] | 0x20) == 'f' && (s[2] | 0x20) == 'f'; }

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

}  // namespace

// Bad parts are dropped and the rest still apply: `warn, a = debug,b=loud` gives two directives
// and one note for `b=loud`.
Filter Filter::parse(std::string_view spec, std::vector<std::string>* skipped) {
    std::vector<Directive> out;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would read the
        // same last part for ever.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string_view target = eq == std::string_view::npos ? part : trim(part.substr(0, eq));
        std::optional<std::string_view> level_text;
        if (eq != std::string_view::npos) level_text = trim(part.substr(eq + 1));

        Directive d;
        bool ok = true;
        // Off and the level names are tried before target names, so a target called `debug` needs
        // the equals form, as in debug=trace.
        if (!level_text) {
            // A bare word is either a level for every target or a target at every level.
            if (is_off(part)) d.off = true;
            else if (auto lv = parse_level(part)) d.level = *lv;
            else if (valid_target(part)) d.target = std::string(part);
            else ok = false;
        } else {
            ok = valid_target(target);
            d.target = std::string(target);
            if (is_off(*level_text)) d.off = true;
            else if (auto lv = parse_level(*level_text)) d.level = *lv;
            else ok = false;
        }
        if (ok) out.push_back(std::move(d));
        else if (skipped) skipped->push_back(fmt::format("ignoring `{}`: invalid filter directive", part));
    }
    return Filter(std::move(out));
}

// Writes the form that parse reads: an empty target at Warn followed by target a switched off
// gives `warn,a=off`.
std::string Filter::to_string() const {
    std::string out;
    for (const auto& d : directives_) {
        if (!out.empty()) out += ',';
        std::string level = d.off ? "off" : std::string(level_name(d.level));
        std::transform(level.begin(), level.end(), level.begin(), [](char c) { return static_cast<char>(c | 0x20); });
        out += d.target.empty() ? level : d.target + "=" + level;
    }
    return out;
}

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length, and 0 marks a byte that cannot start one: 0xC3
        // >> 5 is 6, so 2 bytes.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace

// An unset or non-UTF-8 variable gives the program's own events from Info up. One that is set but
// holds no usable directive gives errors from every target instead.
Filter initial_filter(const char* env_value, std::vector<std::string>* notes) {
    if (!env_value || !valid_utf8(env_value)) return program_filter(Level::Info);
    Filter parsed = Filter::parse(env_value, notes);
    // Nothing usable in the variable still leaves errors visible.
    if (parsed.directives().empty()) return Filter({Directive{"", Level::Error, false}});
    return parsed;
}

Filter program_filter(Level level) { return Filter({Directive{std::string(kProgramTarget), level, false}}); }

bool FilterSlot::enabled(std::string_view target, Level level) const {
    std::shared_lock lock(mutex_);
    return filter_.enabled(target, level);
}

void FilterSlot::replace(Filter filter) {
    std::unique_lock lock(mutex_);
    filter_ = std::move(filter);
}

Filter FilterSlot::current() const {
    std::shared_lock lock(mutex_);
    return filter_;
}

std::shared_ptr<FilterSlot> filter_slot() {
    // Never freed, so events logged during static destruction still find a filter.
    static auto* slot = new std::shared_ptr<FilterSlot>(std::make_shared<FilterSlot>(program_filter(Level::Info)));
    return *slot;
}

void set_wall_clock(WallClock clock) { g_wall_clock.store(clock); }

std::chrono::system_clock::time_point wall_now() {
    // Loaded once, so a reset to null between the test and the call does no harm.
    if (auto c = g_wall_clock.load()) return c();
    return std::chrono::system_clock::now();
}

// emit calls already under way finish with the old list. An empty list stops output but not
// captures.
void set_outputs(std::vector<std::shared_ptr<Output>> outputs) {
    auto next = std::make_shared<const std::vector<std::shared_ptr<Output>>>(std::move(outputs));
    auto& set = output_set();
    std::lock_guard lock(set.mutex);
    set.outputs = std::move(next);
}

std::shared_ptr<Output> console_output() {
    static auto* console = new std::shared_ptr<Output>(std::make_shared<ConsoleOutput>());
    return *console;
}

std::string with_thread_id(std::string_view line, std::string_view thread_id) {
    // Drops the closing brace and puts it back after the new member: {"a":1} becomes
    // {"a":1,"threadId":"ThreadId(3)"}. The empty test keeps size() - 1 from wrapping.
    std::string out(line.substr(0, line.empty() ? 0 : line.size() - 1));
    out += ",\"threadId\":";
    append_json_string(out, thread_id);
    out += '}';
    return out;
}

std::string format_event_time(std::chrono::system_clock::time_point at) { return format_utc_timestamp(at); }

}  // namespace detail

}  // namespace quilta::log
