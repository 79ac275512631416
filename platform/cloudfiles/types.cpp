/*
 * Translates the layer's codes into forms for other readers: errno values into coded errors,
 * failed statuses into errno, operation and callback types into names for text. Each function is a
 * plain mapping with no shared state, so call order does not matter. The two errno mappings are
 * not inverses, since both fold unlisted values into one general code.
 */
#include "platform/cloudfiles/types.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quilta::cf {

// The cast matters because HResult is signed: file not found would otherwise print as 0x-7FF8FFFE
// instead of 0x80070002.
std::string CfError::text() const { return fmt::format("{} (0x{:08X})", message, static_cast<std::uint32_t>(code)); }

CfError error_from_errno(int err, const std::string& what) {
    HResult code = hr::kFail;
    switch (err) {
        case ENOENT: code = hr::kFileNotFound; break;
        case ENOTDIR: code = hr::kPathNotFound; break;
        case EACCES:
        case EPERM: code = hr::kAccessDenied; break;
        case EEXIST: code = hr::kAlreadyExists; break;
        case ENOTEMPTY: code = hr::kDirNotEmpty; break;
        case EINVAL: code = hr::kInvalidArg; break;
        // Unlisted errno values share 0x8007001F, so only the strerror text in the message still
        // tells them apart.
        default: code = hr::from_win32(0x1F);  // ERROR_GEN_FAILURE
    }
    return CfError{code, fmt::format("{}: {}", what, std::strerror(err))};
}

// Call this only for a status that failed: kSuccess has no case and would come back as EIO, as
// kNetworkUnavailable does.
int errno_for_status(NtStatus s) {
    switch (s) {
        case status::kAccessDenied: return EACCES;
        case status::kRequestTimeout: return ETIMEDOUT;
        case status::kRequestCanceled: return ECANCELED;
        case status::kNotSupported: return ENOTSUP;
        default: return EIO;
    }
}

const char* operation_name(OperationType t) {
    switch (t) {
        case OperationType::TransferData: return "TRANSFER_DATA";
        case OperationType::RetrieveData: return "RETRIEVE_DATA";
        case OperationType::AckData: return "ACK_DATA";
        case OperationType::RestartHydration: return "RESTART_HYDRATION";
        case OperationType::TransferPlaceholders: return "TRANSFER_PLACEHOLDERS";
        case OperationType::AckDehydrate: return "ACK_DEHYDRATE";
        case OperationType::AckDelete: return "ACK_DELETE";
        case OperationType::AckRename: return "ACK_RENAME";
    }
    // Reached when an integer cast to the enum matches no enumerator, such as 8. The names are
    // string literals, so callers never free them.
    return "UNKNOWN";
}

const char* callback_name(CallbackType t) {
    switch (t) {
        case CallbackType::FetchData: return "FETCH_DATA";
        case CallbackType::ValidateData: return "VALIDATE_DATA";
        case CallbackType::CancelFetchData: return "CANCEL_FETCH_DATA";
        case CallbackType::FetchPlaceholders: return "FETCH_PLACEHOLDERS";
        case CallbackType::CancelFetchPlaceholders: return "CANCEL_FETCH_PLACEHOLDERS";
        case CallbackType::NotifyFileOpenCompletion: return "NOTIFY_FILE_OPEN_COMPLETION";
        case CallbackType::NotifyFileCloseCompletion: return "NOTIFY_FILE_CLOSE_COMPLETION";
        case CallbackType::NotifyDehydrate: return "NOTIFY_DEHYDRATE";
        case CallbackType::NotifyDehydrateCompletion: return "NOTIFY_DEHYDRATE_COMPLETION";
        case CallbackType::NotifyDelete: return "NOTIFY_DELETE";
        case CallbackType::NotifyDeleteCompletion: return "NOTIFY_DELETE_COMPLETION";
        case CallbackType::NotifyRename: return "NOTIFY_RENAME";
        case CallbackType::NotifyRenameCompletion: return "NOTIFY_RENAME_COMPLETION";
        // None is a real enumerator (0xFFFFFFFF), so it gets its own name and stays distinct from
        // UNKNOWN.
        case CallbackType::None: return "NONE";
    }
    return "UNKNOWN";
}

}  // namespace quilta::cf
