// The ticket operations of CfExecute, the progress report and the small placeholder utilities
// of the binding. Each returns the layer's result unchanged: success, or the failing code with
// the thread's error text; the calling operation decides what a failure means.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/cloudfiles/registry.hpp"
#include "platform/cloudfiles/types.hpp"
#include "skyvane/binding.hpp"

namespace quilta::skyvane {

// The largest identity blob a placeholder may carry.
inline constexpr std::size_t kMaxBlobBytes = cf::kMaxIdentityLength;

cf::CfVoid execute_transfer_data(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status,
                                 std::span<const std::uint8_t> buffer, std::int64_t offset, std::int64_t length);
cf::CfVoid execute_ack_data(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status, std::int64_t offset,
                            std::int64_t length);
// `placeholders` may be empty (no array).
cf::CfVoid execute_transfer_placeholders(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status,
                                         std::int64_t total_count, std::span<cf::PlaceholderCreateInfo> placeholders);
// An empty identity leaves the placeholder's identity as it is.
cf::CfVoid execute_ack_dehydrate(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status,
                                 std::span<const std::uint8_t> identity);
cf::CfVoid execute_ack_delete(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status);
cf::CfVoid execute_ack_rename(const Ticket& ticket, std::uint32_t flags, cf::NtStatus status);

cf::CfVoid report_provider_progress(cf::ConnectionKey connection, cf::TransferKey transfer, std::int64_t total,
                                    std::int64_t completed);

// Gives the record its identity blob; an empty blob leaves it without one. Over kMaxBlobBytes is
// a programming error: fatal "blob size must not exceed 4096 bytes, got {} bytes".
void set_placeholder_blob(cf::PlaceholderCreateInfo& record, std::span<const std::uint8_t> blob);

// Options of CfConvertToPlaceholder.
struct ConvertOptions {
    std::uint32_t flags = 0;  // cf::convert_flags
    std::vector<std::uint8_t> blob;
};
// The same for conversion options; the previous blob is released.
void set_convert_blob(ConvertOptions& options, std::span<const std::uint8_t> blob);

// A handle on a placeholder: protected (from CfOpenFileWithOplock) or plain (CreateFileW).
struct PlaceholderHandle {
    enum class Kind { Protected, Plain };
    Kind kind = Kind::Plain;
    cf::Handle handle;
};
cf::CfVoid close_placeholder_handle(const PlaceholderHandle& handle);

// True when the id is registered, false on element-not-found; any other failure is an error.
cf::CfResult<bool> sync_root_is_registered(const std::string& sync_root_id);

}  // namespace quilta::skyvane
