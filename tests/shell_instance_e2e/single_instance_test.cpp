/*
 * Exercises the hand-over between program instances with real lock files and Unix sockets in a
 * folder under the temp directory. The cases run acquire() to take or miss the lock and
 * send_to_running() to pass a message to the holder's listener, or first plant a stale socket, a
 * foreign folder or a link and check how the calls treat it. Cases that need a second user change
 * an owner or a process's identity, so they skip unless run as root. The last test touches no
 * folder and covers the message encoding alone.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "platform/shell/single_instance.hpp"

namespace quilta::shell {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("quilta-instance-" + std::to_string(::getpid()));
        // Only clears the path, which the process id keeps apart from other running test
        // processes. A test that wants something in place must create the folder itself; the first
        // one leaves that to acquire().
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(SingleInstanceTest, TheLockHolderReceivesTheSecondArgumentsAndAReceiptGoesBack) {
    auto first = SingleInstance::acquire(dir, "app");
    // The result has two levels: the outer one fails on an error, the inner one is null when the
    // lock is held elsewhere, so both need checking.
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first);
    auto second = SingleInstance::acquire(dir, "app");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);  // held: this process would hand over and end

    std::promise<InstanceMessage> got;
    (*first)->listen([&got](InstanceMessage m) { got.set_value(std::move(m)); });
    InstanceMessage sent{{"/usr/bin/quilta", "quilta://history/a b?kind=file", "\xC3\xBC"}, "/home/ada"};
    ASSERT_TRUE(SingleInstance::send_to_running(dir, "app", sent));
    auto received = got.get_future().get();
    EXPECT_EQ(received.argv, sent.argv);
    EXPECT_EQ(received.cwd, sent.cwd);
    // The mask keeps just the bits for others: 0660 passes as 0, while 0666 would leave 0006.
    EXPECT_EQ(std::filesystem::status(dir / "app.sock").permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);

    // Released: the next process becomes the holder.
    first->reset();
    auto next = SingleInstance::acquire(dir, "app");
    ASSERT_TRUE(next);
    EXPECT_TRUE(*next);
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashIsReplacedByTheLockHolder) {
    std::filesystem::create_directories(dir);
    // A bound socket whose owner is gone: connecting to it is refused.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "app.sock").c_str());
    // bind() creates the file and close() does not remove it. Binding that name again would fail
    // with EADDRINUSE until it is unlinked, so the holder has to clear it before it can listen.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(stale);
    EXPECT_FALSE(SingleInstance::send_to_running(dir, "app", {{"x"}, "/"}, std::chrono::milliseconds(0)));

    auto holder = SingleInstance::acquire(dir, "app");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(*holder);
    std::promise<InstanceMessage> got;
    (*holder)->listen([&got](InstanceMessage m) { got.set_value(std::move(m)); });
    ASSERT_TRUE(SingleInstance::send_to_running(dir, "app", {{"x", "y"}, "/"}));
    EXPECT_EQ(got.get_future().get().argv, (std::vector<std::string>{"x", "y"}));
}

// Another user, as root can stand in for one.
constexpr uid_t kOtherUser = 65534;

TEST_F(SingleInstanceTest, AFolderThatIsNotThisUsersAloneIsRefusedBothWays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for another user";
    const auto elsewhere = dir.string() + "-elsewhere";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* refusal;  // empty: taken, and left 0700
    };
    const std::vector<Case> cases = {
        {"made first by another user",
         [&] {
             std::filesystem::create_directory(dir);
             ::chmod(dir.c_str(), 0777);
             ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
         },
         "belongs to user 65534"},
        {"a link to a folder of this user's",
         [&] {
             std::filesystem::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             // The target is this user's own at 0700, so the refusal has to come from looking at
             // the link itself.
             std::filesystem::create_directory_symlink(elsewhere, dir);
         },
         "it is not a folder"},
        {"this user's own, left wider",
         [&] {
             std::filesystem::create_directory(dir);
             ::chmod(dir.c_str(), 0755);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(elsewhere);
        c.plant();
        auto taken = SingleInstance::acquire(dir, "app");
        // Its result goes unchecked in the accepted case, where the lock is held but nobody called
        // listen().
        auto sent = SingleInstance::send_to_running(dir, "app", {{"quilta://callback?code=c&state=s"}, "/"},
                                                    std::chrono::milliseconds(0));
        if (*c.refusal == 0) {
            ASSERT_TRUE(taken) << taken.error().message;
            EXPECT_TRUE(*taken);
            EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
            continue;
        }
        ASSERT_FALSE(taken);
        EXPECT_NE(taken.error().message.find(c.refusal), std::string::npos) << taken.error().message;
        ASSERT_FALSE(sent);
        EXPECT_NE(sent.error().message.find(c.refusal), std::string::npos) << sent.error().message;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(elsewhere) / "app.lock"));
    }
    std::filesystem::remove_all(elsewhere);
}

TEST_F(SingleInstanceTest, APlantedLockLinkIsNotFollowed) {
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    const auto target = dir.string() + "-planted.desktop";
    // The target does not exist, so opening the lock through the link with creation allowed would
    // make it. The folder itself is this user's at 0700, which leaves the link as the ground for
    // refusal.
    std::filesystem::create_symlink(target, dir / "app.lock");
    auto taken = SingleInstance::acquire(dir, "app");
    EXPECT_FALSE(taken);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SingleInstanceTest, TheLinkGoesToNoListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for another user";
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "app.sock").c_str());
    // The listener's credentials are those it listens with: bound here, then listening as the other user.
    int ready[2], heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(heard), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The order matters: bind() needs root to write into the 0700 folder, the group must
        // change while the process still has the right to, and listen() comes last so that it runs
        // as the other user.
        char ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                  ::listen(fd, 1) == 0;
        (void)!::write(ready[1], &ok, 1);
        char byte = 0;
        const int peer = ::accept(fd, nullptr, nullptr);
        // A caller that connects and hangs up without sending gives 0 here, so only a byte that
        // really arrived counts.
        const ssize_t got = peer >= 0 ? ::recv(peer, &byte, 1, 0) : -1;
        char any = got > 0;
        (void)!::write(heard[1], &any, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(heard[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_TRUE(ok);
    auto sent = SingleInstance::send_to_running(dir, "app", {{"quilta://callback?code=c&state=s"}, "/"});
    // Starts at 1 so that a missing report fails the check below.
    char any = 1;
    EXPECT_EQ(::read(heard[0], &any, 1), 1);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(heard[0]);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Refusing to hand over to " + (dir / "app.sock").string() + ": it is served by another user");
    EXPECT_FALSE(any) << "the other user's listener received the link";
}

TEST(InstanceMessages, MalformedBodiesAreRefused) {
    for (std::string body : {"", "[]", R"({"argv":"x","cwd":"/"})", R"({"argv":[1],"cwd":"/"})", R"({"argv":[]})"})
        EXPECT_FALSE(decode_instance_message(body)) << body;
    auto wire = encode_instance_message({{"a"}, "/c"});
    auto decoded = decode_instance_message(std::string_view(wire).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->argv, std::vector<std::string>{"a"});
    // The body follows a four-byte length with its low byte last, so for a body under 256 bytes
    // that byte is the whole length.
    EXPECT_EQ(static_cast<unsigned char>(wire[3]), wire.size() - 4);
}

}  // namespace
}  // namespace quilta::shell
