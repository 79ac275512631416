// One running instance per user: a lock file and a Unix socket in $XDG_RUNTIME_DIR. The process
// that holds the lock listens on the socket (replacing one left by a crashed run); a later process
// finds the lock taken, sends its argument list and working folder, waits for the receipt and
// ends. Only peers of the same user are heard.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/error.hpp"

namespace quilta::shell {

struct InstanceMessage {
    std::vector<std::string> argv;
    std::string cwd;
};

// $XDG_RUNTIME_DIR, else a folder of this user's under the temporary folder.
std::filesystem::path instance_runtime_dir();

inline constexpr std::size_t kMaxInstanceMessage = 1 << 20;

class SingleInstance {
public:
    // Takes the lock in `dir` (files "<name>.lock" and "<name>.sock"). Null when another process
    // holds it; the error when the folder or the socket cannot be set up, or when the folder is
    // not this user's alone (a link, another user's, or one that cannot be made 0700).
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir, const std::string& name);

    // Sends the message to the instance holding the lock and waits for its receipt; retries for
    // `patience` while that instance is still starting up. Refuses a folder as `acquire` does and
    // a listener of another user.
    static VoidResult send_to_running(const std::filesystem::path& dir, const std::string& name, const InstanceMessage& message,
                                      std::chrono::milliseconds patience = std::chrono::seconds(10));

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts the listening thread; `on_message` runs on it, once per accepted message.
    void listen(std::function<void(InstanceMessage)> on_message);

    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    void serve(std::function<void(InstanceMessage)> on_message);

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    std::thread thread_;
};

// The wire form: a 4-byte big-endian length and a JSON object {"argv":[...],"cwd":"..."}.
std::string encode_instance_message(const InstanceMessage& message);
Result<InstanceMessage> decode_instance_message(std::string_view body);

}  // namespace quilta::shell
