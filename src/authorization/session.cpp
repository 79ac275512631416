/*
 * Holds what a sign-in needs between its steps: random secrets with their base64url form, the
 * browser launch, and a session object with a single slot for the login in progress. The verifier
 * and nonce generated here go into that slot when a login starts and leave it when a callback or
 * pasted code completes it. Each access to the slot takes the same mutex, and comparing and
 * removing happen under one hold of it, so a login can be consumed once at most. Events and the
 * browser opener are optional collaborators: without the first, events are dropped; without the
 * second, opening an address is an error.
 */
#include "authorization/session.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/log.hpp"
#include "context/app_identity.hpp"
#include "state/app_state.hpp"

// POSIX leaves this declaration to the program; it passes our environment on to the spawned
// browser helper.
extern char** environ;

namespace quilta::authorization {
namespace {

const log::Logger logger("quilta_desktop_lib::authorization::session");

// Collects bytes in an accumulator and emits a character for each full six bits; leftover bits are
// padded with zeros on the right, and no '=' is added. The single byte 0xff gives index 63 ('_'),
// then the remaining bits 11 become 110000, index 48 ('w'), so the result is "_w".
std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Rounds up to the exact length: 32 bytes give 130 / 3 = 43 characters, 16 bytes give 66 / 3 =
    // 22.
    out.reserve((size * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        acc = (acc << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
    return out;
}

std::string random_base64url(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // The operating system's generator behind OpenSSL; a failure here leaves no safe fallback.
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) rt::fatal("Failed to draw random bytes for the sign-in");
    return base64url(buf.data(), buf.size());
}

}  // namespace

std::string generate_code_verifier() { return random_base64url(32); }
std::string generate_state_nonce() { return random_base64url(16); }

// The digest covers the verifier's text as sent, not the 32 raw bytes behind it; the service
// hashes the same characters when it checks the exchange.
std::string code_challenge_s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

VoidResult open_url_with_xdg_open(const std::string& url) {
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so the message is built from `rc` and not from
    // errno. Success means only that the helper started; its exit status reaches nothing but the
    // log.
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return fail("Failed to start xdg-open: " + std::string(std::strerror(rc)));
    // xdg-open hands the address to the browser and exits; reap it without holding the caller.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            logger.warn("xdg-open did not open the address", {{"status", status}});
    }).detach();
    return {};
}

Session::Session(std::shared_ptr<state::AppState> state, AuthStorage storage, std::shared_ptr<SessionEvents> events,
                 UrlOpener opener, SessionConfig config, SessionHooks hooks, std::optional<rt::Executor> executor)
    : state_(std::move(state)),
      storage_(std::move(storage)),
      events_(std::move(events)),
      opener_(std::move(opener)),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      executor_(executor ? *executor : rt::Runtime::global().executor()) {
    if (config_.version.empty()) config_.version = std::string(context::kVersion);
}

void Session::emit(std::string_view event, const std::optional<std::string>& payload) const {
    if (!events_) return;
    try {
        events_->emit(event, payload);
    } catch (const std::exception& e) {
        // A throwing front end must not break a login or logout in progress, so the exception ends
        // here.
        logger.debug("Failed to emit event", {{"event", event}, {"error", e.what()}});
    }
}

VoidResult Session::open_url(const std::string& url) const {
    if (!opener_) return fail("No browser opener available");
    return opener_(url);
}

void Session::store_pending_pkce(std::optional<PendingPkce> pending) {
    std::lock_guard lock(pending_mutex_);
    pending_ = std::move(pending);
}

std::optional<PendingPkce> Session::take_pending_pkce() {
    std::lock_guard lock(pending_mutex_);
    // Moving out of an optional leaves it engaged, so the exchange is what really empties the
    // slot.
    return std::exchange(pending_, std::nullopt);
}

Session::TakeOutcome Session::take_pending_pkce_if_state(std::string_view state, PendingPkce& out) {
    std::lock_guard lock(pending_mutex_);
    if (!pending_) return TakeOutcome::Empty;
    // On a mismatch neither the slot nor `out` is touched, so the genuine callback can still
    // complete the login.
    if (pending_->state != state) return TakeOutcome::Mismatch;
    out = std::move(*pending_);
    pending_.reset();
    return TakeOutcome::Taken;
}

void Session::clear_pending_pkce_if_state(std::string_view state) {
    std::lock_guard lock(pending_mutex_);
    if (pending_ && pending_->state == state) pending_.reset();
}

bool Session::has_pending_pkce() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.has_value();
}

}  // namespace quilta::authorization
