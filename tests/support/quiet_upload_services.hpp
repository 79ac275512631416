// Upload services that do nothing beyond the upload itself: no delete queue, no placement
// reconciliation, resync notice, placeholder completion or credit refresh.
#pragma once

#include <string>
#include <string_view>

#include "upload/processor.hpp"

namespace quilta::testing {

inline upload::UploadServices quiet_upload_services() {
    upload::UploadServices services;
    services.enqueue_delete = [](db::DbConnection&, std::string_view, std::string_view, std::string_view,
                                 std::string_view) -> VoidResult { return {}; };
    services.reconcile_placement = [](db::DbConnection&, std::string_view, std::string_view, std::string_view,
                                      std::string_view, std::string_view, std::string_view) -> VoidResult { return {}; };
    services.notify_full_resync = [] {};
    services.complete_placeholder = [](std::string, upload::CompletionKind) {};
    services.refresh_org_credits = [](std::string) -> rt::Task<void> { co_return; };
    return services;
}

}  // namespace quilta::testing
