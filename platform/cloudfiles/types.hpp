// Types and constants of our user-space Cloud Files layer: status codes, flags, the placeholder
// records, the callback information and the callback table. The provider's binding talks to the
// layer through these (cfapi.hpp holds the calls); the fronts and the core share them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quilta::cf {

using NtStatus = std::uint32_t;
using HResult = std::int32_t;
using ConnectionKey = std::int64_t;
using TransferKey = std::int64_t;

// ---- status codes -------------------------------------------------------------------------
namespace status {
inline constexpr NtStatus kSuccess = 0;
inline constexpr NtStatus kAccessDenied = 0xC000CF18;
inline constexpr NtStatus kAlreadyConnected = 0xC000CF09;
inline constexpr NtStatus kDehydrationDisallowed = 0xC000CF20;
inline constexpr NtStatus kInvalidRequest = 0xC000CF0B;
inline constexpr NtStatus kInUse = 0xC000CF14;
inline constexpr NtStatus kMetadataCorrupt = 0xC000CF02;
inline constexpr NtStatus kNetworkUnavailable = 0xC000CF11;
inline constexpr NtStatus kNotInSync = 0xC000CF08;
inline constexpr NtStatus kNotSupported = 0xC000CF0A;
inline constexpr NtStatus kNotUnderSyncRoot = 0xC000CF13;
inline constexpr NtStatus kProviderNotRunning = 0xC000CF01;
inline constexpr NtStatus kRequestAborted = 0xC000CF16;
inline constexpr NtStatus kRequestCanceled = 0xC000CF1B;
inline constexpr NtStatus kRequestTimeout = 0xC000CF1F;
inline constexpr NtStatus kUnsuccessful = 0xC000CF12;
}  // namespace status

// HRESULT-like results of the layer's calls. Win32 codes wrap as 0x8007xxxx, status codes as
// status | 0x10000000, the way the platform reports them.
namespace hr {
inline constexpr HResult kOk = 0;
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kFileNotFound = static_cast<HResult>(0x80070002);
inline constexpr HResult kPathNotFound = static_cast<HResult>(0x80070003);
inline constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005);
inline constexpr HResult kSharingViolation = static_cast<HResult>(0x80070020);
inline constexpr HResult kAlreadyExists = static_cast<HResult>(0x800700B7);
inline constexpr HResult kDirNotEmpty = static_cast<HResult>(0x80070091);
inline constexpr HResult kNotACloudFile = static_cast<HResult>(0x80070178);
inline constexpr HResult kCloudFileNotInSync = static_cast<HResult>(0x8007017C);
inline constexpr HResult kElementNotFound = static_cast<HResult>(0x80070490);
constexpr HResult from_win32(std::uint32_t code) { return static_cast<HResult>(0x80070000u | (code & 0xFFFFu)); }
constexpr HResult from_status(NtStatus s) { return static_cast<HResult>(s | 0x10000000u); }
}  // namespace hr

// An error of a layer call: the code and the text the thread's error information would hold.
struct CfError {
    HResult code = hr::kFail;
    std::string message;
    // "{message} (0xHHHHHHHH)", the form the callers print.
    std::string text() const;
    bool operator==(const CfError&) const = default;
};
template <class T>
using CfResult = tl::expected<T, CfError>;
using CfVoid = tl::expected<void, CfError>;
inline tl::unexpected<CfError> cf_fail(HResult code, std::string message) {
    return tl::unexpected<CfError>(CfError{code, std::move(message)});
}
// The Win32-wrapped code of an errno value (ENOENT -> file not found, ...), with its text.
CfError error_from_errno(int err, const std::string& what);

// Errno the fronts return for a status that failed an operation.
int errno_for_status(NtStatus s);

