// The API fixture with the account endpoints installed on the fake service.
#pragma once

#include <memory>

#include "tests/api/api_test_support.hpp"
#include "tests/support/fake_service/handlers_account.hpp"

namespace quilta::api::testing {

class AccountFixture : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        account = fake::install_account_handlers(*fake);
    }
    std::shared_ptr<fake::AccountEndpoints> account;
};

}  // namespace quilta::api::testing
