/*
 * Builds the process's logging pipeline once and carries out the log level and retention commands
 * on top of it. Set-up opens the log folder and the day's file, puts the starting filter in the
 * shared slot, then directs events to the file writer and the console and caches one reload handle
 * for later callers. A level command goes through a handle to the slot and is saved once it has
 * taken effect; a retention command is saved first and then swept. The writer is left alive until
 * the process ends, so that events and the exit-time flush can still reach it.
 */
#include "base/logging.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/logging_pipeline.hpp"
#include "base/logging_writer.hpp"
#include "base/paths.hpp"
#include "base/private_files.hpp"
#include "base/settings.hpp"
#include "runtime/runtime.hpp"

namespace quilta::base {

namespace fs = std::filesystem;
using log::Level;

namespace {

const log::Logger logger("quilta_desktop_lib::logging");

// A single write call carries the text and its line feed together; the result is dropped because
// there is nowhere further to report a failure.
void write_stderr_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The file output: lines carry the thread identity and go through the writer's queue.
class FileOutput final : public log::detail::Output {
public:
    explicit FileOutput(DailyFileWriter& writer) : writer_(writer) {}
    // The line arrives without the thread identity, which is added here. The result of enqueue is
    // ignored: when the queue is full the line is dropped and the emitting thread goes on.
    void write(std::chrono::system_clock::time_point at, std::string_view line, std::string_view thread_id) override {
        writer_.enqueue(at, log::detail::with_thread_id(line, thread_id));
    }

private:
    // Not owned; it stays valid because install_pipeline releases the writer and nothing deletes
    // it.
    DailyFileWriter& writer_;
};

// Process-wide slots: the cached handle and the writer, neither ever released.
std::shared_mutex g_handle_mutex;
std::shared_ptr<LogReloadHandle> g_handle;
std::atomic<DailyFileWriter*> g_writer{nullptr};
// Set once the folder and file are open. init_logging reads it to tell a failed set-up, after
// which the outputs are removed, from a refused second attempt, which must leave the running
// outputs alone.
std::atomic<bool> g_installed{false};

// Expects lower case, so callers use lower_ascii first: "WARN" is accepted that way, "off" is not.
bool is_level_name(std::string_view lower) {
    return lower == "trace" || lower == "debug" || lower == "info" || lower == "warn" || lower == "error";
}

}  // namespace

VoidResult LogReloadHandle::reload(std::string_view level) {
    auto parsed = log::detail::parse_level(level);
    if (!parsed) return fail(fmt::format("Invalid log level: {}", level));
    std::unique_lock lock(mutex_);
    // The shared pointer gained here keeps the slot alive during the replacement.
    auto slot = slot_.lock();
    if (!slot) return fail("Failed to reload log filter");
    slot->replace(log::detail::program_filter(*parsed));
    return {};
}

namespace {

Result<std::shared_ptr<LogReloadHandle>> install_pipeline(const fs::path& log_dir) {
    if (auto made = make_private_folder(log_dir); !made)
        return fail(fmt::format("Failed to create log directory: {}", made.error().message));

    auto writer = DailyFileWriter::open(log_dir, log::detail::wall_now());
    if (!writer) return fail(fmt::format("Failed to create rolling file appender in {}", log_dir.string()));

    // The folder and file steps come first, so a failure there leaves the flag clear and set-up
    // can be tried again. The exchange lets one of several concurrent callers through; another
    // fails here and its own writer is destroyed.
    if (g_installed.exchange(true)) return fail("Failed to initialize logging subscriber");

    std::vector<std::string> notes;
    auto filter = log::detail::initial_filter(std::getenv(log::detail::kFilterEnvVar), &notes);
    for (const auto& note : notes) write_stderr_line(note);
    log::detail::filter_slot()->replace(std::move(filter));

    // A closed standard output must make console writes fail, not end the process.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);

    DailyFileWriter* w = writer->release();  // lives as long as the process
    g_writer.store(w);
    // An orderly exit (exit() from any quit path) writes what is still queued, within the bound.
    std::atexit([] { flush_logging(); });
    log::detail::set_outputs({std::make_shared<FileOutput>(*w), log::detail::console_output()});

    // Failures the runtime cannot hand back to anyone (an exception escaping a detached task, a
    // fatal stop) go to the log, written out at once since a fatal stop aborts right after.
    rt::set_error_reporter([](std::string_view line) {
        static const log::Logger runtime_logger("quilta_desktop_lib::runtime");
        runtime_logger.error(line);
        flush_logging();
    });

    auto handle = std::make_shared<LogReloadHandle>(log::detail::filter_slot());
    // Published last, so a cached handle means that the whole pipeline is in place.
    std::unique_lock lock(g_handle_mutex);
    g_handle = handle;
    return handle;
}

}  // namespace

Result<std::shared_ptr<LogReloadHandle>> init_logging(const fs::path& log_dir) {
    {
        // The inner block ends this shared lock before install_pipeline takes the same mutex
        // exclusively; holding it across that call would deadlock.
        std::shared_lock lock(g_handle_mutex);
        if (g_handle) {
            write_stderr_line("Logging already initialized, returning cached reload handle");
            return g_handle;
        }
    }
    auto handle = install_pipeline(log_dir);
    // A run whose logging could not be set up writes no log output at all.
    if (!handle && !g_installed.load()) log::detail::set_outputs({});
    return handle;
}

std::shared_ptr<LogReloadHandle> detached_log_reload_handle() {
    auto orphan = std::make_shared<log::detail::FilterSlot>(log::detail::Filter::parse("error"));
    return std::make_shared<LogReloadHandle>(orphan);  // the slot dies here: nothing to reload
}

// The error-code overload does not throw for an unusable temp directory; the result is then
// /tmp/quilta-logs.
fs::path fallback_log_directory() {
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : tmp) / "quilta-logs";
}

