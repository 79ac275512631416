// The one algorithm behind both stale-container sweeps: the container rows a successful listing
// no longer renewed go with all their folder and file rows in one transaction, and the Delete of
// each container's root folder reaches the caller only after that transaction committed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "stored/notify.hpp"

namespace quilta::sync {

struct ContainerCascade {
    const char* files_table;
    const char* folders_table;
    const char* containers_table;
    const char* container_column;
    void (*emit_root_delete)(stored::PlaceholderOpSink&, db::DbConnection&, std::string_view);
    const log::Logger* logger;
    const char* swept_message;
    const char* failed_message;
    // The workspace twin reports its count before the anchor advances, the share twin after.
    bool log_count_before_anchor;
};

void sweep_stale_containers_with_cascade(const ContainerCascade& kind, db::DbConnection& conn,
                                         std::span<const std::string> stale_ids, std::vector<cloud_filter::PlaceholderOp>& ops);

}  // namespace quilta::sync
