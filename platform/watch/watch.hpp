// Recursive directory watch. Reports creates, content changes, metadata changes, renames and
// removes below one root to a callback that runs on the watcher's own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace quilta::watch {

enum class EventKind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };

struct Event {
    EventKind kind = EventKind::Any;
    ModifyKind modify = ModifyKind::Any;  // meaningful only for EventKind::Modify
    // Absolute paths, each starting with the root exactly as given to watch(). A rename inside
    // the tree carries {from, to}.
    std::vector<std::string> paths;
};

// The event's kind as the logs name it: "create", "modify(data)", ...
std::string_view event_kind_name(const Event& e);

// Either an event or an error of the facility (overflow, lost root, watch limit reached).
using Callback = std::function<void(Result<Event>)>;

class Watcher {
public:
    // Fails with the reason when the kernel refuses the inotify instance or the thread.
    static Result<std::unique_ptr<Watcher>> create(Callback callback);

    // Watches `root` and every directory below it, including those that appear later. The
    // watch is in place when this returns. The root must be an existing directory.
    VoidResult watch(const std::string& root);

    // Stops the watch and joins the thread; no callback runs after it returns.
    ~Watcher();

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    struct Impl;

private:
    explicit Watcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilta::watch
