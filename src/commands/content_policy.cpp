#include "commands/content_policy.hpp"

#include "commands/settings_table.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::commands {

std::string_view content_policy_text(ipc::DefaultContentPolicy policy) {
    for (const auto& v : ipc::EnumTraits<ipc::DefaultContentPolicy>::variants())
        if (v.value == policy) return v.name;
    return "on_demand";
}

ipc::DefaultContentPolicy content_policy_from_stored(const Result<std::optional<std::string>>& stored) {
    if (stored && *stored) {
        if (**stored == "keep_files") return ipc::DefaultContentPolicy::KeepFiles;
        if (**stored == "sync_everything") return ipc::DefaultContentPolicy::SyncEverything;
    }
    return ipc::DefaultContentPolicy::OnDemand;
}

void register_content_policy_commands(ipc::Dispatcher& dispatcher) {
    dispatcher.handle<ipc::cmd::GetDefaultContentPolicy, UserSettings>(
        [](const ipc::CallContext&, std::shared_ptr<UserSettings> settings) -> Result<ipc::DefaultContentPolicy> {
            auto table = settings->connect ? settings->connect() : nullptr;
            if (!table) return fail(std::string(kNoDatabaseConnection));
            return content_policy_from_stored(table->load(KEY_DEFAULT_CONTENT_POLICY));
        });
    // `policy` is decoded before the body runs: a text outside the three forms never gets here.
    dispatcher.handle<ipc::cmd::SetDefaultContentPolicy, UserSettings>(
        [](const ipc::CallContext&, std::shared_ptr<UserSettings> settings,
           ipc::DefaultContentPolicy policy) -> VoidResult {
            auto table = settings->connect ? settings->connect() : nullptr;
            if (!table) return fail(std::string(kNoDatabaseConnection));
            return table->store(KEY_DEFAULT_CONTENT_POLICY, content_policy_text(policy));
        });
}

}  // namespace quilta::commands
