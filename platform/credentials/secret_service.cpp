#include "platform/credentials/secret_service.hpp"

#include <libsecret/secret.h>

#include <string>

#include "context/app_identity.hpp"

namespace quilta::credentials {

namespace {

const SecretSchema* schema() {
    static const std::string name = std::string(context::kAppIdentifier) + ".Credential";
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = name.c_str();
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// Takes ownership of the error and turns it into our error value (the text only; never a secret).
tl::unexpected<Error> take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return fail(std::move(text));
}

}  // namespace

const char* SecretServiceStore::schema_name() { return schema()->name; }

Result<std::string> SecretServiceStore::do_get(const EntryKey& key) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", key.service.c_str(),
                                                "account", key.account.c_str(), nullptr);
    if (error) {
        if (secret) secret_password_free(secret);
        return take_error(error, "Secret Service lookup failed");
    }
    if (!secret) return fail(std::string(kNoEntryText));
    std::string value(secret);
    secret_password_free(secret);  // wipes the copy libsecret handed out
    return value;
}

VoidResult SecretServiceStore::do_set(const EntryKey& key, std::string_view secret) {
    const std::string label = std::string(context::kProductName) + " credential for " + key.account + " (" + key.service + ")";
    const std::string text(secret);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                   nullptr, &error, "service", key.service.c_str(), "account",
                                                   key.account.c_str(), nullptr);
    if (!ok || error) return take_error(error, "Secret Service store failed");
    return {};
}

VoidResult SecretServiceStore::do_delete(const EntryKey& key) {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", key.service.c_str(),
                                                        "account", key.account.c_str(), nullptr);
    if (error) return take_error(error, "Secret Service delete failed");
    if (!removed) return fail(std::string(kNoEntryText));
    return {};
}

}  // namespace quilta::credentials
