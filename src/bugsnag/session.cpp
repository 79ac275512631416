/*
 * Detects that the previous run ended without a clean shutdown, by means of a marker file that
 * exists while a session runs. check_previous_session reads the marker left behind, replaces it
 * with one for this session, gives the SessionMarker its path and, if the old session was short
 * enough, queues a warning report. From then on refresh moves last_seen_at forward and clear
 * removes the file on exit, so a marker found at the next start means clear did not remove it. A
 * mutex and the cleared_ flag keep a late refresh from bringing a removed marker back.
 */
#include "bugsnag/session.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_files.hpp"
#include "bugsnag/builder.hpp"
#include "bugsnag/files.hpp"
#include "bugsnag/outbox.hpp"
#include "bugsnag/trim.hpp"
#include "json/parse.hpp"

namespace quilta::bugsnag {
namespace {

namespace fs = std::filesystem;

const log::Logger logger("quilta_desktop_lib::bugsnag::session");

// The marker as stored; timestamps are read into UtcTime afterwards.
struct StoredMarker {
    std::string id;
    std::uint32_t pid = 0;
    std::string started_at;
    std::string last_seen_at;
    std::string version;
    std::string commit;
    std::string release_stage;
    static auto describe() {
        using namespace json;
        using M = StoredMarker;
        // These keys are the format on disk: the next start, perhaps of another version, reads the
        // marker through them, so a renamed key no longer matches markers already written.
        return record("SessionRecord", field("id", &M::id), field("pid", &M::pid), field("started_at", &M::started_at),
                      field("last_seen_at", &M::last_seen_at), field("version", &M::version),
                      field("commit", &M::commit), field("release_stage", &M::release_stage));
    }
};

SessionRecord new_session_record(const ReportingConfig& config, std::chrono::system_clock::time_point now) {
    // One reading serves as both start and last sight, so a session that ends before its first
    // refresh has a lifetime of 0.
    const UtcTime at = UtcTime::from(now);
    return {new_uuid_v4(), static_cast<std::uint32_t>(::getpid()), at, at, config.app_version, config.commit,
            config.release_stage};
}

}  // namespace

std::string session_marker_text(const SessionRecord& r) {
    StoredMarker stored{r.id, r.pid, format_rfc3339_z(r.started_at), format_rfc3339_z(r.last_seen_at),
                        r.version, r.commit, r.release_stage};
    return json::write_compact_lossy(json::encode(stored));
}

Result<SessionRecord> parse_session_marker(std::string_view text) {
    auto stored = json::decode_text<StoredMarker>(text);
    if (!stored) return fail(stored.error().message);
    auto started = parse_rfc3339(stored->started_at);
    if (!started) return fail("invalid RFC 3339 timestamp for `started_at`");
    auto last_seen = parse_rfc3339(stored->last_seen_at);
    if (!last_seen) return fail("invalid RFC 3339 timestamp for `last_seen_at`");
    return SessionRecord{std::move(stored->id), stored->pid, *started, *last_seen, std::move(stored->version),
                         std::move(stored->commit), std::move(stored->release_stage)};
}

std::optional<SessionRecord> read_session_marker(const fs::path& path) {
    bool missing = false;
    auto text = read_whole_file(path, &missing);
    if (!text) {
        // No file is the normal case after a clean exit, so only other failures are logged; the
        // caller gets none for both.
        if (!missing)
            logger.warn("Failed to read the session marker", {{"error", text.error().message}, {"path", path.string()}});
        return std::nullopt;
    }
    auto record = parse_session_marker(*text);
    if (!record) {
        logger.warn("Session marker is unreadable; discarding it", {{"error", record.error().message}});
        return std::nullopt;
    }
    return std::move(*record);
}

void write_session_marker(const fs::path& path, const SessionRecord& record) {
    if (path.has_parent_path()) {
        // Failures here and below are logged and not returned, so the caller goes on without
        // knowing whether the marker was stored.
        if (auto made = base::make_private_folder(path.parent_path()); !made) {
            logger.warn("Failed to create the session marker directory",
                        {{"error", made.error().message}, {"path", path.parent_path().string()}});
            return;
        }
    }
    if (auto written = write_file_atomically(path, session_marker_text(record), false); !written)
        logger.warn("Failed to write the session marker", {{"error", written.error().message}, {"path", path.string()}});
}

std::int64_t session_lifetime_secs(const SessionRecord& record) {
    std::int64_t secs = (record.last_seen_at.seconds - record.started_at.seconds).count();
    const std::int64_t nanos =
        static_cast<std::int64_t>(record.last_seen_at.nanos) - static_cast<std::int64_t>(record.started_at.nanos);
    // The difference is cut towards zero. From 10.9 to 12.1 the seconds give 2 and the nanoseconds
    // are negative, so 2 becomes 1; backwards, from 12.1 to 10.9, -2 becomes -1. A clock set back
    // during the session can make the result negative.
    if (secs > 0 && nanos < 0) --secs;
    else if (secs < 0 && nanos > 0) ++secs;
    return secs;
}

void SessionMarker::set_path(fs::path path) {
    std::lock_guard lock(mutex_);
    if (!path_) path_ = std::move(path);
}

std::optional<fs::path> SessionMarker::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void SessionMarker::refresh(std::chrono::system_clock::time_point now) {
    std::optional<fs::path> path;
    {
        std::lock_guard lock(mutex_);
        if (cleared_) return;
        path = path_;
    }
    if (!path) return;
    // Read without the lock, so a slow read does not hold up clear. A marker that is gone or
    // unreadable ends the refresh here; this function does not create one.
    auto record = read_session_marker(*path);
    if (!record) return;
    // Runs with the lock released, so the callback may itself call clear without a deadlock, which
    // is the case the second check of cleared_ covers.
    if (between_read_and_write) between_read_and_write();
    record->last_seen_at = UtcTime::from(now);
    // Under the lock the removal takes: a marker cleared since the read stays cleared.
    std::lock_guard lock(mutex_);
    if (cleared_) return;
    // The lock is held through the write, so a clear that comes now waits and then removes the
    // finished file.
    write_session_marker(*path, *record);
}

void SessionMarker::clear(RunEvent event) {
    if (event != RunEvent::Exit) return;
    std::lock_guard lock(mutex_);
    if (!path_) return;
    // Set before the removal is tried, so that refreshes stop even when the file cannot be
    // removed.
    cleared_ = true;
    std::error_code ec;
    if (!fs::remove(*path_, ec) && ec && ec != std::errc::no_such_file_or_directory)
        logger.warn("Failed to clear the session marker", {{"error", ec.message()}, {"path", path_->string()}});
}

SessionMarker& session_marker() {
    // Built on first use. refresh and clear do nothing on it until set_path has been called, which
    // check_previous_session does for the marker passed to it.
    static SessionMarker marker;
    return marker;
}

void report_unclean_exit(const SessionRecord& previous, std::int64_t lifetime_secs, const ReportingConfig& config,
                         std::chrono::system_clock::time_point now) {
    const std::int64_t observed = std::max<std::int64_t>(0, lifetime_secs);
    Event event = new_event(
        config,
        single_exception("UncleanExit", fmt::format("Previous session ended without shutting down, {}s after launch", observed),
                         "session_marker", "report_unclean_exit", 0),
        "warning", "userSpecifiedSeverity", false, now);
    event.meta_data["previousSession"] = Json{{"id", previous.id},
                                              {"pid", previous.pid},
                                              {"startedAt", format_rfc3339(previous.started_at)},
                                              {"lastSeenAt", format_rfc3339(previous.last_seen_at)},
                                              {"observedLifetimeSecs", observed},
                                              {"version", previous.version},
                                              {"commit", previous.commit},
                                              {"releaseStage", previous.release_stage}};
    event.meta_data["logs"] = Json{{"recentLines", log_lines_to_json(collect_recent_log_lines(config.log_dir))}};
    event.context = "Session marker";
    // The message holds the seconds and so varies from report to report; a fixed hash lets the
    // service group them all as one error.
    event.grouping_hash = "unclean-exit";
    auto payload = wrap_event(config, std::move(event));
    trim_report_payload(payload);
    auto queued = enqueue_report(config.outbox_dir, std::move(payload), "unclean_exit", now);
    if (queued) logger.info("Queued unclean-exit report", {{"report_id", *queued}});
    else logger.warn("Failed to queue unclean-exit report", {{"error", queued.error().message}});
}

void check_previous_session(const fs::path& app_data_dir, const ReportingConfig& config, SessionMarker& marker,
                            std::chrono::system_clock::time_point now) {
    const fs::path path = app_data_dir / kSessionMarkerFile;
    // Must come before the write below, which puts this session's marker at the same path and
    // would destroy the old one.
    const auto previous = read_session_marker(path);
    write_session_marker(path, new_session_record(config, now));
    marker.set_path(path);
    if (!previous) return;
    const std::int64_t lifetime = session_lifetime_secs(*previous);
    const std::int64_t observed = std::max<std::int64_t>(0, lifetime);
    logger.warn("Previous session ended without a clean shutdown",
                {{"previous_session", previous->id},
                 {"previous_pid", previous->pid},
                 {"started_at", format_utc_display(previous->started_at)},
                 {"last_seen_at", format_utc_display(previous->last_seen_at)},
                 {"observed_lifetime_secs", observed},
                 {"previous_version", previous->version},
                 {"previous_commit", previous->commit}});
    // Compares the lifetime before clamping, and the limit itself still counts. The length is only
    // as exact as the last refresh, since last_seen_at is what stands for the end.
    if (lifetime <= kUncleanExitReportWindowSecs) {
        report_unclean_exit(*previous, lifetime, config, now);
    } else {
        logger.debug("Unclean exit not reported: session ran longer than the reporting window",
                     {{"observed_lifetime_secs", observed}});
    }
}

void refresh_session_marker() { session_marker().refresh(std::chrono::system_clock::now()); }
void clear_session_marker(RunEvent event) { session_marker().clear(event); }

}  // namespace quilta::bugsnag
