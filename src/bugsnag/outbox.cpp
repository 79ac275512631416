/*
 * Stores reports as JSON files, posts them to the configured endpoint and decides from each answer
 * whether a file is deleted, kept for a later try or moved to the dead-letter folder.
 * enqueue_report wraps a payload and write_pending_report puts it on disk and trims the folder.
 * flush_report_outbox then loads the files with queued_reports and passes them one at a time to
 * send_queued, which applies backoff, size limit and verdict. The files are the only lasting
 * state, so attempts and times survive a restart; two process-wide locks keep flushes from sending
 * the same group at once.
 */
#include "bugsnag/outbox.hpp"

#include <algorithm>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_files.hpp"
#include "bugsnag/config.hpp"
#include "bugsnag/files.hpp"
#include "json/time.hpp"
#include "json/utf8.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/endpoints/encode.hpp"
#include "runtime/sync.hpp"

namespace quilta::bugsnag {
namespace {

namespace fs = std::filesystem;

const log::Logger logger("quilta_desktop_lib::bugsnag::outbox");

// One lock for the whole process, whatever outbox path a flush is given; the same holds for
// crash_flush_lock.
rt::AsyncMutex& user_flush_lock() {
    static rt::AsyncMutex lock;
    return lock;
}
rt::AsyncMutex& crash_flush_lock() {
    static rt::AsyncMutex lock;
    return lock;
}

VoidResult write_file_directly(const fs::path& path, std::string_view text) {
    // Written without a disk flush, unlike write_pending_report: the rename still keeps readers
    // from seeing half a file.
    if (auto written = write_file_atomically(path, text, false); !written)
        return fail(fmt::format("Failed to write {}: {}", path.string(), written.error().message));
    return {};
}

// The entries as the folder lists them, taken before any is touched: rewrites and renames during
// the walk must not show a report twice.
std::optional<std::vector<fs::path>> list_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened, such as one not yet created, gives none, which the callers
    // treat as an empty outbox.
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

// Only the last extension counts, so "x.json.tmp", a write still under way or left by a failed
// one, is passed over, and so is the "failed" subfolder.
bool is_report_file(const fs::path& path) { return path.extension().native() == ".json"; }

// Whether the file holds a user's report. The kind is the second member the serialiser writes, so
// the head of the file tells it without reading a report of up to a megabyte.
bool holds_user_report(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(256, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    // This matches compact JSON only. If the serialiser put a space after the colon or moved the
    // kind beyond the first 256 bytes, users' reports would pass for crash reports and
    // bound_outbox could delete them.
    return head.find(fmt::format("\"kind\":\"{}\"", kUserReportKind)) != std::string::npos;
}

// A report file as the pruning code sees it: `written` gives the order of removal, `bytes` counts
// toward the outbox's size bound.
struct Stored {
    fs::path path;
    fs::file_time_type written;
    std::uintmax_t bytes = 0;
};

// The folder's report files, oldest first.
std::vector<Stored> stored_reports(const fs::path& folder) {
    std::vector<Stored> out;
    auto entries = list_folder(folder);
    if (!entries) return out;
    for (const auto& path : *entries) {
        if (!is_report_file(path)) continue;
        std::error_code ec;
        Stored s{path, fs::last_write_time(path, ec), fs::file_size(path, ec)};
        if (!ec) out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) { return a.written < b.written; });
    return out;
}

void prune_dead_letters(const fs::path& outbox) {
    auto letters = stored_reports(outbox / kDeadLetterFolder);
    const auto oldest_kept = fs::file_time_type::clock::now() - kDeadLetterMaxAge;
    std::size_t left = letters.size();
    for (const auto& letter : letters) {
        // Letters come oldest first, so once one is young enough and the count fits, the rest pass
        // too. With 25 recent letters the 5 oldest go; with 25 of which 7 are over 30 days old,
        // those 7 go and 18 stay.
        if (left <= kDeadLetterMaxReports && letter.written >= oldest_kept) break;
        std::error_code ec;
        if (fs::remove(letter.path, ec)) --left;
    }
}

// The report a file holds: a PendingReport, or a bare payload adopted as "legacy".
std::optional<PendingReport> read_report(const fs::path& path, std::string_view text,
                                         std::chrono::system_clock::time_point now) {
    if (auto report = parse_pending_report(text)) return std::move(*report);
    auto payload = parse_payload(text);
    if (!payload) return std::nullopt;
    PendingReport adopted;
    const std::string stem = path.stem().native();
    // The id is taken from the file name, so "abc.json" becomes "abc". It ends up in JSON, hence
    // the fixed word for a name that is not UTF-8.
    adopted.id = json::is_valid_utf8(stem) ? stem : std::string("legacy");
    adopted.kind = "legacy";
    adopted.created_at = report_time(now);
    adopted.attempts = 0;
    adopted.payload = std::move(*payload);
    return adopted;
}

std::int64_t elapsed_whole_secs(const UtcTime& since, const UtcTime& now) {
    std::int64_t secs = (now.seconds - since.seconds).count();
    const std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(since.nanos);
    // Truncated toward zero.
    if (secs > 0 && nanos < 0) --secs;
    else if (secs < 0 && nanos > 0) ++secs;
    return secs;
}

}  // namespace

std::string FlushSummary::text() const {
    return fmt::format("FlushSummary {{ sent: {}, retrying: {}, dead_lettered: {} }}", sent, retrying, dead_lettered);
}

Result<std::string> enqueue_report(const fs::path& outbox, Payload payload, std::string_view kind,
                                   std::chrono::system_clock::time_point now) {
    PendingReport report;
    report.id = new_uuid_v4();
    report.kind = std::string(kind);
    report.created_at = report_time(now);
    report.attempts = 0;
    report.payload = std::move(payload);
    if (auto written = write_pending_report(outbox, report); !written) return tl::unexpected(written.error());
    return report.id;
}

VoidResult write_pending_report(const fs::path& folder, const PendingReport& report) {
    // The id becomes a file name: a slash would lead into another folder, and a NUL would cut the
    // path short when it is passed on as a C string.
    if (report.id.empty() || report.id == "." || report.id == ".." || report.id.find('/') != std::string::npos ||
        report.id.find('\0') != std::string::npos)
        return fail(fmt::format("Invalid report id: {}", report.id));
    if (auto made = base::make_private_folder(folder); !made) return made;
    // Flushed to disk before the rename, because a report may be written just before the process
    // or the machine goes down.
    auto written = write_file_atomically(folder / (report.id + ".json"), serialize(report), true);
    if (written) bound_outbox(folder);
    return written;
}

// Walks from the oldest file and stops once both bounds hold. Users' reports count toward the
// totals but are skipped: with 52 small reports whose two oldest are users', the third and fourth
// are removed if they are crash reports.
void bound_outbox(const fs::path& outbox) {
    auto reports = stored_reports(outbox);
    std::uintmax_t bytes = 0;
    for (const auto& r : reports) bytes += r.bytes;
    std::size_t count = reports.size();
    for (const auto& r : reports) {
        if (count <= kOutboxMaxReports && bytes <= kOutboxMaxBytes) break;
        if (holds_user_report(r.path)) continue;
        std::error_code ec;
        // A file that was not removed here stays in the totals, and the walk goes on to the next
        // oldest.
        if (!fs::remove(r.path, ec)) continue;
        --count;
        bytes -= r.bytes;
    }
}

void dead_letter_report(const fs::path& outbox, const fs::path& file, const PendingReport& report) {
    const fs::path folder = outbox / kDeadLetterFolder;
    // Both early returns leave `file` in the outbox, so a report whose copy could not be made is
    // still there for a later flush.
    if (!base::make_private_folder(folder)) return;
    // Named after the file it came from: an id inside the file could name a path anywhere.
    if (!write_file_directly(folder / file.filename(), serialize(report))) return;
    std::error_code ec;
    fs::remove(file, ec);
    prune_dead_letters(outbox);
}

// Measures the same serialised form that send_queued checks and posts; exactly 950,000 bytes still
// passes.
bool payload_exceeds_limit(const Payload& payload) { return serialize(payload).size() > kReportSizeLimit; }

// Both tests come before the arithmetic they protect: the first keeps the shift below the sign
// bit, the second keeps the product from overflowing. Since 3600 / 30 is 120, 6 attempts give 64 ×
// 30 = 1920 seconds, while 7 give a factor of 128 and so the cap.
std::int64_t backoff_secs(std::uint32_t attempts) {
    if (attempts >= 62) return kBackoffCapSecs;
    const std::int64_t factor = std::int64_t{1} << attempts;
    if (factor > kBackoffCapSecs / kBackoffBaseSecs) return kBackoffCapSecs;
    return std::min(kBackoffBaseSecs * factor, kBackoffCapSecs);
}

bool backoff_elapsed(const PendingReport& report, std::chrono::system_clock::time_point now) {
    if (!report.last_attempt_at) return true;
    const auto last = parse_rfc3339(*report.last_attempt_at);
    if (!last) return true;
    // After a first failure attempts is 1, so the wait is 60 seconds. If the wall clock was set
    // back, the elapsed time is negative and the report waits until the clock has caught up.
    return elapsed_whole_secs(*last, UtcTime::from(now)) >= backoff_secs(report.attempts);
}

SendResult classify_answer(std::uint16_t status, std::string_view body) {
    if (status >= 200 && status <= 299) return {SendResult::Kind::Sent, {}};
    const auto phrase = api::status_reason_phrase(status);
    std::string error = fmt::format("Bugsnag API returned {} {}: {}", status,
                                    phrase ? *phrase : std::string_view("<unknown status code>"), body);
    // Timeouts, rate limits and server errors may pass, so 503 is tried again; 400, or a redirect
    // that reaches this point, is final.
    const bool retry = status == 408 || status == 429 || (status >= 500 && status <= 599);
    return {retry ? SendResult::Kind::Retryable : SendResult::Kind::Permanent, std::move(error)};
}

// Leaves `client` empty, so send_body falls back to the shared client of the current API context.
SendOptions configured_send_options() {
    SendOptions options;
    if (const ReportingConfig* config = reporting_config()) {
        options.notify_url = config->notify_url;
        options.timeout = config->send_timeout;
    }
    return options;
}

api::http::Request build_report_request(const Payload& payload, std::string body, const SendOptions& options) {
    api::http::Request request;
    request.method = "POST";
    request.url = options.notify_url;
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Bugsnag-Api-Key", payload.api_key, true});
    request.headers.push_back({"Bugsnag-Payload-Version", std::string(kPayloadVersion)});
    // Read from the clock for each request, so a retry carries its own time and not that of the
    // first attempt.
    request.headers.push_back({"Bugsnag-Sent-At", report_time(options.clock->wall_now())});
    request.body = std::move(body);
    request.timeout = options.timeout;
    return request;
}

namespace {

// Takes payload and options by reference across suspension points, so the caller must keep both
// alive until the task finishes; the callers here hold them in their own coroutine frames or await
// the task within their caller's.
rt::Task<SendResult> send_body(const Payload& payload, std::string body, const SendOptions& options) {
    auto client = options.client ? options.client : api::current_api_context()->shared_client();
    auto request = build_report_request(payload, std::move(body), options);
    auto answer = co_await client->send(std::move(request));
    // No answer at all says nothing about the report itself, so it counts as retryable.
    if (!answer) co_return SendResult{SendResult::Kind::Retryable, "Failed to send Bugsnag report: " + answer.error().text()};
    const std::uint16_t status = answer->status();
    if (status >= 200 && status <= 299) co_return SendResult{SendResult::Kind::Sent, {}};
    auto text = co_await answer->text();
    // If the body cannot be read, the error text lacks it but the status still decides the
    // verdict.
    const std::string body_text = text ? std::move(*text) : std::string();
    co_return classify_answer(status, body_text);
}

}  // namespace

// Touches no outbox file and checks neither size nor backoff; the caller acts on the verdict.
rt::Task<SendResult> send_report(const Payload& payload, SendOptions options) {
    auto body = serialize(payload);
    co_return co_await send_body(payload, std::move(body), options);
}

namespace {

// Keeps the path beside the report because the file name need not match the id inside it, and
// later rewrites and deletions must hit the file that was read.
struct Queued {
    fs::path path;
    PendingReport report;
};

// Every readable report of the outbox, users' own first; corrupt files are deleted on the way.
std::vector<Queued> queued_reports(const fs::path& outbox, std::chrono::system_clock::time_point now) {
    std::vector<Queued> out;
    auto entries = list_folder(outbox);
    if (!entries) return out;
    for (const auto& path : *entries) {
        if (!is_report_file(path)) continue;
        auto text = read_whole_file(path);
        // A file that cannot be read or is not UTF-8 is skipped and left in place; only text that
        // parses as neither a report nor a payload is deleted below.
        if (!text || !json::is_valid_utf8(*text)) continue;
        auto report = read_report(path, *text, now);
        if (!report) {
            logger.warn("Corrupt pending report file, deleting", {{"path", path.string()}});
            std::error_code ec;
            fs::remove(path, ec);
            continue;
        }
        out.push_back({path, std::move(*report)});
    }
    // flush_report_outbox depends on this order: it gives up the users' lock at the first report
    // of another kind. Within each group the folder's listing order is kept.
    std::stable_partition(out.begin(), out.end(), [](const Queued& q) { return q.report.kind == kUserReportKind; });
    return out;
}

// Takes one report through backoff, size check, sending and the resulting file change. `queued` is
// held by value, so `path` and `report` stay valid across the await; `outbox`, `options` and
// `summary` belong to the awaiting flush. An outcome is recorded only for a final state, while a
// report still waiting just raises `retrying`.
rt::Task<void> send_queued(const fs::path& outbox, Queued queued, const SendOptions& options, FlushSummary& summary) {
    const auto& path = queued.path;
    auto* report = &queued.report;
    if (!backoff_elapsed(*report, options.clock->wall_now())) {
        ++summary.retrying;
        co_return;
    }
    auto body = serialize(report->payload);
    if (body.size() > kReportSizeLimit) {
        logger.error("Report exceeds Bugsnag size limit after trim; dead-lettering", {{"report_id", report->id}});
        dead_letter_report(outbox, path, *report);
        ++summary.dead_lettered;
        summary.outcomes.push_back({report->id, "failed"});
        co_return;
    }
    auto result = co_await send_body(report->payload, std::move(body), options);
    switch (result.kind) {
        case SendResult::Kind::Sent: {
            std::error_code ec;
            fs::remove(path, ec);
            logger.info("Sent pending report to Bugsnag", {{"report_id", report->id}, {"kind", report->kind}});
            ++summary.sent;
            summary.outcomes.push_back({report->id, "sent"});
            break;
        }
        case SendResult::Kind::Permanent:
            logger.error("Report permanently rejected by Bugsnag; dead-lettering",
                         {{"report_id", report->id}, {"error", result.error}});
            dead_letter_report(outbox, path, *report);
            ++summary.dead_lettered;
            summary.outcomes.push_back({report->id, "failed"});
            break;
        case SendResult::Kind::Retryable: {
            // Stops at the largest value, since wrapping to 0 would restart the backoff and the
            // attempt limit.
            report->attempts = report->attempts == std::numeric_limits<std::uint32_t>::max() ? report->attempts
                                                                                             : report->attempts + 1;
            // Taken after the attempt ended, so the backoff does not include the time spent
            // waiting for an answer.
            report->last_attempt_at = report_time(options.clock->wall_now());
            const log::Fields fields{{"report_id", report->id}, {"attempts", report->attempts}, {"error", result.error}};
            // The count already includes this failure: a report read with 49 attempts reaches 50
            // here and is dead-lettered.
            if (report->attempts >= kMaxSendAttempts) {
                logger.error("Report exceeded max send attempts; dead-lettering", fields);
                dead_letter_report(outbox, path, *report);
                ++summary.dead_lettered;
                summary.outcomes.push_back({report->id, "failed"});
            } else {
                logger.warn("Report send failed; will retry", fields);
                // Back onto the file it was read from, whatever its name.
                (void)write_file_atomically(path, serialize(*report), true);
                ++summary.retrying;
            }
            break;
        }
    }
}

}  // namespace

rt::Task<FlushSummary> flush_report_outbox(fs::path outbox, SendOptions options) {
    FlushSummary summary;
    // try_lock does not wait, so a caller is never queued behind a slow flush. The guards live in
    // this coroutine's frame and cover the awaits in the loop.
    auto users = user_flush_lock().try_lock();
    auto crashes = crash_flush_lock().try_lock();
    if (!users && !crashes) {
        logger.debug("Report flush already in progress; skipping");
        co_return summary;
    }
    // Listed only after the locks are taken, so reports that an earlier holder has already sent
    // and deleted do not appear again.
    auto queued = queued_reports(outbox, options.clock->wall_now());
    for (auto& q : queued) {
        const bool user = q.report.kind == kUserReportKind;
        if (!user && users) users.reset();  // the users' reports are done: another flush may send new ones
        // Skips a group whose lock this flush does not hold, as another flush is working on it.
        if (user ? !users : !crashes) continue;
        co_await send_queued(outbox, std::move(q), options, summary);
    }
    co_return summary;
}

rt::Task<FlushSummary> flush_report_outbox(fs::path outbox) {
    auto options = configured_send_options();
    co_return co_await flush_report_outbox(std::move(outbox), std::move(options));
}

std::string report_state(const fs::path& outbox, std::string_view id) {
    std::error_code ec;
    const std::string name = std::string(id) + ".json";
    // The outbox is checked first because dead_letter_report writes its copy before deleting the
    // original, so both can exist for a moment. The answer rests on files alone: an id that was
    // never queued also gives "sent".
    if (fs::exists(outbox / name, ec)) return "retrying";
    if (fs::exists(outbox / kDeadLetterFolder / name, ec)) return "failed";
    return "sent";
}

}  // namespace quilta::bugsnag
