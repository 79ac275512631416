// The account the program's end-to-end runs sign in to: the organisation Acme (O1) with the joined
// workspace Design (W1), on the fake service's account, storage and upload endpoints; an upload
// that completes is placed in the storage. The tests fill the workspace themselves.
#pragma once

#include <memory>
#include <mutex>

#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"

namespace quilta::testing {

inline void install_acme_account(fake::FakeService& service, std::shared_ptr<fake::AccountEndpoints>& account,
                                 std::shared_ptr<fake::StorageEndpoints>& storage,
                                 std::shared_ptr<fake::UploadEndpoints>& uploads) {
    account = fake::install_account_handlers(service);
    storage = fake::install_storage_handlers(service);
    uploads = fake::install_upload_handlers(service);
    fake::place_completed_uploads_in(*uploads, storage);
    std::lock_guard lock(account->mutex);
    account->orgs = nlohmann::json::array({{{"id", "O1"}, {"domain", "acme.example"}, {"name", "Acme"}}});
    account->workspaces = nlohmann::json::array(
        {{{"id", "W1"}, {"folder_name", "design"}, {"name", "Design"}, {"perm_join", "member"},
          {"perm_member_manage", "admin"}, {"intelligence", false}, {"user_status", "joined"},
          {"org_domain", "acme.example"}}});
}

}  // namespace quilta::testing
