// Credential store on the Secret Service of the session bus (libsecret). Entries are items of the
// default collection under our own schema with the attributes "service" and "account".
#pragma once

#include "platform/credentials/store.hpp"

namespace quilta::credentials {

class SecretServiceStore : public CredentialStore {
public:
    // Schema name the items are stored under.
    static const char* schema_name();

protected:
    Result<std::string> do_get(const EntryKey&) override;
    VoidResult do_set(const EntryKey&, std::string_view secret) override;
    VoidResult do_delete(const EntryKey&) override;
};

}  // namespace quilta::credentials
