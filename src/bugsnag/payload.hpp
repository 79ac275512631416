// The crash-reporting service's event payload (format version 5) and the outbox record that wraps
// it, with their compact JSON form and the strict reading of stored files. Builders (session.cpp,
// panic.cpp, user_report.cpp) fill an Event; trim.cpp shortens it; outbox.cpp stores and sends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace quilta::bugsnag {

using json::Json;

inline constexpr std::string_view kPayloadVersion = "5";
inline constexpr std::string_view kNotifierName = "Quilta Desktop";
inline constexpr std::string_view kOsName = "linux";

struct Notifier {
    std::string name;
    std::string version;
    std::string url;
    static auto describe() {
        using namespace json;
        return record("Notifier", field("name", &Notifier::name), field("version", &Notifier::version),
                      field("url", &Notifier::url));
    }
};

struct StackFrame {
    std::string file;
    std::string method;
    std::uint32_t line_number = 0;
    static auto describe() {
        using namespace json;
        return record("StackFrame", field("file", &StackFrame::file), field("method", &StackFrame::method),
                      field("lineNumber", &StackFrame::line_number));
    }
};

struct Exception {
    std::string error_class;
    std::string message;
    std::vector<StackFrame> stacktrace;
    static auto describe() {
        using namespace json;
        return record("Exception", field("errorClass", &Exception::error_class), field("message", &Exception::message),
                      field("stacktrace", &Exception::stacktrace));
    }
};

struct SeverityReason {
    std::string type;
    static auto describe() {
        using namespace json;
        return record("SeverityReason", field("type", &SeverityReason::type));
    }
};

struct User {
    std::optional<std::string> id;
    std::string email;
    static auto describe() {
        using namespace json;
        return record("User", field("id", &User::id).skip_if_none(), field("email", &User::email));
    }
};

struct App {
    std::string version;
    std::string release_stage;
    static auto describe() {
        using namespace json;
        return record("App", field("version", &App::version), field("releaseStage", &App::release_stage));
    }
};

struct Device {
    std::string os_name;
    std::string os_version;
    std::optional<std::string> hostname;
    std::optional<std::string> time;
    static auto describe() {
        using namespace json;
        return record("Device", field("osName", &Device::os_name), field("osVersion", &Device::os_version),
                      field("hostname", &Device::hostname).skip_if_none(), field("time", &Device::time).skip_if_none());
    }
};

struct Breadcrumb {
    std::string timestamp;
    std::string name;
    std::string type;
    Json meta_data;
    static auto describe() {
        using namespace json;
        return record("Breadcrumb", field("timestamp", &Breadcrumb::timestamp), field("name", &Breadcrumb::name),
                      field("type", &Breadcrumb::type), field("metaData", &Breadcrumb::meta_data));
    }
};

struct Event {
    std::vector<Exception> exceptions;
    std::string severity;
    SeverityReason severity_reason;
    std::optional<User> user;
    App app;
    Device device;
    Json meta_data = Json::object();  // objects at every depth keep their keys in byte order
    std::vector<Breadcrumb> breadcrumbs;
    bool unhandled = false;
    std::optional<std::string> context;
    std::optional<std::string> grouping_hash;
    static auto describe() {
        using namespace json;
        using E = Event;
        return record("Event", field("exceptions", &E::exceptions), field("severity", &E::severity),
                      field("severityReason", &E::severity_reason), field("user", &E::user).skip_if_none(),
                      field("app", &E::app), field("device", &E::device), field("metaData", &E::meta_data),
                      field("breadcrumbs", &E::breadcrumbs), field("unhandled", &E::unhandled),
                      field("context", &E::context).skip_if_none(),
                      field("groupingHash", &E::grouping_hash).skip_if_none());
    }
};

struct Payload {
    std::string api_key;
    std::string payload_version{kPayloadVersion};
    Notifier notifier;
    std::vector<Event> events;
    static auto describe() {
        using namespace json;
        return record("Payload", field("apiKey", &Payload::api_key), field("payloadVersion", &Payload::payload_version),
                      field("notifier", &Payload::notifier), field("events", &Payload::events));
    }
};

// One outbox file.
struct PendingReport {
    std::string id;
    std::string kind;
    std::string created_at;
    std::uint32_t attempts = 0;
    std::optional<std::string> last_attempt_at;  // written as null when absent
    Payload payload;
    static auto describe() {
        using namespace json;
        using R = PendingReport;
        return record("PendingReport", field("id", &R::id), field("kind", &R::kind), field("createdAt", &R::created_at),
                      field("attempts", &R::attempts), field("lastAttemptAt", &R::last_attempt_at),
                      field("payload", &R::payload));
    }
};

// Compact JSON; text that is not UTF-8 (Linux names are bytes) is repaired, so it never fails.
std::string serialize(const Payload& payload);
std::string serialize(const PendingReport& report);

// Strict reading: every required field present, no key twice anywhere, unknown keys ignored,
// nothing but white space after the value.
json::Decoded<Payload> parse_payload(std::string_view text);
json::Decoded<PendingReport> parse_pending_report(std::string_view text);

// A random UUID version 4, lowercase and hyphenated (36 characters), from the OS's generator.
std::string new_uuid_v4();

// RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits: the form of every report timestamp.
std::string report_time(std::chrono::system_clock::time_point t);

}  // namespace quilta::bugsnag
