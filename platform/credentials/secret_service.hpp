// Credential store on the Secret Service of the session bus (libsecret). Entries are items of the
// default collection under our own schema with the attributes "service" and "account".
#pragma once

#include <chrono>

#include "platform/credentials/store.hpp"

namespace quilta::credentials {

class SecretServiceStore : public CredentialStore {
public:
    // Every call is cancelled after `timeout`, so a service that never answers (or a prompt
    // nobody can see) can't block the caller forever. Zero cancels before the call is made.
    explicit SecretServiceStore(std::chrono::milliseconds timeout = std::chrono::seconds(20)) : timeout_(timeout) {}

    // Schema name the items are stored under.
    static const char* schema_name();

protected:
    Result<std::string> do_get(const EntryKey&) override;
    VoidResult do_set(const EntryKey&, std::string_view secret) override;
    VoidResult do_delete(const EntryKey&) override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace quilta::credentials
