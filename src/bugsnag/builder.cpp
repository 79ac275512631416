#include "bugsnag/builder.hpp"

#include "bugsnag/os_version.hpp"

namespace quilta::bugsnag {

Payload wrap_event(const ReportingConfig& config, Event event) {
    Payload payload;
    payload.api_key = config.api_key;
    payload.payload_version = std::string(kPayloadVersion);
    payload.notifier = {std::string(kNotifierName), config.app_version, config.notifier_url};
    payload.events.push_back(std::move(event));
    return payload;
}

App current_app(const ReportingConfig& config) { return {config.app_version, config.release_stage}; }

Device current_device(std::chrono::system_clock::time_point now) {
    return {std::string(kOsName), os_version(), std::nullopt, report_time(now)};
}

Event new_event(const ReportingConfig& config, std::vector<Exception> exceptions, std::string severity,
                std::string severity_reason, bool unhandled, std::chrono::system_clock::time_point now) {
    Event event;
    event.exceptions = std::move(exceptions);
    event.severity = std::move(severity);
    event.severity_reason = {std::move(severity_reason)};
    event.unhandled = unhandled;
    event.app = current_app(config);
    event.device = current_device(now);
    event.meta_data = Json::object();
    event.meta_data["build"] = Json{{"commit", config.commit}};
    return event;
}

std::vector<Exception> single_exception(std::string error_class, std::string message, std::string file, std::string method,
                                        std::uint32_t line) {
    return {Exception{std::move(error_class), std::move(message), {StackFrame{std::move(file), std::move(method), line}}}};
}

}  // namespace quilta::bugsnag
