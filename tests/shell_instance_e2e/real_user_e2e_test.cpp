// The built program as an ordinary desktop user runs it, beside a second user on the same machine:
// not root, its home 0755 as useradd makes it, /dev/fuse usable by everyone and fusermount3
// setuid, as on a desktop. It restores a stored login against the fake service and serves the
// account in ~/Quilta; the other user can list or read none of its data; every folder of the
// program is 0700 and every file 0600; after kill -9 the next start mounts ~/Quilta again; SIGTERM
// unmounts.
//
// The test runs as root and gives the users what a desktop gives them without changing the
// machine: a mount namespace of its own, kept by a holder process, where /dev/fuse is a node of
// mode 0666. The program and every look into its mount run in that namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "tests/shell_instance_e2e/acme_account.hpp"
#include "tests/shell_instance_e2e/program_process.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/run_program.hpp"

namespace quilta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;

constexpr uid_t kUser = 65534;   // the desktop user
constexpr uid_t kOther = 65533;  // another user of the same machine

std::vector<std::string> as_uid(uid_t uid, std::vector<std::string> argv) {
    const auto id = std::to_string(uid);
    std::vector<std::string> out{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Why this machine cannot stand in for a desktop here, or nothing.
std::optional<std::string> missing_desktop() {
    if (::geteuid() != 0) return "the test must run as root to give the users a desktop's /dev/fuse";
    struct stat st {};
    if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) return "there is no /dev/fuse";
    if (::stat("/usr/bin/fusermount3", &st) != 0 || !(st.st_mode & S_ISUID) || st.st_uid != 0)
        return "/usr/bin/fusermount3 is missing or not setuid root";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/setpriv", "/usr/bin/mknod"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    return std::nullopt;
}

// Every entry below `dir`, links not followed.
std::vector<fs::path> entries_below(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

class RealUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = missing_desktop()) GTEST_SKIP() << "This machine cannot give an ordinary user a desktop: " << *missing;
        home = testing::make_temp_home("quilta-real-user-");
        testing::install_acme_account(service, account, storage, uploads);
        {
            std::lock_guard lock(storage->mutex);
            storage->add_folder("workspace", "W1", "root", "d1", "Drafts");
            storage->add_file("workspace", "W1", "d1", "f1", "notes.txt", kNotes.size(), "h-notes", kNotes);
        }
        testing::use_fake_service(service);
        // A desktop's home: its own folders there already, open to others as useradd leaves them.
        for (const char* dir : {".config", ".local/share", ".local/state", "scratch"}) fs::create_directories(home / dir);
        ASSERT_TRUE(testing::store_login());
        give_home_to_the_user();
        start_namespace();
        start_session_bus();
    }
    void TearDown() override {
        program.stop();
        if (HasFailure() && !home.empty()) testing::print_program_log(home);
        for (pid_t helper : {bus, holder}) {
            if (helper <= 0) continue;
            ::kill(helper, SIGKILL);  // the holder's namespace, and every mount in it, goes with it
            ::waitpid(helper, nullptr, 0);
        }
        std::error_code ec;
        if (home.empty()) return;
        fs::remove_all(home, ec);
        fs::remove_all(home.string() + ".dev", ec);
    }

    void give_home_to_the_user() {
        // The X server's key, which the user must be able to read.
        if (const char* xauth = std::getenv("XAUTHORITY"); xauth && *xauth) {
            fs::copy_file(xauth, home / ".Xauthority", fs::copy_options::overwrite_existing);
            ::setenv("XAUTHORITY", (home / ".Xauthority").c_str(), 1);
        }
        for (const auto& p : entries_below(home)) ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p;
        ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
        fs::permissions(home, fs::perms(0755));
        fs::permissions(home.parent_path(), fs::perms(0755), fs::perm_options::add);
    }

    // The holder: a mount namespace whose /dev/fuse is a node anyone may open, as on a desktop.
    void start_namespace() {
        const auto dev = home.string() + ".dev";
        fs::create_directories(dev);
        const std::string setup = "mount -t tmpfs -o mode=0755 none '" + dev + "' && mknod -m 0666 '" + dev +
                                  "/fuse' c 10 229 && mount --bind '" + dev + "/fuse' /dev/fuse && exec sleep 3600";
        std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "sh", "-c", setup};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ASSERT_EQ(::posix_spawnp(&holder, args[0], nullptr, nullptr, args.data(), environ), 0);
        ASSERT_TRUE(eventually([&] {
            std::ifstream comm("/proc/" + std::to_string(holder) + "/comm");
            std::string name;
            return std::getline(comm, name) && name == "sleep";
        }, 60s)) << "the namespace was not set up";
        in_namespace = {"nsenter", "--mount=/proc/" + std::to_string(holder) + "/ns/mnt", "--"};
    }

    // The user's session bus in the runtime folder, as a desktop session has it.
    void start_session_bus() {
        const auto socket = home / "run" / "bus";
        auto argv = as_uid(kUser, {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()});
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ASSERT_EQ(::posix_spawnp(&bus, args[0], nullptr, nullptr, args.data(), environ), 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 60s)) << "the session bus did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    }

    // `argv` as the desktop user, in the program's namespace.
    testing::Run as_user(std::vector<std::string> argv) {
        auto full = in_namespace;
        for (auto& a : as_uid(kUser, std::move(argv))) full.push_back(std::move(a));
        return testing::run_program(full, home / "scratch");
    }
    bool start_program() {
        auto through = in_namespace;
        for (auto& a : as_uid(kUser, {})) through.push_back(std::move(a));
        return program.start(root(), through);
    }
    bool reads_back_notes() {
        auto read = as_user({"cat", (root() / "Acme" / "Design" / "Drafts" / "notes.txt").string()});
        return read.status == 0 && read.out == kNotes;
    }
    bool mounted_in_namespace() {
        std::ifstream in("/proc/" + std::to_string(holder) + "/mountinfo");
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + root().string() + " ") != std::string::npos) return true;
        return false;
    }

    fs::path root() const { return home / "Quilta"; }
    fs::path config() const { return home / ".config/com.quilta.desk"; }
    fs::path data() const { return home / ".local/share/com.quilta.desk"; }
    fs::path state() const { return home / ".local/state/com.quilta.desk"; }

    static inline const std::string kNotes = "first line\nsecond line\n";
    fs::path home;
    fake::FakeService service;
    std::shared_ptr<fake::AccountEndpoints> account;
    std::shared_ptr<fake::StorageEndpoints> storage;
    std::shared_ptr<fake::UploadEndpoints> uploads;
    testing::ProgramProcess program;
    pid_t holder = 0, bus = 0;
    std::vector<std::string> in_namespace;
};

