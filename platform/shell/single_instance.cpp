/*
 * Makes one process the holder of a named lock and lets later processes pass it their arguments
 * over a Unix stream socket. `acquire` checks the folder, takes the lock and only then replaces
 * the socket; `listen` starts the thread on which `serve` takes one connection at a time. On the
 * other side `send_to_running` checks the same folder, connects and writes the encoded message,
 * which `read_message` decodes before a one-byte receipt goes back. The lock decides who owns the
 * socket path, so it is held from before the bind until after the unlink.
 */
#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace quilta::shell {
namespace {

const log::Logger logger("quilta_desktop_lib::single_instance");

// The limit for one wait inside `transfer`, not for a whole message: it starts again after each
// chunk.
constexpr int kIoTimeoutMs = 5000;

// Call this before anything else that can change errno, such as a close.
std::string errno_text() { return std::strerror(errno); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const auto text = path.string();
    // The terminating zero has to fit as well: with Linux's 108-byte `sun_path`, a path of 107
    // bytes is accepted and one of 108 is refused.
    if (text.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Reads or writes exactly `size` bytes, each wait bounded, so a silent peer cannot hold us.
bool transfer(int fd, char* data, std::size_t size, bool writing) {
    std::size_t done = 0;
    while (done < size) {
        pollfd p{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        int ready = ::poll(&p, 1, kIoTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the wait ran out, which counts as a failure just like a poll error.
        if (ready <= 0) return false;
        // MSG_NOSIGNAL turns a write to a peer that has gone into an error return; a plain send
        // would raise SIGPIPE, which by default ends the process.
        ssize_t n = writing ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::recv(fd, data + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // A recv of 0 means the peer closed before `size` bytes had arrived.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The kernel fills in these credentials, so the peer cannot claim another user id. A failed query
// counts as a different user.
bool same_user_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// The lock and the socket are only as safe as their folder: under a shared folder another user
// could have made it first, or left a link there. It must be a folder of this user's alone; one of
// ours that is wider is narrowed, anything else refused.
VoidResult own_private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("Failed to create {}: {}", dir.string(), errno_text()));
    // The checks below work on this descriptor, so they judge and narrow the very folder that was
    // opened, even if the path is changed meanwhile.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) return fail(fmt::format("Refusing {}: it is not a folder", dir.string()));
        return fail(fmt::format("Failed to open {}: {}", dir.string(), std::strerror(err)));
    }
    struct stat st {};
    std::string refusal;
    // The mask 07777 takes in the special bits too: 0755 and 01700 are both reset to 0700, while
    // an exact 0700 is left alone.
    if (::fstat(fd, &st) != 0) refusal = fmt::format("Failed to read {}: {}", dir.string(), errno_text());
    else if (st.st_uid != ::getuid())
        refusal = fmt::format("Refusing {}: it belongs to user {}, not to this user", dir.string(), st.st_uid);
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        refusal = fmt::format("Refusing {}: it cannot be made private: {}", dir.string(), errno_text());
    ::close(fd);
    if (!refusal.empty()) return fail(refusal);
    return {};
}

Result<InstanceMessage> read_message(int fd) {
    unsigned char head[4];
    if (!transfer(fd, reinterpret_cast<char*>(head), 4, false)) return fail("short message header");
    // Big-endian, as `encode_instance_message` writes it: the bytes 00 00 01 2C give 256 + 44 =
    // 300.
    std::size_t size = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) | (std::size_t(head[2]) << 8) | head[3];
    // Checked before the buffer is allocated, since the header alone could ask for almost 4 GiB.
    // Exactly kMaxInstanceMessage still passes.
    if (size > kMaxInstanceMessage) return fail("message too large");
    std::string body(size, '\0');
    if (!transfer(fd, body.data(), size, false)) return fail("short message body");
    return decode_instance_message(body);
}

}  // namespace

std::filesystem::path instance_runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset.
    if (xdg && *xdg) return xdg;
    // Shared with every user: `acquire` and `send_to_running` accept it only as this user's own.
    return std::filesystem::temp_directory_path() / fmt::format("quilta-runtime-{}", ::getuid());
}

std::string encode_instance_message(const InstanceMessage& message) {
    // Arguments and folder names can hold bytes that are not UTF-8. The `replace` handler writes
    // U+FFFD for them, where the default one would throw.
    auto body = nlohmann::json{{"argv", message.argv}, {"cwd", message.cwd}}.dump(-1, ' ', false,
                                                                                  nlohmann::json::error_handler_t::replace);
    std::string out(4, '\0');
    const auto size = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(size >> 24);
    out[1] = static_cast<char>(size >> 16);
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size);
    return out + body;
}

Result<InstanceMessage> decode_instance_message(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    // With exceptions off, a parse error yields a value that is no object, so the first test
    // catches it. `contains` must come before `[]`, which would insert a missing key.
    if (!j.is_object() || !j.contains("argv") || !j["argv"].is_array() || !j.contains("cwd") || !j["cwd"].is_string())
        return fail("malformed instance message");
    InstanceMessage out;
    for (const auto& a : j["argv"]) {
        if (!a.is_string()) return fail("malformed instance message");
        out.argv.push_back(a.get<std::string>());
    }
    out.cwd = j["cwd"].get<std::string>();
    return out;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir, const std::string& name) {
    if (auto owned = own_private_folder(dir); !owned) return tl::unexpected(owned.error());
    const auto lock_path = dir / (name + ".lock");
    // O_CLOEXEC matters here because a flock belongs to the open file: a child that inherited the
    // descriptor would keep the lock after this process ended. The lock file stays on disk, as
    // removing it would let two processes lock different files of the same name.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd < 0) return fail(fmt::format("Failed to open {}: {}", lock_path.string(), errno_text()));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(lock_fd);
        // A lock already taken is not an error: the caller gets a successful result holding null.
        if (err == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
        return fail(fmt::format("Failed to lock {}: {}", lock_path.string(), std::strerror(err)));
    }
    // Holding the lock, any socket file there is a crashed run's: replace it.
    const auto socket_path = dir / (name + ".sock");
    sockaddr_un addr;
    if (!fill_address(socket_path, addr)) {
        ::close(lock_fd);
        return fail(fmt::format("Socket path too long: {}", socket_path.string()));
    }
    ::unlink(socket_path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The umask shapes the socket file's mode at bind, leaving nothing for group or others. It
    // applies to the whole process, so it is put back at once.
    const mode_t old_mask = ::umask(0077);
    bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::umask(old_mask);
    // From here on the kernel queues connections, so a sender can connect before `listen` has
    // started the thread; it then waits for its receipt.
    if (!bound || ::listen(fd, 8) != 0) {
        auto error = fmt::format("Failed to listen on {}: {}", socket_path.string(), errno_text());
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return fail(error);
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, socket_path));
}

VoidResult SingleInstance::send_to_running(const std::filesystem::path& dir, const std::string& name,
                                           const InstanceMessage& message, std::chrono::milliseconds patience) {
    if (auto owned = own_private_folder(dir); !owned) return owned;
    const auto socket_path = dir / (name + ".sock");
    sockaddr_un addr;
    if (!fill_address(socket_path, addr)) return fail(fmt::format("Socket path too long: {}", socket_path.string()));
    const auto wire = encode_instance_message(message);
    if (wire.size() - 4 > kMaxInstanceMessage) return fail("The argument list is too long to hand over");
    // The deadline is tested only after a failed try, so even zero patience gives one attempt.
    // With 120 ms and instant failures, the tries fall at about 0, 50, 100 and 150 ms.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string last_error;
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(fmt::format("Failed to create socket: {}", errno_text()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            // The arguments may hold a sign-in link: they go to this user's own instance only.
            if (!same_user_peer(fd)) {
                ::close(fd);
                return fail(fmt::format("Refusing to hand over to {}: it is served by another user", socket_path.string()));
            }
            std::string copy = wire;
            char receipt = 0;
            // Once connected, a failure is final and not retried, because the instance may already
            // have taken the message and would act on it twice.
            bool ok = transfer(fd, copy.data(), copy.size(), true) && transfer(fd, &receipt, 1, false) && receipt == 1;
            ::close(fd);
            if (ok) return {};
            return fail("The running instance did not confirm the hand-over");
        }
        last_error = errno_text();
        ::close(fd);
        // The lock holder may not have bound its socket yet.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("Failed to reach the running instance at {}: {}", socket_path.string(), last_error));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
    if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
}

// The byte in the pipe ends the poll in `serve`, and the join waits for a running callback to
// return. So the object must not be destroyed from inside `on_message`, where the thread would
// join itself.
SingleInstance::~SingleInstance() {
    if (wake_fds_[1] >= 0) {
        char c = 0;
        (void)!::write(wake_fds_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_path_.c_str());
    // The lock is closed last, after the unlink: released earlier, it would let a new holder bind
    // its socket and then lose that file to this unlink.
    for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1], lock_fd_})
        if (fd >= 0) ::close(fd);
}

// Call at most once per object: assigning over a thread that is still joinable terminates the
// program.
void SingleInstance::listen(std::function<void(InstanceMessage)> on_message) {
    thread_ = std::thread([this, fn = std::move(on_message)]() mutable { serve(std::move(fn)); });
}

void SingleInstance::serve(std::function<void(InstanceMessage)> on_message) {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        int ready = ::poll(fds, wake_fds_[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The wake-up is looked at before the listening socket, so connections still queued at
        // shutdown are not served.
        if (ready < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!same_user_peer(fd)) {
            logger.warn("Refused a second-instance connection from another user");
            ::close(fd);
            continue;
        }
        auto message = read_message(fd);
        if (message) {
            // The receipt says the message was decoded, not that it was handled. After a malformed
            // one the socket just closes, and the sender reports that the hand-over was not
            // confirmed.
            char receipt = 1;
            transfer(fd, &receipt, 1, true);
        } else {
            logger.warn("Dropped a malformed second-instance message", {{"error", message.error().message}});
        }
        ::close(fd);
        // Runs after the receipt and the close, so a slow callback does not hold up this sender,
        // though it does delay the next connection.
        if (message) on_message(std::move(*message));
    }
}

}  // namespace quilta::shell