bool flush_logging(std::chrono::milliseconds bound) {
    auto* w = g_writer.load();
    return !w || w->flush(bound);
}

VoidResult apply_log_level(LogReloadHandle& handle, std::string_view level) {
    if (!is_level_name(lower_ascii(level))) return fail(fmt::format("Invalid log level: {}", level));
    if (auto reloaded = handle.reload(lower_ascii(level)); !reloaded) return reloaded;
    // Logged after the reload, so this info event is judged by the new filter: it passes at
    // "debug" but not at "error".
    logger.info("Log level changed", {{"new_level", level}});
    return {};
}

// A missing setting is a success with an empty optional, while a value of another shape than
// {"level": "debug"} is an error. The text itself is not checked against the level names here.
Result<std::optional<LogLevelPreference>> read_log_level_preference() {
    auto store = open_settings_store();
    if (!store) return fail("Failed to open store");
    auto value = (*store)->get(settings_keys::kLogLevel);
    if (!value) return std::optional<LogLevelPreference>{};
    if (!value->is_object()) return fail("Failed to parse log level");
    auto level = value->find("level");
    if (level == value->end() || !level->is_string()) return fail("Failed to parse log level");
    return std::optional<LogLevelPreference>(LogLevelPreference{level->get<std::string>()});
}

std::uint32_t read_log_retention_days() {
    auto store = open_settings_store();
    return log_retention_days_from(store ? (*store)->get(settings_keys::kLogRetentionDays) : std::nullopt);
}

VoidResult delete_old_log_files(const fs::path& log_dir, std::uint32_t retention_days) {
    return delete_old_log_files(log_dir, retention_days, std::chrono::system_clock::now());
}

VoidResult delete_old_log_files(const fs::path& log_dir, std::uint32_t retention_days,
                                std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Widened before multiplying, since 32-bit arithmetic would wrap above 49,710 days.
    const auto limit = static_cast<std::int64_t>(retention_days) * 86'400;
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (ec) return fail(fmt::format("Failed to read log directory: {}", ec.message()));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(fmt::format("Failed to read log directory: {}", ec.message()));
        const fs::path& file = it->path();
        // Not followed: a link named *.log is not ours to judge.
        auto status = it->symlink_status(ec);
        if (ec) return fail(ec.message());
        // The extension alone decides, so a regular .log file of another origin in this folder is
        // swept too.
        if (!fs::is_regular_file(status) || file.extension() != ".log") continue;

        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) return fail(std::strerror(errno));
        const auto modified = system_clock::time_point(
            duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
        if (modified > now) continue;
        // Age is cut to whole seconds and must exceed the limit. For 3 days the limit is 259,200
        // s: a file aged 259,200.9 s counts as 259,200 and stays, one aged 259,201 s goes.
        const auto age = duration_cast<seconds>(now - modified).count();
        if (age <= limit) continue;
        logger.info("Deleting old log file", {{"file", file.string()}});
        fs::remove(file, ec);  // already gone counts as deleted
        if (ec) return fail(fmt::format("Failed to delete old log file: {}", ec.message()));
    }
    // An iterator that fails to advance becomes the end iterator, so the loop simply stops and the
    // error is still in ec here.
    if (ec) return fail(fmt::format("Failed to read log directory: {}", ec.message()));
    return {};
}

// Reports the saved preference, spelled as it was saved, not the filter in force; the two can
// differ when the filter came from the environment variable.
Result<std::string> get_log_level() {
    auto pref = read_log_level_preference();
    if (!pref) return tl::unexpected(pref.error());
    return *pref ? (*pref)->level : std::string("info");
}

// The filter changes before the setting is written, so if saving fails the caller gets an error
// while the new level stays in force for this run.
VoidResult set_log_level(LogReloadHandle& handle, std::string_view level) {
    if (!is_level_name(lower_ascii(level)))
        return fail(fmt::format("Invalid log level: {}. Must be one of: trace, debug, info, warn, error", level));
    if (auto applied = apply_log_level(handle, level); !applied) return applied;
    return write_setting(settings_keys::kLogLevel, nlohmann::json{{"level", std::string(level)}});
}

std::uint32_t get_log_retention_days() { return read_log_retention_days(); }

std::vector<std::uint32_t> get_log_retention_days_options() {
    return {kLogRetentionDaysOptions.begin(), kLogRetentionDaysOptions.end()};
}

VoidResult set_log_retention_days(std::uint32_t days) {
    if (std::find(kLogRetentionDaysOptions.begin(), kLogRetentionDaysOptions.end(), days) == kLogRetentionDaysOptions.end())
        return fail(fmt::format("Unsupported log retention period: {} days", days));
    if (auto saved = write_setting(settings_keys::kLogRetentionDays, days); !saved) return saved;
    // The new period is already saved by now, so an error from here on concerns the sweep, not the
    // setting.
    auto dir = resolve_log_directory();
    if (!dir) return tl::unexpected(dir.error());
    if (auto swept = delete_old_log_files(*dir, days); !swept) {
        logger.warn("Failed to apply new log retention immediately", {{"error", swept.error().message}});
        return fail("Saved, but the older log files could not be removed just now");
    }
    logger.info("Log retention changed", {{"days", days}});
    return {};
}

Result<std::string> get_log_directory() {
    auto dir = resolve_log_directory();
    if (!dir) return tl::unexpected(dir.error());
    return dir->string();
}

}  // namespace quilta::base
