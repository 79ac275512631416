// The calls the provider makes, named as the platform names them, on the current Layer
// (Layer::current()). Each failing call also leaves its error text for GetErrorInfo() on the
// calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/cloudfiles/registry.hpp"
#include "platform/cloudfiles/types.hpp"

namespace quilta::cf {

CfResult<ConnectionKey> CfConnectSyncRoot(const std::string& sync_root_path, std::shared_ptr<SyncRootCallbacks> callbacks,
                                          std::weak_ptr<void> callback_context, std::uint32_t connect_flags);
CfVoid CfDisconnectSyncRoot(ConnectionKey key);

CfVoid CfExecute(const OperationInfo& op, TransferDataParams& params);
CfVoid CfExecute(const OperationInfo& op, AckDataParams& params);
CfVoid CfExecute(const OperationInfo& op, TransferPlaceholdersParams& params);
CfVoid CfExecute(const OperationInfo& op, AckDehydrateParams& params);
CfVoid CfExecute(const OperationInfo& op, AckDeleteParams& params);
CfVoid CfExecute(const OperationInfo& op, AckRenameParams& params);

CfVoid CfReportProviderProgress(ConnectionKey connection, TransferKey transfer, std::int64_t total, std::int64_t completed);

// Creates the records as children of `base_dir` (a placeholder folder or the root). Per-record
// outcomes land in each record's `result`; the call fails only as a whole (bad base folder).
CfVoid CfCreatePlaceholders(const std::string& base_dir, std::span<PlaceholderCreateInfo> records, std::uint32_t flags,
                            std::uint32_t* entries_processed);

// A plain handle on an existing file or folder (CreateFileW's stand-in). A missing item fails
// with file-not-found (0x80070002), a missing folder on the way with path-not-found (0x80070003).
CfResult<Handle> CreateFileW(const std::string& path);
CfVoid CloseHandle(Handle handle);
// A protected handle; fails while another layer handle holds the item exclusively.
CfResult<Handle> CfOpenFileWithOplock(const std::string& path, std::uint32_t open_flags);
CfVoid CfCloseHandle(Handle handle);

CfVoid CfConvertToPlaceholder(Handle handle, std::span<const std::uint8_t> identity, std::uint32_t convert_flags);
// With `update_usn` (the `usn` of CfGetPlaceholderInfo), only if no program changed the item since
// (and, to mark it in sync, none holds it open for writing); else hr::kCloudFileNotInSync.
CfVoid CfUpdatePlaceholder(Handle handle, const FsMetadata* metadata, std::span<const std::uint8_t> identity,
                           std::span<const FileRange> dehydrate_ranges, std::uint32_t update_flags,
                           const std::int64_t* update_usn = nullptr);
// Not a placeholder: 0x80070178. Never hydrates.
CfResult<PlaceholderStandardInfo> CfGetPlaceholderInfo(Handle handle);

// Windows attribute bits, kept in the placeholder's state record (or beside a plain item).
CfResult<std::uint32_t> GetFileAttributesW(const std::string& path);
CfVoid SetFileAttributesW(const std::string& path, std::uint32_t attributes);
// Only recorded: there is no shell view to refresh.
void SHChangeNotify(std::int32_t event, std::uint32_t flags, const std::string& path);

// The provider's own changes to its tree. The serving process never goes through a front: it
// reads an item at its backing path, and moves and removes items with these calls, which raise
// no callback and report nothing to the change feed (the kernel's caches are refreshed).
// The path reaches the item in this process for as long as the layer lives: a whole backing path
// that would pass PATH_MAX goes through the layer's descriptor of the backing folder.
CfResult<std::filesystem::path> BackingPathOf(const std::string& path);
// Fails with already-exists when `to` is taken.
CfVoid MoveItemOwn(const std::string& from, const std::string& to);
// A file, or a folder that is empty.
CfVoid RemoveItemOwn(const std::string& path);
// The same for many files in the folder `dir`, each entry getting its outcome (folders are left
// as they are); `keep_local_work` keeps plain files, placeholders not in sync and files open for
// writing.
CfVoid RemoveFilesOwn(const std::string& dir, std::span<RemoveEntry> entries, bool keep_local_work);
// Whether a program holds the file open for writing through the mount.
CfResult<bool> IsOpenForWriting(const std::string& path);

// The error text of this thread's last failed layer call.
std::string GetErrorInfo();

// The Storage Provider registration.
namespace sync_root_manager {
CfVoid Register(const SyncRootInfo& info);
// Removes the registration; placeholders stay as they are.
CfVoid Unregister(const std::string& id);
// Element-not-found (0x80070490) when the id is not registered.
CfResult<SyncRootInfo> GetSyncRootInformationForId(const std::string& id);
// Every registration of this user (unreadable records left out).
std::vector<SyncRootInfo> GetCurrentSyncRoots();
}  // namespace sync_root_manager

}  // namespace quilta::cf