// ---- flags --------------------------------------------------------------------------------
namespace connect_flags {
inline constexpr std::uint32_t kRequireProcessInfo = 0x2;
inline constexpr std::uint32_t kRequireFullFilePath = 0x4;
inline constexpr std::uint32_t kBlockSelfImplicitHydration = 0x8;
}  // namespace connect_flags
namespace create_flags {
inline constexpr std::uint32_t kDisableOnDemandPopulation = 0x1;
inline constexpr std::uint32_t kMarkInSync = 0x2;
}  // namespace create_flags
namespace convert_flags {
inline constexpr std::uint32_t kMarkInSync = 0x1;
inline constexpr std::uint32_t kEnableOnDemandPopulation = 0x4;
inline constexpr std::uint32_t kAlwaysFull = 0x8;
}  // namespace convert_flags
namespace update_flags {
inline constexpr std::uint32_t kMarkInSync = 0x2;
inline constexpr std::uint32_t kClearInSync = 0x4;
}  // namespace update_flags
namespace open_flags {
inline constexpr std::uint32_t kExclusive = 0x1;
inline constexpr std::uint32_t kWriteAccess = 0x2;
}  // namespace open_flags
namespace transfer_placeholders_flags {
inline constexpr std::uint32_t kDisableOnDemandPopulation = 0x2;
}
namespace attributes {
inline constexpr std::uint32_t kReadOnly = 0x1;
inline constexpr std::uint32_t kHidden = 0x2;
inline constexpr std::uint32_t kSystem = 0x4;
inline constexpr std::uint32_t kDirectory = 0x10;
inline constexpr std::uint32_t kArchive = 0x20;
inline constexpr std::uint32_t kNormal = 0x80;
}  // namespace attributes
namespace cancel_flags {
inline constexpr std::uint32_t kIoTimeout = 0x1;
inline constexpr std::uint32_t kIoAborted = 0x2;
}  // namespace cancel_flags
namespace delete_flags {
inline constexpr std::uint32_t kIsDirectory = 0x1;
}
namespace close_flags {
inline constexpr std::uint32_t kDeleted = 0x1;
}
// Dehydration reasons (1 user request; the others never happen here).
inline constexpr std::uint32_t kDehydrationReasonUserManually = 1;

// Transfers must start and end on this boundary, except a transfer that ends at end of file.
inline constexpr std::int64_t kTransferAlignment = 4096;
// Identities longer than this many bytes are refused.
inline constexpr std::size_t kMaxIdentityLength = 4096;

// ---- operations -----------------------------------------------------------------------------
enum class OperationType : std::uint32_t {
    TransferData = 0,
    RetrieveData = 1,
    AckData = 2,
    RestartHydration = 3,
    TransferPlaceholders = 4,
    AckDehydrate = 5,
    AckDelete = 6,
    AckRename = 7,
};
const char* operation_name(OperationType t);

enum class CallbackType : std::uint32_t {
    FetchData = 0,
    ValidateData = 1,
    CancelFetchData = 2,
    FetchPlaceholders = 3,
    CancelFetchPlaceholders = 4,
    NotifyFileOpenCompletion = 5,
    NotifyFileCloseCompletion = 6,
    NotifyDehydrate = 7,
    NotifyDehydrateCompletion = 8,
    NotifyDelete = 9,
    NotifyDeleteCompletion = 10,
    NotifyRename = 11,
    NotifyRenameCompletion = 12,
    None = 0xFFFFFFFF,
};
const char* callback_name(CallbackType t);

// Windows file times (100 ns since 1601-01-01 UTC); 0 means unset.
using FileTime = std::int64_t;

// One record of CfCreatePlaceholders and TRANSFER_PLACEHOLDERS. It owns its name and identity.
struct PlaceholderCreateInfo {
    std::string relative_file_name;  // a single name, UTF-8
    FileTime creation_time = 0;
    FileTime last_access_time = 0;   // ignored
    FileTime last_write_time = 0;
    FileTime change_time = 0;        // ignored: cannot be set here
    std::uint32_t file_attributes = attributes::kNormal;  // kDirectory makes a folder
    std::int64_t file_size = 0;
    std::vector<std::uint8_t> file_identity;
    std::uint32_t flags = 0;         // create_flags
    HResult result = hr::kOk;        // out, per record
    std::int64_t create_usn = 0;     // out
};

