/*
 * Reads, stores and deletes credentials through libsecret's blocking calls, all using one schema
 * and the attributes "service" and "account". Each operation creates a Deadline first and hands
 * its cancellable to libsecret, so a watchdog thread can end a call that takes too long. A GError
 * goes through take_error, while an absent item becomes kNoEntryText, which the shared store code
 * recognises.
 */
#include "platform/credentials/secret_service.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "context/app_identity.hpp"

namespace quilta::credentials {

namespace {

const SecretSchema* schema() {
    // The schema keeps only a pointer to this text, so the string is static as well and is built
    // before the schema that points into it.
    static const std::string name = std::string(context::kAppIdentifier) + ".Credential";
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = name.c_str();
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The null name ends the attribute list.
        v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// Takes ownership of the error and turns it into our error value (the text only; never a secret).
tl::unexpected<Error> take_error(GError* error, const char* fallback) {
    // The message is copied before the error is freed. The fallback covers a call that failed
    // without setting an error.
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return fail(std::move(text));
}

// A cancellable that a watchdog thread cancels once the deadline passes.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        // No thread is started here, which is why the destructor tests joinable() before joining.
        if (timeout <= std::chrono::milliseconds::zero()) {
            g_cancellable_cancel(cancellable_);
            return;
        }
        watchdog_ = std::thread([this, timeout] {
            std::unique_lock lock(mutex_);
            // The predicate makes the wait ignore spurious wakeups and notice a done_ set before
            // waiting began. It yields false only when the time ran out with the operation still
            // unfinished.
            if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        // The join must come before the unref, because the watchdog may still be about to use the
        // cancellable. Waking it here keeps a quick call from waiting out the full timeout.
        done_cv_.notify_all();
        if (watchdog_.joinable()) watchdog_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watchdog_;
};

}  // namespace

const char* SecretServiceStore::schema_name() { return schema()->name; }

Result<std::string> SecretServiceStore::do_get(const EntryKey& key) {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.get(), &error, "service",
                                                            key.service.c_str(), "account", key.account.c_str(),
                                                            nullptr);
    if (error) {
        if (value) secret_value_unref(value);
        return take_error(error, "Secret Service lookup failed");
    }
    // Null without an error means that no item matched.
    if (!value) return fail(std::string(kNoEntryText));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The length is passed explicitly, so a zero byte inside the secret does not cut it short.
    std::string secret(bytes, length);
    secret_value_unref(value);  // libsecret wipes its copy
    return secret;
}

VoidResult SecretServiceStore::do_set(const EntryKey& key, std::string_view secret) {
    // The label is only for display; lookups go by the two attributes, and storing under the same
    // pair replaces the earlier item.
    const std::string label =
        std::string(context::kProductName) + " credential for " + key.account + " (" + key.service + ")";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    Deadline deadline(timeout_);
    GError* error = nullptr;
    const gboolean ok =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.get(),
                                          &error, "service", key.service.c_str(), "account", key.account.c_str(),
                                          nullptr);
    secret_value_unref(value);
    if (!ok || error) return take_error(error, "Secret Service store failed");
    return {};
}

VoidResult SecretServiceStore::do_delete(const EntryKey& key) {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), deadline.get(), &error, "service",
                                                        key.service.c_str(), "account", key.account.c_str(), nullptr);
    if (error) return take_error(error, "Secret Service delete failed");
    // False without an error means nothing matched, reported just as in do_get.
    if (!removed) return fail(std::string(kNoEntryText));
    return {};
}

}  // namespace quilta::credentials
