/*
 * Answers platform callbacks and wraps a few placeholder calls. Each execute function copies its
 * arguments into the parameter block of one operation type, pairs it with the ticket's keys and
 * makes a single CfExecute call. Nothing is retried, logged or remembered between calls, so a
 * refused answer shows only in the returned result. The two blob setters check the size before
 * they copy.
 */
#include "skyvane/tickets.hpp"

#include <fmt/format.h>

#include "platform/cloudfiles/cfapi.hpp"
#include "runtime/runtime.hpp"

namespace quilta::skyvane {
namespace {

// A transfer with nothing in it still hands the layer a valid buffer.
constexpr std::uint8_t kEmptyBuffer[1] = {0};

cf::OperationInfo operation(cf::OperationType type, const Ticket& ticket) {
    return cf::OperationInfo{type, ticket.connection_key, ticket.transfer_key, 0};
}

// The limit is inclusive: 4096 bytes pass, 4097 end in the fatal error.
void check_blob_size(std::size_t size) {
    if (size > kMaxBlobBytes)
        rt::fatal(fmt::format("blob size must not exceed {} bytes, got {} bytes", kMaxBlobBytes, size));
}

}  // namespace

cf::CfVoid execute_transfer_data(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status,
                                 std::span<const std::uint8_t> buffer, std::int64_t offset, std::int64_t length) {
    cf::TransferDataParams p;
    p.flags = flags;
    p.completion_status = status;
    // An empty span may carry a null pointer, so the one-byte array takes its place. The length is
    // passed separately and is not derived from the span.
    p.buffer = buffer.empty() ? kEmptyBuffer : buffer.data();
    p.offset = offset;
    p.length = length;
    return cf::CfExecute(operation(cf::OperationType::TransferData, ticket), p);
}

cf::CfVoid execute_ack_data(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status, std::int64_t offset,
                            std::int64_t length) {
    cf::AckDataParams p;
    p.flags = flags;
    p.completion_status = status;
    p.offset = offset;
    p.length = length;
    return cf::CfExecute(operation(cf::OperationType::AckData, ticket), p);
}

cf::CfVoid execute_transfer_placeholders(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status,
                                         std::int64_t total_count, std::span<cf::PlaceholderCreateInfo> placeholders) {
    cf::TransferPlaceholdersParams p;
    p.flags = flags;
    p.completion_status = status;
    // The total describes the whole listing and the count below only this call: a total of 250
    // with a span of 100 reports 100 of 250.
    p.placeholder_total_count = total_count;
    p.placeholder_array = placeholders.empty() ? nullptr : placeholders.data();
    p.placeholder_count = static_cast<std::uint32_t>(placeholders.size());
    return cf::CfExecute(operation(cf::OperationType::TransferPlaceholders, ticket), p);
}

cf::CfVoid execute_ack_dehydrate(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status,
                                 std::span<const std::uint8_t> identity) {
    cf::AckDehydrateParams p;
    p.flags = flags;
    p.completion_status = status;
    // A null pointer and a zero length go together here, unlike the data transfer, which replaces
    // an empty buffer.
    p.file_identity = identity.empty() ? nullptr : identity.data();
    p.file_identity_length = static_cast<std::uint32_t>(identity.size());
    return cf::CfExecute(operation(cf::OperationType::AckDehydrate, ticket), p);
}

cf::CfVoid execute_ack_delete(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status) {
    cf::AckDeleteParams p;
    p.flags = flags;
    p.completion_status = status;
    return cf::CfExecute(operation(cf::OperationType::AckDelete, ticket), p);
}

cf::CfVoid execute_ack_rename(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status) {
    cf::AckRenameParams p;
    p.flags = flags;
    p.completion_status = status;
    return cf::CfExecute(operation(cf::OperationType::AckRename, ticket), p);
}

cf::CfVoid report_provider_progress(cf::ConnectionKey connection, cf::TransferKey transfer, std::int64_t total,
                                    std::int64_t completed) {
    return cf::CfReportProviderProgress(connection, transfer, total, completed);
}

void set_placeholder_blob(cf::PlaceholderCreateInfo& record, std::span<const std::uint8_t> blob) {
    // The check comes first so that an oversized blob leaves the record untouched. The bytes are
    // then copied, so the caller's buffer need not outlive the call.
    check_blob_size(blob.size());
    record.file_identity.assign(blob.begin(), blob.end());
}

void set_convert_blob(ConvertOptions& options, std::span<const std::uint8_t> blob) {
    check_blob_size(blob.size());
    options.blob.assign(blob.begin(), blob.end());
}

cf::CfVoid close_placeholder_handle(const PlaceholderHandle& handle) {
    // A handle from CfOpenFileWithOplock is not an ordinary file handle and must go back through
    // CfCloseHandle. The struct is not changed by closing, so the caller must not close it a
    // second time.
    if (handle.kind == PlaceholderHandle::Kind::Protected) return cf::CfCloseHandle(handle.handle);
    return cf::CloseHandle(handle.handle);
}

cf::CfResult<bool> sync_root_is_registered(const std::string& sync_root_id) {
    auto info = cf::sync_root_manager::GetSyncRootInformationForId(sync_root_id);
    if (info) return true;
    // Only this code counts as "not registered". Other failures stay errors, so a failed lookup is
    // not mistaken for a missing registration.
    if (info.error().code == cf::hr::kElementNotFound) return false;
    return tl::unexpected(info.error());
}

}  // namespace quilta::skyvane
