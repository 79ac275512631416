// The provider's error and the ways a ticketed callback can fail, each answered with one status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloudfiles/types.hpp"
#include "runtime/error.hpp"

namespace quilta::skyvane {

// Ordinals 0 to 30 are the outcome byte of a failed operation.
enum class CallbackFailure : std::uint8_t {
    AccessDenied,
    AlreadyConnected,
    AuthenticationFailed,
    ConnectedProviderOnly,
    DehydrationDisallowed,
    IncompatibleHardlinks,
    InsufficientResources,
    InvalidRequest,
    InUse,
    MetadataCorrupt,
    MetadataTooLarge,
    NetworkUnavailable,
    NotInSync,
    NotSupported,
    NotUnderSyncRoot,
    Pinned,
    PropertyBlobChecksumMismatch,
    PropertyBlobTooLarge,
    PropertyCorrupt,
    PropertyLockConflict,
    PropertyVersionNotSupported,
    ProviderNotRunning,
    ProviderTerminated,
    ReadOnlyVolume,
    RequestAborted,
    RequestCanceled,
    RequestTimeout,
    SyncRootMetadataCorrupt,
    TooManyPropertyBlobs,
    Unsuccessful,
    ValidationFailed,
};

inline constexpr std::size_t kCallbackFailureCount = 31;
// The outcome byte of an operation that answered its ticket itself.
inline constexpr std::uint8_t kOutcomeSuccess = 255;

// The status a failed ticket is answered with.
cf::NtStatus callback_failure_status(CallbackFailure failure);
std::string_view callback_failure_name(CallbackFailure failure);
// The failure of an outcome byte; none for success (255) and any other value above 30.
std::optional<CallbackFailure> callback_failure_from_outcome(std::uint8_t outcome);

class ProviderError {
public:
    enum class Kind : std::uint8_t {
        IdentityParse,
        DbUnavailable,
        DbQuery,
        NotFound,
        DownloadFailed,
        RemoteGone,
        Cancelled,
        MutationFailed,
        NotPermitted,
        IdentityUnreadable,
        InvalidName,
        InitialSyncIncomplete,
    };

    static ProviderError identity_parse(std::vector<std::uint8_t> blob);
    static ProviderError db_unavailable();
    static ProviderError db_query(Error error);
    static ProviderError not_found(std::string text);
    static ProviderError download_failed(std::string text);
    static ProviderError remote_gone(std::string text);
    static ProviderError cancelled();
    static ProviderError mutation_failed(std::string text);
    static ProviderError not_permitted();
    static ProviderError identity_unreadable(std::string text);
    static ProviderError invalid_name(std::string name, std::string reason);
    static ProviderError initial_sync_incomplete();

    Kind kind() const { return kind_; }
    // The text payload: the database error's text for DbQuery, the name for InvalidName.
    const std::string& text() const { return text_; }
    // InvalidName only.
    const std::string& reason() const { return reason_; }
    // IdentityParse only.
    const std::vector<std::uint8_t>& blob() const { return blob_; }

    // The display text, e.g. "download failed: timed out".
    std::string message() const;

private:
    ProviderError(Kind kind, std::string text = {}, std::string reason = {}, std::vector<std::uint8_t> blob = {})
        : kind_(kind), text_(std::move(text)), reason_(std::move(reason)), blob_(std::move(blob)) {}

    Kind kind_;
    std::string text_;
    std::string reason_;
    std::vector<std::uint8_t> blob_;
};

template <class T>
using ProviderResult = tl::expected<T, ProviderError>;

CallbackFailure provider_error_to_failure(ProviderError error);

// After a failed operation's ticket answer: when the answer itself was refused, one line on
// standard error (not the log, which may be what failed); nothing when it succeeded. The callback
// is not retried here; the system raises it again.
void report_rejected_failure(std::string_view callback_name, const cf::CfVoid& answer);
void report_rejected_failure(std::string_view callback_name, const cf::CfVoid& answer, std::ostream& out);

}  // namespace quilta::skyvane
