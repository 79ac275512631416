// The Secret Service backend against a real gnome-keyring on a private session bus. The parent
// test re-runs this binary under dbus-run-session with HOME and XDG_RUNTIME_DIR in a temp folder;
// the whole run is bounded by timeout(1), and the keyring daemon is killed when the child ends.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/credentials/secret_service.hpp"

// Checks the store against a live keyring and against a bus address where nothing listens. An
// environment flag decides what a process does: with it, the first test exercises the store;
// without it, that test prepares folders and an environment, spawns the shell script and waits.
// Parent and child report through files in the temp folder and the exit status.
extern char** environ;

namespace quilta::credentials {
namespace {

namespace fs = std::filesystem;

// Only its presence is tested, so any value would do.
constexpr const char* kChildFlag = "QUILTA_CREDENTIALS_BUS_CHILD";
constexpr const char* kService = "com.quilta.desk.test";

bool in_bus_child() { return std::getenv(kChildFlag) != nullptr; }

// A file that can't be opened gives an empty string, so failure messages can be built even when
// the script stopped early.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Runs inside the private bus, against the unlocked keyring.
void exercise_real_store() {
    SecretServiceStore store;
    EXPECT_EQ(store.read(kService, "auth_data"), std::nullopt);

    const std::string secret = R"({"auth_token":"t\u00fc","x":"é💩"})";
    ASSERT_TRUE(store.write(kService, "auth_data", secret).has_value());
    EXPECT_EQ(store.read(kService, "auth_data"), secret);

    ASSERT_TRUE(store.write(kService, "auth_data", "second").has_value());
    EXPECT_EQ(store.read(kService, "auth_data"), "second");

    ASSERT_TRUE(store.write(kService, "user_id", "u1").has_value());
    // The same key under another service, to show later that a removal stays within its own
    // service.
    ASSERT_TRUE(store.write("com.quilta.desk.other", "auth_data", "elsewhere").has_value());

    // Each 'a' is one UTF-16 unit, so this is one over the limit. The refused write must leave
    // "second" in place, and a secret of exactly the limit must be accepted.
    auto too_long = store.write(kService, "auth_data", std::string(kMaxSecretUtf16Units + 1, 'a'));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().message.rfind("Keyring set error: secret is too long", 0), 0u);
    EXPECT_EQ(store.read(kService, "auth_data"), "second");
    ASSERT_TRUE(store.write(kService, "auth_data", std::string(kMaxSecretUtf16Units, 'a')).has_value());
    EXPECT_EQ(store.read(kService, "auth_data"), std::string(kMaxSecretUtf16Units, 'a'));

    store.remove(kService, "auth_data");
    EXPECT_EQ(store.read(kService, "auth_data"), std::nullopt);
    // Removing an absent entry must be harmless to the entries beside it.
    store.remove(kService, "auth_data");
    EXPECT_EQ(store.read(kService, "user_id"), "u1");
    EXPECT_EQ(store.read("com.quilta.desk.other", "auth_data"), "elsewhere");

    // The explicit length keeps all three bytes; without it the string would end at the NUL as
    // "a".
    const std::string with_nul("a\0b", 3);
    ASSERT_TRUE(store.write(kService, "nul", with_nul).has_value());
    EXPECT_EQ(store.read(kService, "nul"), with_nul);

    // A call that runs out of time is cancelled: reads absent, writes fail, the entry stays.
    SecretServiceStore expired(std::chrono::milliseconds(0));
    EXPECT_EQ(expired.read(kService, "user_id"), std::nullopt);
    auto late = expired.write(kService, "user_id", "u2");
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message.rfind("Keyring set error: ", 0), 0u) << late.error().message;
    expired.remove(kService, "user_id");
    EXPECT_EQ(store.read(kService, "user_id"), "u1");

    // Opening succeeds although auth_data was removed above; the absence shows only when the
    // password is asked for.
    auto entry = store.open(kService, "auth_data");
    ASSERT_TRUE(entry.has_value());
    auto missing = entry->get_password();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, kNoEntryText);
}

