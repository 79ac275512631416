/*
 * Checks names and secrets, then passes the work to the virtual do_ methods of a backend. Callers
 * either open an entry and get exact errors from it, or use read, write and remove, which open one
 * per call and decide which failures the caller sees. Names are checked in open and secrets in
 * set_password, so backends receive input that has already passed.
 */
#include "platform/credentials/store.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace quilta::credentials {

// Decodes one character per round: the lead byte gives the length and the first bits, and each
// continuation byte adds six more. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, which is one unit.
std::optional<std::size_t> utf16_length(std::string_view s) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            len = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            len = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4;
            cp = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // A sequence cut off by the end of the text is invalid; testing this first keeps the loop
        // below within bounds.
        if (i + len > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
        // the 0x80 required for two bytes, so the overlong form is refused. Surrogates and values
        // above 0x10FFFF are refused too.
        static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        units += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units;
}

VoidResult check_secret(std::string_view secret) {
    const auto units = utf16_length(secret);
    if (!units) return fail("secret is not valid UTF-8 text");
    // The limit counts units, not bytes or characters: 1280 ASCII letters fit, and so do 640
    // characters outside the BMP at two units each.
    if (*units > kMaxSecretUtf16Units) {
        return fail(fmt::format("secret is too long for the credential store: {} UTF-16 code units, at most {}",
                                *units, kMaxSecretUtf16Units));
    }
    return {};
}

namespace {

// Only addresses and the store's error texts are logged, never a secret.
const log::Logger logger("quilta_desktop_lib::credentials");

void log_failure(std::string_view what, std::string_view service, std::string_view account, const Error& error) {
    // A missing entry is an ordinary outcome, for example before the first login, so it leaves no
    // log line.
    if (error.message == kNoEntryText) return;
    logger.debug(what, {{"service", service}, {"account", account}, {"error", error.message}});
}

VoidResult check_name(std::string_view what, std::string_view name) {
    if (name.empty()) return fail(fmt::format("{} name is empty", what));
    // NUL is valid UTF-8 and passes utf16_length, so it needs its own test. A backend that passes
    // names as C strings would see "a\0b" as "a" and address another entry.
    if (name.find('\0') != std::string_view::npos || !utf16_length(name)) {
        return fail(fmt::format("{} name is not valid text", what));
    }
    return {};
}
}  // namespace

Result<std::string> CredentialEntry::get_password() const { return store_->do_get(key_); }

VoidResult CredentialEntry::set_password(std::string_view secret) const {
    // A rejected secret never reaches the backend, so the stored value stays as it was.
    if (auto ok = check_secret(secret); !ok) return ok;
    return store_->do_set(key_, secret);
}

VoidResult CredentialEntry::delete_credential() const { return store_->do_delete(key_); }

Result<CredentialEntry> CredentialStore::open(std::string_view service, std::string_view account) {
    if (auto ok = check_name("service", service); !ok) return tl::unexpected(ok.error());
    if (auto ok = check_name("account", account); !ok) return tl::unexpected(ok.error());
    EntryKey key{std::string(service), std::string(account)};
    if (auto ok = do_open(key); !ok) return tl::unexpected(ok.error());
    // The entry keeps a pointer to this store, so the store must outlive it.
    return CredentialEntry(*this, std::move(key));
}

std::optional<std::string> CredentialStore::read(std::string_view service, std::string_view account) {
    auto entry = open(service, account);
    if (!entry) {
        log_failure("Credential entry could not be opened", service, account, entry.error());
        return std::nullopt;
    }
    auto secret = entry->get_password();
    if (!secret) {
        log_failure("Credential read failed; treated as absent", service, account, secret.error());
        return std::nullopt;
    }
    return std::move(*secret);
}

VoidResult CredentialStore::write(std::string_view service, std::string_view account, std::string_view secret) {
    auto entry = open(service, account);
    // The prefix tells the caller which step failed: opening here, storing on the next line.
    if (!entry) return fail(fmt::format("Keyring error: {}", entry.error().message));
    if (auto ok = entry->set_password(secret); !ok) return fail(fmt::format("Keyring set error: {}", ok.error().message));
    return {};
}

void CredentialStore::remove(std::string_view service, std::string_view account) {
    auto entry = open(service, account);
    if (!entry) return log_failure("Credential entry could not be opened", service, account, entry.error());
    if (auto ok = entry->delete_credential(); !ok) {
        log_failure("Credential delete failed; ignored", service, account, ok.error());
    }
}

}  // namespace quilta::credentials
