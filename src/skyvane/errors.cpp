/*
 * Turns provider errors into the status codes that callbacks are answered with. A ProviderError
 * carries a kind and its details; provider_error_to_failure() reduces it to a CallbackFailure,
 * whose ordinal selects a row of kFailures holding the status and the name. The details survive
 * only in message(), so text wanted for a log has to be taken before the conversion. The last
 * functions report an answer that was itself refused.
 */
#include "skyvane/errors.hpp"

#include <array>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/messages.hpp"

namespace quilta::skyvane {
namespace {

// A row does not store its failure: its position is the key. Swapping two rows still compiles but
// gives both failures the wrong status and name.
struct FailureRow {
    std::string_view name;
    cf::NtStatus status;
};

namespace st = cf::status;

// In ordinal order. The layer names the statuses it answers itself; the rest are the platform's
// values as they stand (the three 0x8000 ones are warning codes).
constexpr std::array<FailureRow, kCallbackFailureCount> kFailures{{
    {"AccessDenied", st::kAccessDenied},
    {"AlreadyConnected", st::kAlreadyConnected},
    {"AuthenticationFailed", 0xC000CF0F},
    {"ConnectedProviderOnly", 0xC000CF0D},
    {"DehydrationDisallowed", st::kDehydrationDisallowed},
    {"IncompatibleHardlinks", 0xC000CF19},
    {"InsufficientResources", 0xC000CF10},
    {"InvalidRequest", st::kInvalidRequest},
    {"InUse", st::kInUse},
    {"MetadataCorrupt", st::kMetadataCorrupt},
    {"MetadataTooLarge", 0xC000CF03},
    {"NetworkUnavailable", st::kNetworkUnavailable},
    {"NotInSync", st::kNotInSync},
    {"NotSupported", st::kNotSupported},
    {"NotUnderSyncRoot", st::kNotUnderSyncRoot},
    {"Pinned", 0xC000CF15},
    {"PropertyBlobChecksumMismatch", 0x8000CF00},
    {"PropertyBlobTooLarge", 0x8000CF04},
    {"PropertyCorrupt", 0xC000CF17},
    {"PropertyLockConflict", 0xC000CF1A},
    {"PropertyVersionNotSupported", 0xC000CF06},
    {"ProviderNotRunning", st::kProviderNotRunning},
    {"ProviderTerminated", 0xC000CF1D},
    {"ReadOnlyVolume", 0xC000CF0C},
    {"RequestAborted", st::kRequestAborted},
    {"RequestCanceled", st::kRequestCanceled},
    {"RequestTimeout", st::kRequestTimeout},
    {"SyncRootMetadataCorrupt", 0xC000CF00},
    {"TooManyPropertyBlobs", 0x8000CF05},
    {"Unsuccessful", st::kUnsuccessful},
    {"ValidationFailed", 0xC000CF0E},
}};

// The index is not checked, so the failure must be below kCallbackFailureCount. Raw numbers should
// come through callback_failure_from_outcome(), which enforces that.
const FailureRow& row(CallbackFailure failure) { return kFailures[static_cast<std::size_t>(failure)]; }

}  // namespace

cf::NtStatus callback_failure_status(CallbackFailure failure) { return row(failure).status; }
// The view points at a string literal in the table, so it stays valid for the whole run of the
// program.
std::string_view callback_failure_name(CallbackFailure failure) { return row(failure).name; }

std::optional<CallbackFailure> callback_failure_from_outcome(std::uint8_t outcome) {
    // The type is unsigned, so the upper bound is the only check needed. Outcome 0 selects the
    // first row's failure, and kCallbackFailureCount is the first value refused.
    if (outcome >= kCallbackFailureCount) return std::nullopt;
    return static_cast<CallbackFailure>(outcome);
}

ProviderError ProviderError::identity_parse(std::vector<std::uint8_t> blob) {
    // The blob is the fourth argument, so the text and reason before it are passed empty. The
    // bytes are kept raw and formatted only when message() is called.
    return ProviderError(Kind::IdentityParse, {}, {}, std::move(blob));
}
ProviderError ProviderError::db_unavailable() { return ProviderError(Kind::DbUnavailable); }
// Keeps only the message of the database error; its other contents are dropped.
ProviderError ProviderError::db_query(Error error) { return ProviderError(Kind::DbQuery, std::move(error.message)); }
ProviderError ProviderError::not_found(std::string text) { return ProviderError(Kind::NotFound, std::move(text)); }
ProviderError ProviderError::download_failed(std::string text) {
    return ProviderError(Kind::DownloadFailed, std::move(text));
}
ProviderError ProviderError::remote_gone(std::string text) { return ProviderError(Kind::RemoteGone, std::move(text)); }
ProviderError ProviderError::cancelled() { return ProviderError(Kind::Cancelled); }
ProviderError ProviderError::mutation_failed(std::string text) {
    return ProviderError(Kind::MutationFailed, std::move(text));
}
ProviderError ProviderError::not_permitted() { return ProviderError(Kind::NotPermitted); }
ProviderError ProviderError::identity_unreadable(std::string text) {
    return ProviderError(Kind::IdentityUnreadable, std::move(text));
}
ProviderError ProviderError::invalid_name(std::string name, std::string reason) {
    // The one kind with two strings: the name goes in as the text and the explanation as the
    // reason, and message() prints them in that order.
    return ProviderError(Kind::InvalidName, std::move(name), std::move(reason));
}
ProviderError ProviderError::initial_sync_incomplete() { return ProviderError(Kind::InitialSyncIncomplete); }

std::string ProviderError::message() const {
    switch (kind_) {
        // Bytes are printed as decimal numbers, so a blob of 1, 2 and 255 reads "[1, 2, 255]".
        case Kind::IdentityParse: return fmt::format("identity parse failed for blob: [{}]", fmt::join(blob_, ", "));
        case Kind::DbUnavailable: return "DB connection unavailable";
        case Kind::DbQuery: return "DB query failed: " + text_;
        case Kind::NotFound: return "identifier not found: " + text_;
        case Kind::DownloadFailed: return "download failed: " + text_;
        case Kind::RemoteGone: return "remote node gone: " + text_;
        case Kind::Cancelled: return "cancelled";
        case Kind::MutationFailed: return "mutation failed: " + text_;
        case Kind::NotPermitted: return "operation not permitted";
        case Kind::IdentityUnreadable: return "placeholder identity unreadable: " + text_;
        // Cuts the first seven characters, the length of "string ", from the description. This
        // relies on describe_string() starting its result with that word; if its wording changes,
        // this line has to follow.
        case Kind::InvalidName:
            return fmt::format("name {} cannot be a path component: {}",
                               json::describe_string(text_).substr(std::string_view("string ").size()), reason_);
        case Kind::InitialSyncIncomplete: return "initial sync not complete";
    }
    return "unknown provider error";
}

// Several kinds share one failure, so the kind cannot be recovered from the result. For example,
// NotFound, RemoteGone and InvalidName all become InvalidRequest, while Cancelled becomes
// RequestCanceled and is then answered with st::kRequestCanceled.
CallbackFailure provider_error_to_failure(ProviderError error) {
    switch (error.kind()) {
        // A blob that fails to parse counts as corrupt metadata, unlike IdentityUnreadable below,
        // which gives the general failure.
        case ProviderError::Kind::IdentityParse: return CallbackFailure::MetadataCorrupt;
        case ProviderError::Kind::DbUnavailable: return CallbackFailure::ProviderNotRunning;
        case ProviderError::Kind::DbQuery: return CallbackFailure::Unsuccessful;
        case ProviderError::Kind::NotFound: return CallbackFailure::InvalidRequest;
        case ProviderError::Kind::DownloadFailed: return CallbackFailure::NetworkUnavailable;
        case ProviderError::Kind::RemoteGone: return CallbackFailure::InvalidRequest;
        case ProviderError::Kind::Cancelled: return CallbackFailure::RequestCanceled;
        case ProviderError::Kind::MutationFailed: return CallbackFailure::Unsuccessful;
        case ProviderError::Kind::NotPermitted: return CallbackFailure::AccessDenied;
        case ProviderError::Kind::IdentityUnreadable: return CallbackFailure::Unsuccessful;
        case ProviderError::Kind::InvalidName: return CallbackFailure::InvalidRequest;
        case ProviderError::Kind::InitialSyncIncomplete: return CallbackFailure::Unsuccessful;
    }
    // Catches a kind value outside the enumeration, so a caller still gets a failure that has a
    // table row.
    return CallbackFailure::Unsuccessful;
}

void report_rejected_failure(std::string_view callback_name, const cf::CfVoid& answer) {
    report_rejected_failure(callback_name, answer, std::cerr);
}

void report_rejected_failure(std::string_view callback_name, const cf::CfVoid& answer, std::ostream& out) {
    // An accepted answer prints nothing, which lets finish_ticketed() call this after every
    // failure without checking first.
    if (answer) return;
    out << fmt::format("skyvane: the failure report for `{}` was itself rejected ({}); the operation had already "
                       "failed, and the OS will re-issue the callback\n",
                       callback_name, answer.error().text());
    // The stream may be any buffered one, not just std::cerr, so the line is pushed out at once.
    out.flush();
}

}  // namespace quilta::skyvane
