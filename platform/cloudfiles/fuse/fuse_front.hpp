// The FUSE front: mounts a file system on a registered sync root's path, served from the root's
// backing folder through its core, so callbacks are raised by what real programs do there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/cloudfiles/layer.hpp"
#include "platform/watch/watch.hpp"
#include "runtime/error.hpp"

namespace quilta::cf {

struct FuseMountOptions {
    // Each request that waits for the provider occupies a loop thread, so long hydrations must
    // not starve deletes and renames.
    unsigned max_threads = 256;
    // Change feed for the directory watch: what programs do through the mount, and through the
    // harness front of the same root (the layer's own work goes to the backing folder and is not
    // reported). Paths start with the root as given. Called on the thread that made the change
    // after it is on disk, until unmount; it must not block.
    watch::Callback on_change;
    // The name under which an entry of the bare mount-point folder goes into the backing folder
    // when one of its name is there already (a "conflicted copy"); without it such an entry
    // keeps the root unmounted.
    std::function<std::string(const std::string& name)> aside_name;
};

class FuseFront {
public:
    // Detects and detaches a dead mount left on `root`, moves what sits in the bare mount-point
    // folder into the backing folder (so the mount hides nothing; see `aside_name`), then mounts with
    // auto_unmount and serves on a thread of its own. `root` must be registered with `layer`.
    // The kernel caches names and attributes; what changes behind the mount (the layer's work,
    // the harness front) is invalidated through the core's change listener, which the front
    // holds while mounted.
    static Result<std::unique_ptr<FuseFront>> mount(std::shared_ptr<Layer> layer, const std::filesystem::path& root,
                                                    FuseMountOptions options = {});

    // Unmounts lazily. A request still waiting on the provider keeps the serving thread until it
    // is answered; this waits for the thread at most `grace`, then leaves it to finish alone.
    ~FuseFront();
    void unmount(std::chrono::milliseconds grace = std::chrono::seconds(5));

    const std::filesystem::path& mount_point() const;

    FuseFront(const FuseFront&) = delete;
    FuseFront& operator=(const FuseFront&) = delete;

    struct State;

private:
    explicit FuseFront(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// True when `path` is a mount whose server has gone ("Transport endpoint is not connected").
bool is_dead_mount(const std::filesystem::path& path);

// Detaches a dead mount at `path` lazily, as its owner can: directly when this process may, else
// through fusermount3 ("-u -z"), since the helper's own auto-unmount cannot do it for a user who
// is not root. Nothing when `path` is no dead mount; the error when it stays one.
VoidResult detach_dead_mount(const std::filesystem::path& path);

}  // namespace quilta::cf
