// The organisations page and the dashboard's credit warning: every stored organisation with its
// joined workspaces, credit usage, billing error and pause switch; a fresh credit snapshot on
// request; the organisations over their credit limit; and the pause switch itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/records.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace quilta::ipc {
class AppHandle;
class Dispatcher;
}  // namespace quilta::ipc
namespace quilta::state { class AppState; }

namespace quilta::commands {

Result<std::vector<ipc::OrgInfo>> get_organizations(const state::AppState& app);
rt::Task<Result<std::optional<ipc::CreditUsage>>> refresh_org_credits(std::shared_ptr<state::AppState> app,
                                                                      ipc::AppHandle& shell, std::string org_id);
Result<std::vector<ipc::OverLimitOrg>> get_over_limit_orgs(const state::AppState& app);
VoidResult set_org_paused(state::AppState& app, const std::string& org_id, bool paused);

// Needs state::AppState.
void register_org_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
