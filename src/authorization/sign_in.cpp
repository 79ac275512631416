// Browser sign-in with PKCE: start_login registers the request and opens the service's page;
// the callback link (or a pasted code) completes it through the token exchange, the user's
// details, the login transition and the stored authorization.
#include <fmt/format.h>

#include "base/log.hpp"
#include "authorization/lifecycle_internal.hpp"
#include "authorization/session.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/endpoints/account.hpp"
#include "quilta/api/endpoints/oauth.hpp"
#include "quilta/api/request.hpp"
#include "state/app_state.hpp"

namespace quilta::authorization {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::auth");

// Joins several lambdas into one visitor, so std::visit picks the lambda by the type the variant
// holds.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The first match wins: for "code=a&code=b" a search for "code" gives "a". A parameter that is
// present but empty yields an empty string, not nullopt.
std::optional<std::string> first_param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return std::nullopt;
}

// Shared end of both completion paths. The callers have already emptied the pending slot, so after
// any failure here the user has to begin again with start_login. The order matters: the user's
// details need the new access token, and the transition needs both.
rt::Task<VoidResult> completion_tail(std::shared_ptr<Session> session, std::string code, std::string code_verifier) {
    // Refused before anything is exchanged or written, so storage keeps the signed-in user.
    if (session->app_state().get_auth_session()) co_return fail("Already logged in.");

    // The verifier goes out for the first time here; the service checks it against the challenge
    // sent at the start. OAuth also expects the redirect address to be the one the code was issued
    // for.
    auto exchanged = co_await api::oauth_exchange_code(std::move(code), std::move(code_verifier), api::kOAuthRedirectUri);
    std::optional<api::OAuthTokens> tokens;
    std::string exchange_error;
    // Refusals and general errors are folded into one text, and `tokens` left empty is the sign of
    // failure.
    std::visit(Overload{[&](api::OAuthTokens& t) { tokens = std::move(t); },
                        [&](api::OAuthRefusal& r) { exchange_error = r.text; },
                        [&](api::GeneralError& e) { exchange_error = e.message(); }},
               exchanged);
    if (!tokens) co_return fail("Token exchange failed: " + exchange_error);

    auto details = co_await api::get_user_details(tokens->access_token);
    if (!details) co_return fail("Failed to get user details: " + details.error().text());

    // The same values in two shapes: the record is what gets stored, with its expiry as UtcTime,
    // and the other is what the running session is given.
    StoredAuth record{tokens->access_token, UtcTime::from(tokens->expires_at), details->id, details->email_address, tokens->refresh_token};
    LoginTokens login{tokens->access_token, tokens->expires_at, details->id, details->email_address, tokens->refresh_token};
    // Copied now because `login` is moved into the transition, while the check under the lock
    // still needs the id.
    const auto user_id = login.user_id;
    auto installed = co_await detail::transition(session, std::move(login), std::move(record));
    if (!installed) co_return installed;

    // Under the lifecycle lock, so a logout that came in after the transition finds everything
    // this login starts, or finds it never started.
    auto lifecycle = co_await session->lifecycle_lock().lock();
    // Compares the user and not the access token, so a token refresh that ran since the transition
    // still counts as this login. An empty slot or another user means that a logout came between,
    // and none of the hooks may start.
    if (auto current = session->app_state().get_auth_session(); !current || current->user_id != user_id)
        co_return fail("Logged out before the sign-in finished");
    const auto& hooks = session->hooks();
    if (hooks.start_token_refresh_timer) hooks.start_token_refresh_timer();
    if (hooks.auto_mount_cloud_filter) hooks.auto_mount_cloud_filter();
    if (hooks.start_processors) hooks.start_processors();
    co_return VoidResult{};
}

}  // namespace

