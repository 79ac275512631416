// Secrets kept by the operating system's credential store, addressed by a service and an
// account name. Backends implement the raw operations; the helpers here give the semantics
// stored logins rely on: a read that fails for any reason is "absent", a write reports which
// step failed, a delete never fails. Secrets are never logged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace quilta::credentials {

// Longest secret in UTF-16 code units: the blob limit other platforms' stores impose (2560 bytes),
// kept here so a login stored on one machine fits every store.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

// UTF-16 length of UTF-8 text (characters outside the BMP count two); empty for invalid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view utf8);

// Success when the secret is valid UTF-8 of at most kMaxSecretUtf16Units code units.
VoidResult check_secret(std::string_view secret);

struct EntryKey {
    std::string service;
    std::string account;
    bool operator==(const EntryKey&) const = default;
};

class CredentialStore;

// One opened entry. Errors carry the store's own text; absent entries are errors here
// ("No matching entry found in secure storage").
class CredentialEntry {
public:
    CredentialEntry(CredentialStore& store, EntryKey key) : store_(&store), key_(std::move(key)) {}
    const EntryKey& key() const { return key_; }
    Result<std::string> get_password() const;
    VoidResult set_password(std::string_view secret) const;
    VoidResult delete_credential() const;

private:
    CredentialStore* store_;
    EntryKey key_;
};

inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Checks the address (non-empty valid UTF-8 names without NUL) and that the backend can take it.
    Result<CredentialEntry> open(std::string_view service, std::string_view account);

    // The secret, or empty when the entry can't be opened or read (missing, store unreachable).
    std::optional<std::string> read(std::string_view service, std::string_view account);
    // "Keyring error: {}" when the entry can't be opened, "Keyring set error: {}" when writing fails.
    VoidResult write(std::string_view service, std::string_view account, std::string_view secret);
    // Deletes the entry; every failure (no entry, store unavailable) is ignored.
    void remove(std::string_view service, std::string_view account);

protected:
    friend class CredentialEntry;
    virtual VoidResult do_open(const EntryKey&) { return {}; }
    // Missing entries fail with kNoEntryText.
    virtual Result<std::string> do_get(const EntryKey&) = 0;
    // Called with a secret already checked by check_secret.
    virtual VoidResult do_set(const EntryKey&, std::string_view secret) = 0;
    virtual VoidResult do_delete(const EntryKey&) = 0;
};

}  // namespace quilta::credentials