// One entry of the layer's own batch removal of files below one folder.
enum class Removal : std::uint8_t {
    Removed,
    Missing,  // nothing by that name
    Folder,   // a folder: left for the caller, which empties it first
    Kept,     // local work kept: a plain file, or a placeholder not in sync
    Failed,   // `error` says why
};
struct RemoveEntry {
    std::string name;  // a single name below the folder
    Removal outcome = Removal::Failed;  // out
    CfError error;                      // out, when Failed
};

// What CfUpdatePlaceholder may change beside the flags; absent fields stay.
struct FsMetadata {
    FileTime creation_time = 0;
    FileTime last_write_time = 0;
    std::uint32_t file_attributes = 0;
    std::int64_t file_size = 0;
};

// A byte range of a file.
struct FileRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// CF_PLACEHOLDER_INFO_STANDARD as a plain record.
struct PlaceholderStandardInfo {
    std::int64_t on_disk_data_size = 0;
    std::int64_t validated_data_size = 0;
    std::int64_t modified_data_size = 0;
    std::int64_t properties_size = 0;
    std::uint32_t pin_state = 0;
    std::uint32_t in_sync_state = 0;  // 1 in sync, 0 not
    std::int64_t file_id = 0;         // the backing inode
    std::int64_t sync_root_file_id = 0;
    std::vector<std::uint8_t> identity;
    // Moves with every change a program makes through a front (the journal's number on the
    // platform), never with the layer's own work: an update given it applies only if none came.
    std::int64_t usn = 0;
};

// Operation record of CfExecute and its parameters, one struct per operation type.
struct OperationInfo {
    OperationType type = OperationType::TransferData;
    ConnectionKey connection_key = 0;
    TransferKey transfer_key = 0;
    std::int64_t request_key = 0;
};
struct TransferDataParams {
    std::uint32_t flags = 0;
    NtStatus completion_status = status::kSuccess;
    const void* buffer = nullptr;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};
struct AckDataParams {
    std::uint32_t flags = 0;
    NtStatus completion_status = status::kSuccess;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};
struct TransferPlaceholdersParams {
    std::uint32_t flags = 0;
    NtStatus completion_status = status::kSuccess;
    std::int64_t placeholder_total_count = 0;
    PlaceholderCreateInfo* placeholder_array = nullptr;
    std::uint32_t placeholder_count = 0;
    std::uint32_t entries_processed = 0;  // out
};
struct AckDehydrateParams {
    std::uint32_t flags = 0;
    NtStatus completion_status = status::kSuccess;
    const void* file_identity = nullptr;  // null keeps the identity
    std::uint32_t file_identity_length = 0;
};
struct AckDeleteParams {
    std::uint32_t flags = 0;
    NtStatus completion_status = status::kSuccess;
};
struct AckRenameParams {
    std::uint32_t flags = 0;
    NtStatus completion_status = status::kSuccess;
};

// ---- callbacks ------------------------------------------------------------------------------
struct ProcessInfo {
    std::uint32_t process_id = 0;
    std::string image_path;    // /proc/{pid}/exe
    std::string command_line;  // arguments joined by blanks
};

// What every callback carries. The strings and blobs are copies owned by the record.
struct CallbackInfo {
    ConnectionKey connection_key = 0;
    TransferKey transfer_key = 0;  // 0 for callbacks without a ticket
    std::int64_t request_key = 0;
    std::weak_ptr<void> callback_context;  // as given to CfConnectSyncRoot
    std::string sync_root_path;            // the registered root
    std::string full_path;                 // absolute path of the item under the root
    std::vector<std::uint8_t> file_identity;  // empty for the root itself
    std::int64_t file_size = 0;            // logical size
    ProcessInfo process_info;
};

