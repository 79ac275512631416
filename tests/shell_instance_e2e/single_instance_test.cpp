#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include "platform/shell/single_instance.hpp"

namespace quilta::shell {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("quilta-instance-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(SingleInstanceTest, TheLockHolderReceivesTheSecondArgumentsAndAReceiptGoesBack) {
    auto first = SingleInstance::acquire(dir, "app");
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

TEST(InstanceMessages, MalformedBodiesAreRefused) {
    for (std::string body : {"", "[]", R"({"argv":"x","cwd":"/"})", R"({"argv":[1],"cwd":"/"})", R"({"argv":[]})"})
        EXPECT_FALSE(decode_instance_message(body)) << body;
    auto wire = encode_instance_message({{"a"}, "/c"});
    auto decoded = decode_instance_message(std::string_view(wire).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->argv, std::vector<std::string>{"a"});
    EXPECT_EQ(static_cast<unsigned char>(wire[3]), wire.size() - 4);
}

}  // namespace
}  // namespace quilta::shell
