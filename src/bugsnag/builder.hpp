// What every report shares: the payload header of this build, the application and the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "bugsnag/config.hpp"
#include "bugsnag/payload.hpp"

namespace quilta::bugsnag {

// apiKey, payloadVersion "5" and the Notifier of `config`, around the one event.
Payload wrap_event(const ReportingConfig& config, Event event);
App current_app(const ReportingConfig& config);
// osName "linux", the cached OS version, `now` as the time; no host name.
Device current_device(std::chrono::system_clock::time_point now);
// An event of this build at `now`: the exceptions, severity and reason as given, the current app
// and device, and metaData holding the tab `build` {commit}.
Event new_event(const ReportingConfig& config, std::vector<Exception> exceptions, std::string severity,
                std::string severity_reason, bool unhandled, std::chrono::system_clock::time_point now);
// One exception with one stack frame.
std::vector<Exception> single_exception(std::string error_class, std::string message, std::string file, std::string method,
                                        std::uint32_t line);

}  // namespace quilta::bugsnag
