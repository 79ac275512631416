#include "commands/logging.hpp"

#include "app/logging.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::commands {

void register_logging_commands(ipc::Dispatcher& d) {
    using namespace ipc;
    d.handle<cmd::GetLogLevel>([](const CallContext&) { return app::get_log_level(); });
    d.handle<cmd::SetLogLevel, app::LogReloadHandle>(
        [](const CallContext&, std::shared_ptr<app::LogReloadHandle> handle, std::string level) {
            return app::set_log_level(*handle, level);
        });
    d.handle<cmd::GetLogRetentionDays>([](const CallContext&) { return app::get_log_retention_days(); });
    d.handle<cmd::GetLogRetentionDaysOptions>([](const CallContext&) { return app::get_log_retention_days_options(); });
    d.handle<cmd::SetLogRetentionDays>([](const CallContext&, std::uint32_t days) { return app::set_log_retention_days(days); });
    d.handle<cmd::GetLogDirectory>([](const CallContext&) { return app::get_log_directory(); });
}

}  // namespace quilta::commands