TEST_F(RealUser, TheAccountIsTheUsersAloneAndTheMountComesBackAfterAKill) {
    ASSERT_TRUE(start_program());
    // Signed in from the stored login: the account's tree is in the mount and a file fills on read.
    ASSERT_TRUE(eventually([&] { return reads_back_notes(); })) << "the account never showed in " << root();
    auto listed = as_user({"ls", (root() / "Acme" / "Design").string()});
    EXPECT_EQ(listed.out, "Drafts\n");

    // A copy staged for its upload, kept there while the service holds the upload's start.
    fake::Script held = fake::Script::fault_of(fake::Fault::Hold).only("POST");
    held.hold_limit = 120s;
    service.script("v1.0/upload", held);
    ASSERT_EQ(as_user({"sh", "-c", "printf 'a new file\\n' > '" + (root() / "Acme/Design/Drafts/new.txt").string() + "'"}).status, 0);
    auto staged = [&] {
        std::vector<fs::path> out;
        for (const auto& p : entries_below(data() / "uploads"))
            if (fs::is_regular_file(p)) out.push_back(p);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !staged().empty(); })) << "no copy was staged for the upload";

    // What the other user may try on the program's data: list each folder, read each file.
    auto find_file = [&](const fs::path& dir, auto&& matches) {
        for (const auto& p : entries_below(dir))
            if (fs::is_regular_file(p) && matches(p)) return p;
        return fs::path();
    };
    const auto backing = data() / "cloudfiles" / "backing";
    const std::vector<std::pair<std::string, fs::path>> data_of_the_user = {
        {"backing store", backing},
        {"hydrated file", find_file(backing, [](const fs::path& p) { return p.filename() == "notes.txt"; })},
        {"database folder", config() / "vfs"},
        {"database", find_file(config() / "vfs", [](const fs::path& p) { return p.extension() == ".db"; })},
        {"log folder", state() / "logs"},
        {"log", find_file(state() / "logs", [](const fs::path& p) { return p.extension() == ".log"; })},
        {"registry", data() / "cloudfiles" / "registry"},
        {"registry record", find_file(data() / "cloudfiles" / "registry", [](const fs::path& p) { return p.extension() == ".json"; })},
        {"upload staging", data() / "uploads"},
        {"staged copy", staged().front()},
    };
    for (const auto& [what, path] : data_of_the_user) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(path.empty()) << "not found";
        auto tried = testing::run_program(as_uid(kOther, {fs::is_directory(path) ? "ls" : "cat", path.string()}), home / "scratch");
        EXPECT_NE(tried.status, 0) << path << " gave the other user: " << tried.out.substr(0, 200);
        EXPECT_NE(tried.err.find("Permission denied"), std::string::npos) << tried.err;
    }

    // Every folder of the program 0700 and every file 0600; inside each root's backing folder
    // the modes are the ones the mount shows.
    std::vector<std::string> wider;
    for (const auto& top : {config(), data(), state()}) {
        if (mode_of(top) != 0700) wider.push_back(top.string());
        for (const auto& p : entries_below(top)) {
            const auto rel = p.lexically_relative(backing);
            const bool content = !rel.empty() && *rel.begin() != ".." && std::distance(rel.begin(), rel.end()) > 1 &&
                                 rel.begin()->string().find(".identities") == std::string::npos;
            if (content) continue;
            const unsigned want = fs::is_directory(fs::symlink_status(p)) ? 0700 : 0600;
            if (mode_of(p) != want) wider.push_back(fmt::format("{:o} {}", mode_of(p), p.string()));
        }
    }
    EXPECT_EQ(wider, std::vector<std::string>{});
    service.release_held(true);

    // Killed: for a user who is not root the helper cannot take the mount away, and it is dead.
    program.kill();
    auto dead = as_user({"stat", root().string()});
    EXPECT_NE(dead.err.find("Transport endpoint is not connected"), std::string::npos) << dead.err;
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_program());
    ASSERT_TRUE(eventually([&] { return reads_back_notes(); })) << "~/Quilta did not come back after the kill";
    std::cerr << "after the kill, a known file read back in the new mount after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count()
              << " ms\n";

    // SIGTERM ends it cleanly, and takes the mount away.
    const int status = program.terminate();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(eventually([&] { return !mounted_in_namespace(); }, 60s)) << root() << " is still mounted";
}

}  // namespace
}  // namespace quilta