struct FetchDataParams {
    std::uint32_t flags = 0;
    std::int64_t required_file_offset = 0;
    std::int64_t required_length = 0;
    std::int64_t optional_file_offset = 0;
    std::int64_t optional_length = 0;
};
struct ValidateDataParams {
    std::uint32_t flags = 0;
    std::int64_t required_file_offset = 0;
    std::int64_t required_length = 0;
};
struct CancelFetchDataParams {
    std::uint32_t flags = 0;  // cancel_flags
    std::int64_t file_offset = 0;
    std::int64_t length = 0;
};
struct FetchPlaceholdersParams {
    std::uint32_t flags = 0;
    std::string pattern = "*";
};
struct CancelFetchPlaceholdersParams {
    std::uint32_t flags = 0;  // cancel_flags
};
struct OpenCompletionParams {
    std::uint32_t flags = 0;  // bit 0 metadata corrupt, bit 1 metadata unsupported
};
struct CloseCompletionParams {
    std::uint32_t flags = 0;  // close_flags
};
struct DehydrateParams {
    std::uint32_t flags = 0;  // bit 0 background
    std::uint32_t reason = kDehydrationReasonUserManually;
};
struct DehydrateCompletionParams {
    std::uint32_t flags = 0;  // bit 0 background, bit 1 already hydrated
    std::uint32_t reason = kDehydrationReasonUserManually;
};
struct DeleteParams {
    std::uint32_t flags = 0;  // delete_flags
};
// A completion follows every accepted delete or rename. `outcome` is not success when the item
// stayed where it was after all (the file-system step failed, or a replace was refused halfway).
struct DeleteCompletionParams {
    std::uint32_t flags = 0;
    NtStatus outcome = status::kSuccess;
};
struct RenameParams {
    std::uint32_t flags = 0;
    std::string target_path;  // absolute
};
struct RenameCompletionParams {
    std::uint32_t flags = 0;
    std::string source_path;  // absolute
    NtStatus outcome = status::kSuccess;
};

// The callback table: one virtual per callback type, in the table's order. Each runs on a thread
// of the layer's own pool (grown on demand up to a bound, never the caller's). A ticketed callback answers through CfExecute
// with info.transfer_key before it returns; returning without an answer fails the waiting I/O.
// The defaults do nothing (an unanswered ticket then fails at once).
class SyncRootCallbacks {
public:
    virtual ~SyncRootCallbacks() = default;
    virtual void fetch_data(const CallbackInfo&, const FetchDataParams&) {}
    virtual void validate_data(const CallbackInfo&, const ValidateDataParams&) {}
    virtual void cancel_fetch_data(const CallbackInfo&, const CancelFetchDataParams&) {}
    virtual void fetch_placeholders(const CallbackInfo&, const FetchPlaceholdersParams&) {}
    virtual void cancel_fetch_placeholders(const CallbackInfo&, const CancelFetchPlaceholdersParams&) {}
    virtual void notify_file_open_completion(const CallbackInfo&, const OpenCompletionParams&) {}
    virtual void notify_file_close_completion(const CallbackInfo&, const CloseCompletionParams&) {}
    virtual void notify_dehydrate(const CallbackInfo&, const DehydrateParams&) {}
    virtual void notify_dehydrate_completion(const CallbackInfo&, const DehydrateCompletionParams&) {}
    virtual void notify_delete(const CallbackInfo&, const DeleteParams&) {}
    virtual void notify_delete_completion(const CallbackInfo&, const DeleteCompletionParams&) {}
    virtual void notify_rename(const CallbackInfo&, const RenameParams&) {}
    virtual void notify_rename_completion(const CallbackInfo&, const RenameCompletionParams&) {}
};

// A handle of the layer: a plain one (CreateFileW's stand-in) or a protected one
// (CfOpenFileWithOplock). 0 is no handle.
struct Handle {
    std::uint64_t value = 0;
    explicit operator bool() const { return value != 0; }
    bool operator==(const Handle&) const = default;
};

}  // namespace quilta::cf
