// The default content policy: a per-user setting the front end shows and changes; stored as its
// text form in the user's `settings` table. Nothing else in the program acts on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ipc/records.hpp"

namespace quilta::ipc { class Dispatcher; }

namespace quilta::commands {

inline constexpr std::string_view KEY_DEFAULT_CONTENT_POLICY = "default_content_policy";

std::string_view content_policy_text(ipc::DefaultContentPolicy policy);
// Exactly "keep_files" or "sync_everything" pick those; everything else (no row, "on_demand",
// any other text, a failed read) reads as on demand.
ipc::DefaultContentPolicy content_policy_from_stored(const std::optional<std::string>& stored);

// Both commands take a connection of the signed-in user's database from AppState.
void register_content_policy_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
