/*
 * Binds each logging command to a function of the base logging module and hands its answer back
 * unchanged; the handlers keep no state of their own.
 */
#include "commands/logging.hpp"

#include "base/logging.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::commands {

void register_logging_commands(ipc::Dispatcher& d) {
    using namespace ipc;
    d.handle<cmd::GetLogLevel>([](const CallContext&) { return base::get_log_level(); });
    // The managed handle comes before the front end's own argument, so the lambda's parameter
    // order matters.
    d.handle<cmd::SetLogLevel, base::LogReloadHandle>(
        [](const CallContext&, std::shared_ptr<base::LogReloadHandle> handle, std::string level) {
            return base::set_log_level(*handle, level);
        });
    d.handle<cmd::GetLogRetentionDays>([](const CallContext&) { return base::get_log_retention_days(); });
    d.handle<cmd::GetLogRetentionDaysOptions>([](const CallContext&) { return base::get_log_retention_days_options(); });
    d.handle<cmd::SetLogRetentionDays>([](const CallContext&, std::uint32_t days) { return base::set_log_retention_days(days); });
    d.handle<cmd::GetLogDirectory>([](const CallContext&) { return base::get_log_directory(); });
}

}  // namespace quilta::commands
