// The report outbox: one JSON file per report in `pending_reports`, written under a temporary
// name and renamed into place, sent by a single-flight flush with exponential backoff, and moved to
// `pending_reports/failed` when it can never be delivered. Nothing reaches the crash-reporting
// service except through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bugsnag/payload.hpp"
#include "quilta/api/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace quilta::bugsnag {

inline constexpr std::size_t kReportSizeLimit = 950'000;  // bytes of compact JSON; more is too large
inline constexpr std::uint32_t kMaxSendAttempts = 50;
inline constexpr std::int64_t kBackoffBaseSecs = 30;
inline constexpr std::int64_t kBackoffCapSecs = 3600;
inline constexpr std::string_view kDeadLetterFolder = "failed";
// The outbox's bound: beyond it the oldest crash reports go first; a user's own report never does.
inline constexpr std::size_t kOutboxMaxReports = 50;
inline constexpr std::uintmax_t kOutboxMaxBytes = 20u << 20;
// Dead letters kept: the newest 20, none older than 30 days.
inline constexpr std::size_t kDeadLetterMaxReports = 20;
inline constexpr std::chrono::hours kDeadLetterMaxAge{24 * 30};
// The kind of the reports the window's problem-report page files.
inline constexpr std::string_view kUserReportKind = "userReport";
inline constexpr std::string_view kReportStatusEvent = "error-report-status";

struct ReportOutcome {
    std::string id;
    std::string state;  // "sent" or "failed"
    bool operator==(const ReportOutcome&) const = default;
};

struct FlushSummary {
    std::vector<ReportOutcome> outcomes;
    std::uint32_t sent = 0;
    std::uint32_t retrying = 0;
    std::uint32_t dead_lettered = 0;
    // "FlushSummary { sent: 1, retrying: 0, dead_lettered: 0 }"
    std::string text() const;
};

// Wraps the payload as a new report (random id, attempts 0) and writes it; the id, or the
// file-system error. Starts no flush.
Result<std::string> enqueue_report(const std::filesystem::path& outbox, Payload payload, std::string_view kind,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes "{id}.json.tmp" in `folder` (created with its parents) and renames it to "{id}.json", then
// keeps the folder within its bound. An id that is not one plain file name is refused. Safe to call
// from the panic hook.
VoidResult write_pending_report(const std::filesystem::path& folder, const PendingReport& report);

// Removes the oldest crash reports (by write time) until at most kOutboxMaxReports reports and
// kOutboxMaxBytes bytes are left, or only user reports; reports nothing.
void bound_outbox(const std::filesystem::path& outbox);

// Writes the record to failed/{file name of `file`} and only then deletes `file`, then prunes the
// dead letters by age and count; reports nothing.
void dead_letter_report(const std::filesystem::path& outbox, const std::filesystem::path& file,
                        const PendingReport& report);

bool payload_exceeds_limit(const Payload& payload);

// 30 × 2^attempts seconds, saturating, at most 3600.
std::int64_t backoff_secs(std::uint32_t attempts);
// Whether a report may be sent at `now`: no parsable lastAttemptAt, or its backoff has passed.
bool backoff_elapsed(const PendingReport& report, std::chrono::system_clock::time_point now);

struct SendResult {
    enum class Kind { Sent, Retryable, Permanent };
    Kind kind = Kind::Sent;
    std::string error;
    bool operator==(const SendResult&) const = default;
};

// The verdict on an answer that arrived: 2xx sent; 408, 429 and 5xx retryable; anything else
// permanent. `body` is the answer's text, used in the error.
SendResult classify_answer(std::uint16_t status, std::string_view body);

// Where and how a flush sends. An empty `client` takes the service client's shared pool.
struct SendOptions {
    std::string notify_url;  // ends in "/"; the request goes to its root path
    std::chrono::milliseconds timeout = std::chrono::milliseconds(30'000);
    std::shared_ptr<rt::Clock> clock = rt::Clock::system();  // wall time of attempts and Sent-At
    api::http::ClientHandle client;
};
// The options of the stored ReportingConfig (none stored: an empty notify_url, which fails to send).
SendOptions configured_send_options();

// The POST of one report: headers Content-Type, Bugsnag-Api-Key, Bugsnag-Payload-Version,
// Bugsnag-Sent-At in that order, the body as given.
api::http::Request build_report_request(const Payload& payload, std::string body, const SendOptions& options);

// One attempt for one payload.
rt::Task<SendResult> send_report(const Payload& payload, SendOptions options);

// Sends everything in the outbox once, users' own reports first. Users' reports and crash reports
// each have their own single flight: a caller that finds both running gets an empty summary at
// once, and one that finds only the crash reports' running sends the users' (so an endpoint that
// never answers does not hold a user's report behind every crash report). Never fails.
rt::Task<FlushSummary> flush_report_outbox(std::filesystem::path outbox, SendOptions options);
rt::Task<FlushSummary> flush_report_outbox(std::filesystem::path outbox);

// Where the report `id` ended up after a flush: "retrying" while "{id}.json" is still in the
// outbox, "failed" when it is among the dead letters, else "sent".
std::string report_state(const std::filesystem::path& outbox, std::string_view id);

}  // namespace quilta::bugsnag