// Returns once the browser has been asked to open the page; the login itself is completed later by
// finish_oauth_login or complete_login, which find the verifier in the session's slot.
rt::Task<VoidResult> start_login(std::shared_ptr<Session> session) {
    auto verifier = generate_code_verifier();
    auto challenge = code_challenge_s256(verifier);
    auto nonce = generate_state_nonce();
    // Stored before the request goes out, so the slot is filled by the time any callback can
    // arrive. A second start_login replaces this entry, and a callback for the earlier one then
    // ends as a mismatch. Only the challenge and the nonce are sent; the verifier stays here.
    session->store_pending_pkce(PendingPkce{verifier, nonce});

    logger.info("Requesting OAuth authorization");
    auto& clock = session->app_state().clock();
    const auto started = clock.now();
    const auto deadline = session->config().authorize_deadline;
    // An empty outcome means that the deadline passed; otherwise it holds the call's own answer,
    // which is one of three alternatives.
    auto outcome = co_await rt::with_timeout(clock, deadline, api::oauth_authorize(challenge, nonce));
    const auto config = api::api_context().config();

    // A failing call clears the slot only while it still holds this call's login: a newer
    // start_login may have replaced it meanwhile.
    if (!outcome) {
        session->clear_pending_pkce_if_state(nonce);
        // Whole seconds, rounded down: the default 60000 ms reads as 60, and 1500 ms would read as
        // 1.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        logger.error("OAuth authorization request timed out", {{"deadline_secs", secs}});
        co_return fail(fmt::format("Could not reach Quilta after {} seconds. Check your internet connection — if you are on a VPN, "
                                   "the app needs to reach {} through it too — then try again.",
                                   secs, detail::url_host(config.api_base_url)));
    }
    if (auto* error = std::get_if<api::GeneralError>(&*outcome)) {
        session->clear_pending_pkce_if_state(nonce);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
        logger.error("OAuth authorization request failed", {{"error", error->text()}, {"elapsed_ms", elapsed}});
        co_return fail("Authorization request failed: " + error->message());
    }
    if (auto* refusal = std::get_if<api::OAuthRefusal>(&*outcome)) {
        session->clear_pending_pkce_if_state(nonce);
        logger.warn("OAuth authorization refused by the API", {{"reason", refusal->text}});
        co_return fail("Authorization failed: " + refusal->text);
    }
    // The two other alternatives have returned above, so this get cannot throw.
    const auto& answer = std::get<api::OAuthAuthorizeApiResponse>(*outcome);
    // The id is the service's text: encoded as a query value so it cannot change the address.
    const auto url = config.web_base_url + "connect?auth_request_id=" + api::form_encode_component(answer.auth_request_id);
    logger.info("Opening browser for OAuth authorization");
    if (auto opened = session->open_url(url); !opened) {
        logger.error("Failed to open the browser for OAuth authorization", {{"error", opened.error().message}});
        co_return opened;
    }
    co_return VoidResult{};
}

// Completes a login from a link. The parameters are checked before the slot is touched, so an
// unparsable link, a denial, or a link without code or state leaves the pending login in place.
rt::Task<VoidResult> finish_oauth_login(std::shared_ptr<Session> session, std::string callback_url) {
    auto parsed = detail::parse_absolute_url(callback_url);
    if (!parsed) co_return fail("Failed to parse callback URL: " + parsed.error().message);
    const auto params = detail::parse_form_query(parsed->query);
    if (auto denied = first_param(params, "error")) co_return fail("Authorization denied: " + *denied);
    auto code = first_param(params, "code");
    if (!code) co_return fail("Missing 'code' parameter in callback URL");
    auto state = first_param(params, "state");
    if (!state) co_return fail("Missing 'state' parameter in callback URL");

    // Compared before taking: a forged callback must not end the sign-in in progress.
    PendingPkce pending;
    // Empty is also the answer when the same link is delivered twice, because the first delivery
    // took the login. Only Taken fills `pending`, and only that case goes on to the exchange.
    switch (session->take_pending_pkce_if_state(*state, pending)) {
        case Session::TakeOutcome::Empty: co_return fail("No pending PKCE session found");
        case Session::TakeOutcome::Mismatch: co_return fail("State nonce mismatch — possible CSRF attack");
        case Session::TakeOutcome::Taken: break;
    }
    co_return co_await completion_tail(session, std::move(*code), std::move(pending.code_verifier));
}

// The event is for the window and the returned result for the direct caller; both report the same
// outcome.
rt::Task<VoidResult> finish_oauth_login_and_notify(std::shared_ptr<Session> session, std::string callback_url) {
    auto done = co_await finish_oauth_login(session, std::move(callback_url));
    if (done) session->emit(kAuthCompleteEvent);
    else session->emit(kAuthErrorEvent, done.error().message);
    co_return done;
}

rt::Task<VoidResult> complete_login(std::shared_ptr<Session> session, std::string callback_url) {
    auto trimmed = detail::trim_unicode_whitespace(callback_url);
    // Text containing "://" is treated as a link and goes through the state check; anything else
    // is taken to be the code itself.
    if (trimmed.find("://") != std::string::npos) {
        logger.info("Completing login from manual callback URL entry");
        co_return co_await finish_oauth_login(session, std::move(trimmed));
    }
    logger.info("Completing login from bare authorization code");
    // Checked before the slot is taken, so submitting an empty field does not use up the pending
    // login.
    if (trimmed.empty()) co_return fail("Authorization code is empty");
    // A bare code carries no state to compare, so whichever login is pending supplies the
    // verifier; the exchange fails if the code belongs to another challenge.
    auto pending = session->take_pending_pkce();
    if (!pending) co_return fail("No pending login session found. Please start the login again.");
    co_return co_await completion_tail(session, std::move(trimmed), std::move(pending->code_verifier));
}

}  // namespace quilta::authorization
