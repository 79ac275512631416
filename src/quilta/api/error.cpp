/*
 * Turns transport failures and service error records into one error value, renders them as text,
 * and sorts billing codes into kinds. The from_ factories derive the message first, then keep the
 * whole record behind a shared const pointer. context() adds a layer to a copy, which shares those
 * records, so transport() and api_error() still answer after wrapping.
 */
#include "quilta/api/error.hpp"

#include <nlohmann/json.hpp>

namespace quilta::api {

namespace {

// Escapes quotes and backslashes only, so a"b becomes "a\"b"; a line break passes through
// unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string optional_text(const std::optional<std::string>& v) {
    return v ? "Some(" + quoted(*v) + ")" : "None";
}

}  // namespace

std::string ApiError::debug_text() const {
    return "ApiError { code: " + std::to_string(code) + ", text: " + quoted(text) +
           ", documentation_url: " + optional_text(documentation_url) + ", resource: " + optional_text(resource) + " }";
}

std::string ZorvApiError::display() const {
    return "API error " + std::to_string(api_error.code) + ": " + api_error.text;
}

std::string ZorvApiError::debug_text() const {
    return "ZorvApiError { api_error: " + api_error.debug_text() + ", http_status: " +
           (http_status ? "Some(" + std::to_string(*http_status) + ")" : std::string("None")) + " }";
}

GeneralError GeneralError::from_transport(http::TransportError e) {
    GeneralError g;
    // The chain is copied before e is moved below: {"a", "b", "c"} gives message "a" and causes
    // "b", "c". An empty chain leaves both empty.
    if (!e.chain.empty()) {
        g.message_ = e.chain.front();
        g.causes_.assign(e.chain.begin() + 1, e.chain.end());
    }
    g.transport_ = std::make_shared<const http::TransportError>(std::move(e));
    return g;
}

GeneralError GeneralError::from_api(ZorvApiError e) {
    GeneralError g(e.display());
    g.api_ = std::make_shared<const ZorvApiError>(std::move(e));
    return g;
}

GeneralError GeneralError::context(std::string outer) const {
    GeneralError g = *this;
    g.message_ = std::move(outer);
    // The unqualified message_ is this object's, still the old text: "b" with cause "c", wrapped
    // in "a", reads "a: b: c".
    g.causes_.insert(g.causes_.begin(), message_);
    return g;
}

std::vector<std::string> GeneralError::chain() const {
    std::vector<std::string> out;
    out.reserve(causes_.size() + 1);
    out.push_back(message_);
    out.insert(out.end(), causes_.begin(), causes_.end());
    return out;
}

std::string GeneralError::text() const {
    std::string out = message_;
    for (const auto& c : causes_) out += ": " + c;
    return out;
}

std::optional<BillingErrorKind> billing_error_kind_from_code(std::int64_t code) {
    switch (code) {
        case 1688: return BillingErrorKind::SubscriptionRequired;
        case 1695: return BillingErrorKind::SubscriptionUpgradeRequired;
        case 1696: return BillingErrorKind::CreditLimitExceeded;
        default: return std::nullopt;
    }
}

const char* billing_error_kind_name(BillingErrorKind kind) {
    switch (kind) {
        case BillingErrorKind::SubscriptionRequired: return "SubscriptionRequired";
        case BillingErrorKind::SubscriptionUpgradeRequired: return "SubscriptionUpgradeRequired";
        case BillingErrorKind::CreditLimitExceeded: return "CreditLimitExceeded";
    }
    // Reached only by a value outside the enumerators, as each has its case above.
    return "SubscriptionRequired";
}

std::string BillingError::to_json() const {
    nlohmann::ordered_json j;
    j["kind"] = billing_error_kind_name(kind);
    j["message"] = message;
    // dump() escapes the message, so quotes or line breaks in it cannot break the JSON.
    return j.dump();
}

}  // namespace quilta::api
