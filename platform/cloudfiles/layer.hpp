// The layer as one object: the registry, a core per registered root, the connections, the
// handle table and the test instruments. The provider calls it through the free functions of
// cfapi.hpp, which use `Layer::current()`; tests build their own Layer on temp folders and
// install it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/cloudfiles/core.hpp"
#include "platform/cloudfiles/instrument.hpp"
#include "platform/cloudfiles/registry.hpp"
#include "platform/cloudfiles/types.hpp"

namespace quilta::cf {

struct LayerConfig {
    std::filesystem::path registry_dir;    // one JSON record per sync root
    std::filesystem::path backing_parent;  // each root's backing folder is made below it
    // How long a waiting operation gives the provider between signs of life; 0: no limit.
    std::chrono::milliseconds ticket_timeout{60000};
};
// $XDG_DATA_HOME/com.quilta.desk/cloudfiles/{registry,backing} ($HOME/.local/share without it).
LayerConfig default_layer_config();

class Layer {
public:
    explicit Layer(LayerConfig config);
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // The process-wide layer the free functions use (made with the default config on first use).
    static std::shared_ptr<Layer> current();
    // Replaces it (tests); null goes back to a default layer on next use.
    static void install(std::shared_ptr<Layer> layer);

    const LayerConfig& config() const { return config_; }
    SyncRootRegistry& registry() { return registry_; }
    Recorder& recorder() { return *recorder_; }
    FaultInjector& faults() { return *faults_; }
    void set_ticket_timeout(std::chrono::milliseconds timeout);

    // The core of the registered root containing `path`, and the path relative to it.
    CfResult<std::pair<std::shared_ptr<SyncRootCore>, std::string>> resolve(const std::filesystem::path& path);

    // ---- registration
    CfResult<SyncRootInfo> register_sync_root(const SyncRootInfo& info);
    CfVoid unregister_sync_root(const std::string& id);
    CfResult<SyncRootInfo> sync_root_info(const std::string& id);

    // ---- connection and tickets
    CfResult<ConnectionKey> connect(const std::filesystem::path& root, std::shared_ptr<SyncRootCallbacks> callbacks,
                                    std::weak_ptr<void> context, std::uint32_t flags);
    CfVoid disconnect(ConnectionKey key);
    CfVoid execute(const OperationInfo& op, TransferDataParams& p);
    CfVoid execute(const OperationInfo& op, AckDataParams& p);
    CfVoid execute(const OperationInfo& op, TransferPlaceholdersParams& p);
    CfVoid execute(const OperationInfo& op, AckDehydrateParams& p);
    CfVoid execute(const OperationInfo& op, AckDeleteParams& p);
    CfVoid execute(const OperationInfo& op, AckRenameParams& p);
    CfVoid report_progress(ConnectionKey connection, TransferKey transfer, std::int64_t total, std::int64_t completed);

    // ---- placeholders
    CfVoid create_placeholders(const std::filesystem::path& base_dir, std::span<PlaceholderCreateInfo> records,
                               std::uint32_t flags, std::uint32_t* entries_processed);
    CfResult<Handle> open_item(const std::filesystem::path& path);  // a plain handle
    CfResult<Handle> open_with_oplock(const std::filesystem::path& path, std::uint32_t flags);
    CfVoid close_handle(Handle h);
    CfVoid convert_to_placeholder(Handle h, std::span<const std::uint8_t> identity, std::uint32_t flags);
    CfVoid update_placeholder(Handle h, const FsMetadata* metadata, std::span<const std::uint8_t> identity,
                              std::span<const FileRange> dehydrate_ranges, std::uint32_t flags,
                              const std::int64_t* expected_usn = nullptr);
    CfResult<PlaceholderStandardInfo> placeholder_info(Handle h);
    CfResult<std::uint32_t> file_attributes(const std::filesystem::path& path);
    CfVoid set_file_attributes(const std::filesystem::path& path, std::uint32_t bits);
    CfResult<std::filesystem::path> backing_path(const std::filesystem::path& path);
    CfVoid move_item(const std::filesystem::path& from, const std::filesystem::path& to);
    CfVoid remove_item(const std::filesystem::path& path);
    CfVoid remove_files(const std::filesystem::path& dir, std::span<RemoveEntry> entries, bool keep_local_work);
    CfResult<bool> open_for_writing(const std::filesystem::path& path);
    void shell_change_notify(std::int32_t event, std::uint32_t flags, const std::filesystem::path& path);

private:
    struct OpenHandle {
        std::shared_ptr<SyncRootCore> core;
        std::string rel;
        bool is_protected = false;
        std::uint32_t flags = 0;
        std::uint64_t inode = 0;
    };
    CfResult<std::shared_ptr<SyncRootCore>> core_for_record(const SyncRootInfo& rec);
    CfResult<std::shared_ptr<SyncRootCore>> core_for_connection(ConnectionKey key);
    CfResult<OpenHandle> handle(Handle h);
    template <class P>
    CfVoid execute_on(const OperationInfo& op, P& p, OperationType expected,
                      CfVoid (SyncRootCore::*fn)(const OperationInfo&, P&));

    LayerConfig config_;
    SyncRootRegistry registry_;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<FaultInjector> faults_;

    std::mutex mu_;  // guards the maps below
    std::map<std::string, std::shared_ptr<SyncRootCore>> cores_;  // by id + path
    std::map<ConnectionKey, std::shared_ptr<SyncRootCore>> connections_;
    std::map<std::uint64_t, OpenHandle> handles_;
    ConnectionKey next_connection_ = 1;
    std::uint64_t next_handle_ = 1;
};

}  // namespace quilta::cf
