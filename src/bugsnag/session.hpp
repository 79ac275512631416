// The session marker "session.json": written when a run starts, refreshed every 30 s, removed at
// the final exit. A marker left by the previous run means it did not shut down cleanly; when that
// run lived at most 300 s, an "unclean_exit" report is queued for the first flush.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "bugsnag/config.hpp"
#include "json/time.hpp"

namespace quilta::bugsnag {

inline constexpr std::int64_t kUncleanExitReportWindowSecs = 300;
inline constexpr std::string_view kSessionMarkerFile = "session.json";

struct SessionRecord {
    std::string id;
    std::uint32_t pid = 0;
    UtcTime started_at;
    UtcTime last_seen_at;
    std::string version;
    std::string commit;
    std::string release_stage;
    bool operator==(const SessionRecord&) const = default;
};

// Compact JSON with the keys in record order, timestamps RFC 3339 with "Z".
std::string session_marker_text(const SessionRecord& record);
// An object with the seven keys in any order (others ignored) or an array of the seven values;
// any RFC 3339 offset; white space only after the value. The error is the reader's message.
Result<SessionRecord> parse_session_marker(std::string_view text);

// None when the file is missing (silently) or unreadable (logged).
std::optional<SessionRecord> read_session_marker(const std::filesystem::path& path);
// Problems are logged, never returned.
void write_session_marker(const std::filesystem::path& path, const SessionRecord& record);

// last_seen_at - started_at in whole seconds, truncated toward zero (may be negative).
std::int64_t session_lifetime_secs(const SessionRecord& record);

// Whether this run is still going or its final exit came: the run-event hook acts on Exit only.
enum class RunEvent { Running, Exit };

// The marker of this run. Its path is set once, right after the start-up write; until then the
// refresh and the removal do nothing. The removal and the refresh's write share `mutex_`, and once
// the marker was cleared no refresh writes it back.
class SessionMarker {
public:
    void set_path(std::filesystem::path path);  // the first call wins
    std::optional<std::filesystem::path> path() const;

    // Sets last_seen_at of the marker on disk to `now`; creates no marker.
    void refresh(std::chrono::system_clock::time_point now);
    void clear(RunEvent event);

    // Tests: runs between the refresh's read and its write.
    std::function<void()> between_read_and_write;

private:
    mutable std::mutex mutex_;  // guards path_ and cleared_; held for the refresh's write and the removal
    std::optional<std::filesystem::path> path_;
    bool cleared_ = false;
};

// The process's marker.
SessionMarker& session_marker();

// The start-up step: judges the previous marker in `app_data_dir`, writes this run's, sets its
// path and, for a short previous run, queues its report into the configured outbox.
void check_previous_session(const std::filesystem::path& app_data_dir, const ReportingConfig& config,
                            SessionMarker& marker = session_marker(),
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Builds, trims and queues the unclean-exit report of `previous`.
void report_unclean_exit(const SessionRecord& previous, std::int64_t lifetime_secs, const ReportingConfig& config,
                         std::chrono::system_clock::time_point now);

// The heartbeat job and the run-event hook, on the process's marker.
void refresh_session_marker();
void clear_session_marker(RunEvent event);

}  // namespace quilta::bugsnag
