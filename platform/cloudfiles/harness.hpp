// The harness front: plays the operating system in tests. Each call is what an application's
// file operation would be on the mounted root, turned into the same core calls the FUSE front
// makes, so callbacks are raised exactly as they would be there. Paths are absolute paths under
// the registered root. The recorder and the fault injection of the layer are at hand here.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloudfiles/core.hpp"
#include "platform/cloudfiles/layer.hpp"

namespace quilta::cf {

class HarnessFront {
public:
    // `root` must be registered with `layer`.
    static CfResult<HarnessFront> attach(std::shared_ptr<Layer> layer, const std::filesystem::path& root);

    SyncRootCore& core() { return *core_; }
    Layer& layer() { return *layer_; }
    Recorder& recorder() { return layer_->recorder(); }
    FaultInjector& faults() { return layer_->faults(); }
    void set_ticket_timeout(std::chrono::milliseconds timeout) { layer_->set_ticket_timeout(timeout); }
    // The process the operations are made for (default: this process).
    void set_caller(Caller caller) { caller_ = std::move(caller); }
    // Blocks until no callback of this root is running.
    void wait_idle() { core_->wait_idle(); }

    FrontResult<std::vector<Entry>> list(const std::filesystem::path& dir);
    FrontResult<Entry> lookup(const std::filesystem::path& path);
    FrontResult<Entry> stat(const std::filesystem::path& path);  // raises nothing
    FrontResult<std::string> read(const std::filesystem::path& path, std::int64_t offset, std::int64_t length);
    FrontResult<std::string> read_all(const std::filesystem::path& path);
    FrontVoid cancel(const std::filesystem::path& path, std::uint32_t flags = cancel_flags::kIoAborted);
    // The caller of a listing of `dir` went away (CANCEL_FETCH_PLACEHOLDERS while it waits).
    FrontVoid cancel_listing(const std::filesystem::path& dir, std::uint32_t flags = cancel_flags::kIoAborted);
    FrontVoid remove(const std::filesystem::path& path);
    FrontVoid rename(const std::filesystem::path& from, const std::filesystem::path& to);
    FrontVoid dehydrate(const std::filesystem::path& path);
    FrontVoid open(const std::filesystem::path& path, bool truncate = false);
    FrontVoid close(const std::filesystem::path& path, bool deleted = false);
    // A program that opens the file for writing and keeps it open: the layer knows it has a
    // writer until close_writer, which (as the FUSE front's last release does) reports the file
    // changed once more when it was written meanwhile.
    FrontVoid open_writer(const std::filesystem::path& path);
    FrontVoid close_writer(const std::filesystem::path& path);
    FrontVoid write(const std::filesystem::path& path, std::int64_t offset, std::string_view data);
    FrontVoid truncate(const std::filesystem::path& path, std::int64_t size);
    FrontVoid set_times(const std::filesystem::path& path, std::optional<struct timespec> mtime,
                        std::optional<FileTime> creation_time = std::nullopt);
    FrontVoid create_file(const std::filesystem::path& path, std::string_view data = {});
    FrontVoid make_directory(const std::filesystem::path& path);

private:
    HarnessFront(std::shared_ptr<Layer> layer, std::shared_ptr<SyncRootCore> core)
        : layer_(std::move(layer)), core_(std::move(core)), caller_(Caller::current_process()) {}
    FrontResult<std::string> rel(const std::filesystem::path& path) const;

    std::shared_ptr<Layer> layer_;
    std::shared_ptr<SyncRootCore> core_;
    Caller caller_;
};

}  // namespace quilta::cf