// With sh -c, the arguments after the script become $0, this binary, and $1, the temp folder. Exit
// 90 means the keyring daemon failed to start, 91 that its bus name had no owner after 100 waits
// of 0.1 s. The test's status is saved in rc before the kill, which would overwrite it.
constexpr const char* kScript = R"(
: > "$1/bus-started"
printf pw | gnome-keyring-daemon --unlock --components=secrets > "$1/keyring.env" 2> "$1/keyring.err" || exit 90
i=0
until dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  i=$((i+1)); [ $i -gt 100 ] && exit 91; sleep 0.1
done
pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $2}')
"$0" --gtest_filter=SecretServiceStore.RealKeyringOnPrivateBus > "$1/child.out" 2>&1
rc=$?
[ -n "$pid" ] && kill "$pid" 2>/dev/null
exit $rc
)";

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quilta-cred-XXXXXX").string();
        // mkdtemp fills in the X characters in place. On failure path_ stays empty, which the test
        // checks and the destructor takes as nothing to remove.
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(SecretServiceStore, RealKeyringOnPrivateBus) {
    // The script runs this same test by name, so without this branch the child would spawn a
    // further child.
    if (in_bus_child()) {
        exercise_real_store();
        return;
    }
    // A missing D-Bus skips the test, but D-Bus without gnome-keyring fails it.
    if (!on_path("dbus-run-session") || !on_path("dbus-daemon")) GTEST_SKIP() << "D-Bus is not installed";
    ASSERT_TRUE(on_path("gnome-keyring-daemon")) << "gnome-keyring is not installed";

    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const fs::path home = tmp.path() / "home";
    const fs::path run = tmp.path() / "run";
    fs::create_directories(home);
    // A runtime directory must be open to its owner only, which the default mode of
    // create_directories doesn't give.
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);

    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminator; the size passed to it leaves one byte free for this.
    self[n] = '\0';

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        bool drop = false;
        // Inherited values would lead the child to the user's own session and folders. The "="
        // makes each match a whole name, so "HOME=" doesn't drop HOMEPATH.
        for (const char* name : {"HOME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_DATA_HOME=",
                                 "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "DISPLAY=", "WAYLAND_DISPLAY=",
                                 "GNOME_KEYRING_CONTROL="}) {
            if (var.rfind(name, 0) == 0) drop = true;
        }
        if (!drop) env.emplace_back(var);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + run.string());
    env.push_back(fmt::format("{}=1", kChildFlag));

    // timeout sends TERM after 120 seconds and KILL 5 seconds later if the command is still
    // running.
    const std::vector<std::string> args = {"timeout", "-k", "5", "120", "dbus-run-session", "--", "sh",
                                           "-c", kScript, self, tmp.path().string()};
    // These hold pointers into args and env, so neither vector may change before the spawn. Both
    // arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    // The script creates this file first, so its absence means the script never ran.
    if (!fs::exists(tmp.path() / "bus-started")) GTEST_SKIP() << "the D-Bus session bus could not start";
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "exit " << WEXITSTATUS(status) << "\nkeyring: "
                                      << slurp(tmp.path() / "keyring.err") << "\nchild:\n"
                                      << slurp(tmp.path() / "child.out");
    // A zero exit status isn't enough: gtest also returns it when the filter matches nothing or
    // the test is skipped.
    EXPECT_NE(slurp(tmp.path() / "child.out").find("[  PASSED  ] 1 test"), std::string::npos)
        << slurp(tmp.path() / "child.out");
}

TEST(SecretServiceStore, UnreachableBusReadsAbsentAndFailsWrites) {
    if (in_bus_child()) GTEST_SKIP() << "runs in the parent only";
    TempDir tmp;
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because the setenv below may invalidate the pointer from getenv; afterwards old only
    // tells whether the variable was set.
    const std::string saved = old ? old : "";
    // Nothing creates this socket, so a connection to it can't succeed.
    const std::string bogus = "unix:path=" + (tmp.path() / "no-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bogus.c_str(), 1);

    SecretServiceStore store;
    EXPECT_EQ(store.read(kService, "auth_data"), std::nullopt);
    auto written = store.write(kService, "auth_data", "x");
    store.remove(kService, "auth_data");

    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // bogus address to later tests.
    if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message.rfind("Keyring set error: ", 0), 0u) << written.error().message;
}

}  // namespace
}  // namespace quilta::credentials
