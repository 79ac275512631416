// Error values of the service client. `GeneralError` is the general error value: a message with a
// chain of causes that may hold the transport failure behind it or the service's own error record
// (`ZorvApiError`), so callers that only hand errors on need not know either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quilta/api/http_client.hpp"
#include "runtime/error.hpp"

namespace quilta::api {

// The service's error record.
struct ApiError {
    std::int64_t code = 0;
    std::string text;
    std::optional<std::string> documentation_url;
    std::optional<std::string> resource;

    bool operator==(const ApiError&) const = default;
    // ApiError { code: 10008, text: "…", documentation_url: None, resource: Some("…") }
    std::string debug_text() const;
};

// The client's error value for an error answer of the service.
struct ZorvApiError {
    ApiError api_error;
    std::optional<std::uint16_t> http_status;

    std::string display() const;     // "API error {code}: {text}"
    std::string debug_text() const;  // ZorvApiError { api_error: ApiError { … }, http_status: Some(401) }
};

// Authentication failure codes of the service.
inline bool is_auth_failure_code(std::int64_t code) { return code == 10008 || code == 10011; }

class GeneralError {
public:
    GeneralError() = default;
    explicit GeneralError(std::string message) : message_(std::move(message)) {}

    // A transport failure: its first text is the message, the rest its causes.
    static GeneralError from_transport(http::TransportError e);
    // A service error answer (display text "API error {}: {}").
    static GeneralError from_api(ZorvApiError e);

    // Puts `outer` on top; this error becomes its cause.
    GeneralError context(std::string outer) const;

    const std::string& message() const { return message_; }
    // Own message followed by every cause, outermost first.
    std::vector<std::string> chain() const;
    std::string text() const;  // chain joined by ": "

    const http::TransportError* transport() const { return transport_.get(); }
    const ZorvApiError* api_error() const { return api_.get(); }

    Error to_error() const { return Error(text()); }

private:
    std::string message_;
    std::vector<std::string> causes_;
    std::shared_ptr<const http::TransportError> transport_;
    std::shared_ptr<const ZorvApiError> api_;
};

// The error chain text: the error's message, then each cause's, joined by ": ".
inline std::string format_error_chain(const GeneralError& e) { return e.text(); }

enum class BillingErrorKind { SubscriptionRequired, SubscriptionUpgradeRequired, CreditLimitExceeded };

// The service's billing refusal codes: 1688, 1695, 1696.
std::optional<BillingErrorKind> billing_error_kind_from_code(std::int64_t code);
const char* billing_error_kind_name(BillingErrorKind kind);

struct BillingError {
    BillingErrorKind kind = BillingErrorKind::SubscriptionRequired;
    std::string message;
    bool operator==(const BillingError&) const = default;
    // {"kind":"CreditLimitExceeded","message":"..."}
    std::string to_json() const;
};

}  // namespace quilta::api
