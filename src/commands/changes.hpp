// Local changes the service refused for good (renames, moves, deletes, new folders, transfers),
// page by page, and sending one of them again.
#pragma once

#include <cstdint>

#include "ipc/records.hpp"
#include "runtime/error.hpp"

namespace quilta::ipc {
class AppHandle;
class Dispatcher;
}  // namespace quilta::ipc
namespace quilta::state { class AppState; }

namespace quilta::commands {

inline constexpr std::uint32_t MAX_FAILED_MUTATION_PAGE = 200;

Result<ipc::FailedMutationPage> list_failed_mutations(const state::AppState& app, std::uint32_t limit, std::uint32_t offset);
// Back to the queue from a fresh retry budget; only a failed job that can be sent again.
VoidResult retry_mutation(state::AppState& app, ipc::AppHandle& shell, std::int32_t job_id);

// Needs state::AppState.
void register_change_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
