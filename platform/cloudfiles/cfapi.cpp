/*
 * Free functions that forward to whatever Layer::current() returns at the time of the call, so no
 * layer is remembered here between calls. Results that can fail pass through noted(), which copies
 * the text of an error into a buffer of the calling thread and hands the result on unchanged.
 * GetErrorInfo reads that buffer, so it must be called on the thread where the call failed, and
 * before another failing call there replaces the text.
 */
#include "platform/cloudfiles/cfapi.hpp"

#include <algorithm>
#include <cstring>

#include "platform/cloudfiles/layer.hpp"

namespace quilta::cf {
namespace {

// Plain storage, cut at its size, not a std::string: the blocking pool's threads are never joined,
// and when the leak check at exit loses track of such a thread (seen under load), a heap block or
// exit hook its thread-locals hold is reported as leaked.
constexpr std::size_t kLastErrorSize = 1024;
thread_local char t_last_error[kLastErrorSize];
// Length of the kept text in bytes. The buffer has no terminator, so this count alone says where
// the text ends; 0 means nothing has been kept on this thread yet.
thread_local std::size_t t_last_error_size = 0;

// Keeps the error text of a failed call for GetErrorInfo.
template <class R>
R noted(R result) {
    // A success leaves the buffer as it was, so kept text does not show that the latest call
    // failed; only the returned result does.
    if (!result) {
        const auto text = result.error().text();
        // Longer text loses its tail: of 1500 bytes the first 1024 are kept.
        t_last_error_size = std::min(text.size(), kLastErrorSize);
        std::memcpy(t_last_error, text.data(), t_last_error_size);
    }
    return result;
}

}  // namespace

// The callbacks are handed over as a shared reference, the context as a weak one: passing the
// context here does not keep it alive, so its owner has to.
CfResult<ConnectionKey> CfConnectSyncRoot(const std::string& sync_root_path, std::shared_ptr<SyncRootCallbacks> callbacks,
                                          std::weak_ptr<void> callback_context, std::uint32_t connect_flags) {
    return noted(Layer::current()->connect(sync_root_path, std::move(callbacks), std::move(callback_context), connect_flags));
}
CfVoid CfDisconnectSyncRoot(ConnectionKey key) { return noted(Layer::current()->disconnect(key)); }

// The static type of params picks the operation, here and in the overloads below. Each takes it by
// non-const reference, so the layer gets the caller's own object, not a copy.
CfVoid CfExecute(const OperationInfo& op, TransferDataParams& params) { return noted(Layer::current()->execute(op, params)); }
CfVoid CfExecute(const OperationInfo& op, AckDataParams& params) { return noted(Layer::current()->execute(op, params)); }
CfVoid CfExecute(const OperationInfo& op, TransferPlaceholdersParams& params) {
    return noted(Layer::current()->execute(op, params));
}
CfVoid CfExecute(const OperationInfo& op, AckDehydrateParams& params) { return noted(Layer::current()->execute(op, params)); }
CfVoid CfExecute(const OperationInfo& op, AckDeleteParams& params) { return noted(Layer::current()->execute(op, params)); }
CfVoid CfExecute(const OperationInfo& op, AckRenameParams& params) { return noted(Layer::current()->execute(op, params)); }

CfVoid CfReportProviderProgress(ConnectionKey connection, TransferKey transfer, std::int64_t total, std::int64_t completed) {
    return noted(Layer::current()->report_progress(connection, transfer, total, completed));
}

// The span is over mutable records and entries_processed is passed on as given, so the layer works
// on the caller's memory; both must stay valid for the call.
CfVoid CfCreatePlaceholders(const std::string& base_dir, std::span<PlaceholderCreateInfo> records, std::uint32_t flags,
                            std::uint32_t* entries_processed) {
    return noted(Layer::current()->create_placeholders(base_dir, records, flags, entries_processed));
}

CfResult<Handle> CreateFileW(const std::string& path) { return noted(Layer::current()->open_item(path)); }
// Ends in the same layer call as CfCloseHandle, so at this level handles from CreateFileW and
// CfOpenFileWithOplock are closed alike.
CfVoid CloseHandle(Handle handle) { return noted(Layer::current()->close_handle(handle)); }
CfResult<Handle> CfOpenFileWithOplock(const std::string& path, std::uint32_t open_flags) {
    return noted(Layer::current()->open_with_oplock(path, open_flags));
}
CfVoid CfCloseHandle(Handle handle) { return noted(Layer::current()->close_handle(handle)); }

CfVoid CfConvertToPlaceholder(Handle handle, std::span<const std::uint8_t> identity, std::uint32_t convert_flags) {
    return noted(Layer::current()->convert_to_placeholder(handle, identity, convert_flags));
}
// Both pointers go on as given, null included; what a missing value means is settled by the layer.
CfVoid CfUpdatePlaceholder(Handle handle, const FsMetadata* metadata, std::span<const std::uint8_t> identity,
                           std::span<const FileRange> dehydrate_ranges, std::uint32_t update_flags,
                           const std::int64_t* update_usn) {
    return noted(Layer::current()->update_placeholder(handle, metadata, identity, dehydrate_ranges, update_flags, update_usn));
}
CfResult<PlaceholderStandardInfo> CfGetPlaceholderInfo(Handle handle) {
    return noted(Layer::current()->placeholder_info(handle));
}

CfResult<std::uint32_t> GetFileAttributesW(const std::string& path) { return noted(Layer::current()->file_attributes(path)); }
CfVoid SetFileAttributesW(const std::string& path, std::uint32_t attributes) {
    return noted(Layer::current()->set_file_attributes(path, attributes));
}
// Returns nothing and bypasses noted(), so the kept error text stays untouched.
void SHChangeNotify(std::int32_t event, std::uint32_t flags, const std::string& path) {
    Layer::current()->shell_change_notify(event, flags, path);
}

CfResult<std::filesystem::path> BackingPathOf(const std::string& path) { return noted(Layer::current()->backing_path(path)); }
CfVoid MoveItemOwn(const std::string& from, const std::string& to) { return noted(Layer::current()->move_item(from, to)); }
CfVoid RemoveItemOwn(const std::string& path) { return noted(Layer::current()->remove_item(path)); }
CfVoid RemoveFilesOwn(const std::string& dir, std::span<RemoveEntry> entries, bool keep_local_work) {
    return noted(Layer::current()->remove_files(dir, entries, keep_local_work));
}
CfResult<bool> IsOpenForWriting(const std::string& path) { return noted(Layer::current()->open_for_writing(path)); }

// Returns a copy, which later failures do not change. Reading does not clear the buffer, so a
// second call gives the same text.
std::string GetErrorInfo() { return std::string(t_last_error, t_last_error_size); }

namespace sync_root_manager {
CfVoid Register(const SyncRootInfo& info) {
    auto r = Layer::current()->register_sync_root(info);
    // The layer's result is not returned as it is: only its error is carried over into a CfVoid,
    // and a success becomes an empty one.
    if (!r) return noted(CfVoid(tl::unexpected(r.error())));
    return {};
}
CfVoid Unregister(const std::string& id) { return noted(Layer::current()->unregister_sync_root(id)); }
CfResult<SyncRootInfo> GetSyncRootInformationForId(const std::string& id) {
    return noted(Layer::current()->sync_root_info(id));
}
// Reads the registry directly and returns a plain list, so there is no error to keep.
std::vector<SyncRootInfo> GetCurrentSyncRoots() { return Layer::current()->registry().all(); }
}  // namespace sync_root_manager

}  // namespace quilta::cf
