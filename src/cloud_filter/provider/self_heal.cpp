/*
 * Decides whether an error met while serving a placeholder is evidence enough to remove it, and if
 * so announces one delete. schedule_self_heal filters by error kind and moves the work to the
 * blocking pool; self_heal_delete then checks the path and, for a missing row, the state of the
 * database before it notifies.
 */
#include "cloud_filter/provider/self_heal.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/provider_state.hpp"
#include "db/helpers/settings.hpp"
#include "local/tree.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "stored/notify.hpp"

namespace quilta::cloud_filter {

namespace {
const log::Logger logger("quilta_desktop_lib::cloud_filter::self_heal");
using Kind = skyvane::ProviderError::Kind;
}  // namespace

bool is_initial_sync_complete(db::DbConnection& conn) {
    return db::load_setting_value(conn, db::kInitialSyncCompleteKey).has_value();
}

void self_heal_delete(ProviderState& state, const std::filesystem::path& path, const skyvane::ProviderError& error) {
    const auto root = base::default_sync_root_path();
    auto below = local::components_below(root, path);
    if (!below) {
        logger.debug("self_heal_delete: path outside sync root (placeholder already being removed); skipping",
                     {{"path", path.string()}});
        return;
    }
    auto& app = *state.app().state;
    // Only NotFound rests on the local tables, so only it needs them checked; IdentityParse and
    // RemoteGone go straight to the delete.
    if (error.kind() == Kind::NotFound) {
        auto conn = app.get_db_connection();
        if (!conn) {
            logger.info("self_heal_delete: no DB connection — declining to read a missing row as a deleted one",
                        {{"path", path.string()}});
            return;
        }
        std::optional<local::NotListedReason> reason;
        if (!is_initial_sync_complete(*conn)) {
            reason = local::NotListedReason::NoCompletedCycle;
        } else {
            // When no container root is found for the path, the sync root is classified instead.
            // An empty reason lets the delete go ahead.
            auto container = local::path_container_root(root, path).value_or(root);
            reason = local::classify_sweep_container(*conn, container);
        }
        if (reason) {
            logger.info("self_heal_delete: an absent row is not evidence of an absent item here; leaving the placeholder "
                        "alone",
                        {{"path", path.string()}, {"reason", local::not_listed_reason_text(*reason)}});
            return;
        }
    }
    std::vector<PlaceholderOp> ops{DeleteOp{path}};
    stored::notify_filesystem_changed(app, stored::FilesystemChange{stored::FilesystemChange::Diff{std::move(ops)}});
}

void schedule_self_heal(const std::shared_ptr<ProviderState>& state, std::filesystem::path path,
                        const skyvane::ProviderError& error) {
    const auto kind = error.kind();
    // DbUnavailable, which fetch_data also passes in, stops here.
    if (kind != Kind::IdentityParse && kind != Kind::NotFound && kind != Kind::RemoteGone) return;
    // The lambda owns its path and error, since the caller's may be gone when the pool runs it.
    rt::BlockingPool::global().post([state, path = std::move(path), error] { self_heal_delete(*state, path, error); });
}

}  // namespace quilta::cloud_filter
