// The login kept across restarts: one record in the credential store (default) or in auth.json
// under the app data folder (USE_FILE_STORE=1), with the moves from older storage forms.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "platform/credentials/store.hpp"
#include "runtime/error.hpp"

namespace quilta::authorization {

struct StoredAuth {
    std::string auth_token;
    UtcTime expires_at;
    std::string user_id;
    std::string user_email;
    std::string refresh_token;
    bool operator==(const StoredAuth&) const = default;
};

// Where the record may live. The credential store and the data folder are passed in so tests
// run against a fake store and a temporary folder.
struct AuthStorage {
    credentials::CredentialStore& store;
    std::filesystem::path app_data_dir;  // empty: the folder could not be determined
};

inline constexpr std::string_view kAuthDataAccount = "auth_data";
inline constexpr std::string_view kAuthFileName = "auth.json";

// True only for the exact value "1"; read on every call.
bool use_file_auth_store();
bool use_file_auth_store_value(const char* value);

// Compact JSON, keys in field order (the credential-store secret).
std::string auth_to_keyring_text(const StoredAuth& auth);
// Compact JSON {"auth":{...}} with keys sorted (the auth.json content).
std::string auth_to_file_text(const StoredAuth& auth);
// Strict read: required fields, refresh_token defaults to "", duplicate keys refused.
Result<StoredAuth> parse_stored_auth(std::string_view text);

Result<std::filesystem::path> auth_file_path(const AuthStorage& storage);
VoidResult atomic_write_file(const std::filesystem::path& path, std::string_view bytes);

VoidResult save_auth_to_keyring(credentials::CredentialStore& store, const StoredAuth& auth);
VoidResult persist_auth_to_file_store(const AuthStorage& storage, const StoredAuth& auth);
VoidResult persist_auth(const AuthStorage& storage, const StoredAuth& auth);

Result<std::optional<StoredAuth>> load_auth_from_keyring(credentials::CredentialStore& store);
Result<std::optional<StoredAuth>> load_stored_auth(const AuthStorage& storage);

void delete_legacy_keyring_entries(credentials::CredentialStore& store);
// Fails unless every delete removed its entry or found none, and none can be read afterwards.
VoidResult delete_keyring_auth_data(credentials::CredentialStore& store);
VoidResult clear_stored_auth(const AuthStorage& storage);

}  // namespace quilta::authorization
