// Removal of a placeholder whose item is gone, met when its content or children were asked for:
// only when the evidence allows, since a missing row may only mean an unfilled database.
#pragma once

#include <filesystem>
#include <functional>

#include "db/connection.hpp"
#include "skyvane/errors.hpp"

namespace quilta::cloud_filter {

class ProviderState;

// Whether the first full sync completed on this database (the setting's presence, any value).
bool is_initial_sync_complete(db::DbConnection& conn);

// Hands one Delete of `path` to the placeholder applier when the error and the evidence allow.
// Blocking: the caller runs it once its callback has been answered.
void self_heal_delete(ProviderState& state, const std::filesystem::path& path, const skyvane::ProviderError& error);

// Runs self_heal_delete on the blocking pool for the errors that call for it (IdentityParse,
// NotFound, RemoteGone); the state is kept alive until it has run.
void schedule_self_heal(const std::shared_ptr<ProviderState>& state, std::filesystem::path path,
                        const skyvane::ProviderError& error);

}  // namespace quilta::cloud_filter
