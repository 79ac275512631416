// A developer's day in a workspace folder, as an ordinary user runs it through the program's
// mount: a clone of this project's own repository, a checkout of an older commit and straight
// back, an archive unpacked, a tree copied with rsync and partly removed and moved, a build's
// churn of small files. The service then holds exactly the local tree, nothing the user kept is
// deleted there, and a restart changes nothing on either side.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/shell_instance_e2e/acme_account.hpp"
#include "tests/shell_instance_e2e/program_process.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/run_program.hpp"

namespace quilta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;

// Polls `done` once a second until `limit`: each look here reads the whole tree or the whole log.
bool settles(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(1s);
    }
    return done();
}

// Path below the workspace's folder ("dev/a/", "dev/a/f.txt") to a file's bytes; folders map to "/".
using Tree = std::map<std::string, std::string>;

constexpr std::string_view kConflicted = " (conflicted copy ";
// The cycle's scan of the mount, which ends each cycle: one line when it found nothing, another when
// it did; and the lines of every change the program queues for the service.
constexpr const char* kSwept = "sweep: no unprocessed local items";
constexpr const char* kSweptSomething = "sweep: re-dispatched local items the watcher had not processed";
constexpr const char* kChanging[] = {"Enqueued mutation job", "watcher: enqueued upload for new local file",
                                     "watcher: enqueued replace-upload for modified placeholder",
                                     "watcher: enqueued mkdir for new local folder",
                                     "sweep: dispatched a local item the watcher never processed"};

// What a difference of two trees is, for a failure message: the first few of each kind.
std::string differences(const Tree& local, const Tree& service) {
    std::vector<std::string> missing, extra, content;
    for (const auto& [path, bytes] : local) {
        auto at = service.find(path);
        if (at == service.end()) missing.push_back(path);
        else if (at->second != bytes) content.push_back(path);
    }
    for (const auto& [path, bytes] : service)
        if (!local.count(path)) extra.push_back(path);
    std::ostringstream out;
    auto list = [&](const char* what, const std::vector<std::string>& paths) {
        out << paths.size() << " " << what;
        for (std::size_t i = 0; i < paths.size() && i < 25; ++i) out << (i ? ", " : ": ") << paths[i];
        out << "\n";
    };
    list("missing at the service", missing);
    list("extra at the service", extra);
    list("with other content at the service", content);
    return out.str();
}

class DeveloperDay : public ::testing::Test {
protected:
    void SetUp() override {
        home = testing::make_temp_home("quilta-devday-e2e-");
        testing::install_acme_account(service, account, storage, uploads);
        {
            std::lock_guard lock(storage->mutex);
            storage->add_file("workspace", "W1", "root", "f1", "Welcome.txt", kWelcome.size(), "h-welcome", kWelcome);
        }
        testing::use_fake_service(service);
        // The scan's line when it found nothing is a trace line.
        setenv("SPDLOG_LEVEL", "quilta_desktop=info,quilta_desktop_lib::cloud_filter::sweep=trace", 1);
        ASSERT_TRUE(testing::store_login());
        fs::create_directories(home / "scratch");
        ASSERT_TRUE(program.start(root()));
    }
    void TearDown() override {
        program.stop();
        if (HasFailure()) testing::print_program_log(home);
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    fs::path root() const { return home / "Quilta"; }
    fs::path workspace() const { return root() / "Acme" / "Design"; }
    fs::path dev() const { return workspace() / "dev"; }
    // The script as an ordinary user runs it: without root's bypass of mode bits.
    testing::Run sh(const std::string& script) {
        return testing::run_program(testing::as_ordinary_user({"sh", "-c", "set -e; " + script}), home / "scratch");
    }

    // What the mount shows below the workspace's folder.
    Tree local_tree() {
        Tree out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(workspace(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const auto rel = it->path().lexically_relative(workspace()).string();
            if (it->is_directory(ec)) {
                out[rel + "/"] = "/";
                continue;
            }
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }
    // What the service holds in the workspace, and each item's id by the same path.
    Tree service_tree(std::map<std::string, std::string>* ids = nullptr) {
        std::lock_guard lock(storage->mutex);
        const auto& nodes = storage->container("workspace", "W1").nodes;
        Tree out;
        for (const auto& [id, n] : nodes) {
            if (id == "root") continue;
            std::string path = n.name;
            bool placed = true;
            for (auto up = nodes.find(n.parent); up != nodes.end() && up->first != "root"; up = nodes.find(up->second.parent)) {
                path = up->second.name + "/" + path;
                if (path.size() > 8192) placed = false;
                if (!placed) break;
            }
            const bool folder = n.type == "folder";
            const auto key = path + (folder ? "/" : "");
            out[key] = folder ? "/" : n.content ? *n.content : fake::generated_content(n.id, 0, n.size);
            if (ids) (*ids)[key] = id;
        }
        return out;
    }
    std::uint64_t service_changes() {
        std::lock_guard lock(storage->mutex);
        return storage->container("workspace", "W1").changes;
    }
    // Waits until the service holds what the mount shows; the seconds it took.
    std::optional<double> converge(std::chrono::seconds limit) {
        const auto start = std::chrono::steady_clock::now();
        Tree local;
        const bool same = settles([&] {
            local = local_tree();
            return service_tree() == local;
        }, limit);
        if (!same) return std::nullopt;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::size_t log_count(std::string_view message) {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& f : fs::recursive_directory_iterator(home / ".local" / "state", ec)) {
            if (f.path().extension() != ".log") continue;
            std::ifstream in(f.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(fmt::format("\"message\":\"{}\"", message)) != std::string::npos) ++n;
        }
        return n;
    }

    static inline const std::string kWelcome = "Welcome to Design\n";
    fs::path home;
    fake::FakeService service;
    std::shared_ptr<fake::AccountEndpoints> account;
    std::shared_ptr<fake::StorageEndpoints> storage;
    std::shared_ptr<fake::UploadEndpoints> uploads;
    testing::ProgramProcess program;
};

TEST_F(DeveloperDay, EverythingTheDayLeftOnDiskIsAtTheServiceAndARestartChangesNothing) {
    ASSERT_TRUE(eventually([&] { return fs::is_directory(workspace()); })) << sh("ls -laR '" + root().string() + "'").out;
    // A write before the first sync has finished is refused: try until it is done.
    ASSERT_TRUE(eventually([&] { return sh("mkdir -p '" + dev().string() + "'").status == 0; }));

    // 1. A clone of this project, with its history; it reaches the service whole.
    const std::string repo = "'" + (dev() / "quilta").string() + "'";
    auto cloned = sh(fmt::format("git clone -q --no-local --single-branch '{}' {}", QUILTA_SOURCE_DIR, repo));
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    const auto clone_time = converge(480s);
    ASSERT_TRUE(clone_time) << differences(local_tree(), service_tree());
    std::cout << "the clone reached the service in " << *clone_time << " s\n";
    std::map<std::string, std::string> ids_after_clone;
    (void)service_tree(&ids_after_clone);
    // The working files the checkouts below leave alone: their nodes must outlive the day.
    auto unchanged = sh(fmt::format("cd {} && git diff --name-only HEAD~110 HEAD > ../changed && git ls-files | grep -vxF -f "
                                    "../changed; rm ../changed",
                                    repo));
    ASSERT_EQ(unchanged.status, 0) << unchanged.err;

    // 2-4. The rest of the day, at a developer's pace: no waiting in between.
    const auto scratch = home / "scratch";
    fs::create_directories(scratch / "archive" / "tools" / "nested" / "deeper");
    std::ofstream(scratch / "archive" / "tools" / "run.sh") << "#!/bin/sh\necho run\n";
    std::ofstream(scratch / "archive" / "tools" / "nested" / "deeper" / "notes.md") << "# notes\n";
    std::ofstream(scratch / "archive" / "tools" / "nested" / "readonly.cfg") << "locked = true\n";
    fs::permissions(scratch / "archive" / "tools" / "nested" / "readonly.cfg", fs::perms::owner_read | fs::perms::group_read);
    std::ofstream(scratch / "archive" / "tools" / "empty.txt");
    std::ofstream(scratch / "archive" / "tools" / "\xc3\x84rger \xc3\xbc" "ber \xe2\x82\xac.txt") << "non-ASCII\n";
    for (const auto& [part, count] : std::vector<std::pair<std::string, int>>{{"pages", 30}, {"assets", 20}, {"docs", 15}}) {
        fs::create_directories(scratch / "site" / part);
        for (int i = 0; i < count; ++i) std::ofstream(scratch / "site" / part / fmt::format("{}-{:02d}.html", part, i)) << part << i << "\n";
    }
    const std::string d = "'" + dev().string() + "'";
    const auto day_started = std::chrono::steady_clock::now();
    auto day = sh(fmt::format(
        "cd {repo} && git checkout -q HEAD~110 && git checkout -q - && "
        "tar cf '{s}/archive.tar' -C '{s}/archive' . && mkdir {d}/unpacked && tar xf '{s}/archive.tar' -C {d}/unpacked && "
        "rsync -a '{s}/site/' {d}/site/ && rm -rf {d}/site/assets && mv {d}/site/pages {d}/site/content && "
        "mkdir {d}/build && cd {d}/build && for i in $(seq -w 0 299); do printf 'object %s\\n' $i > unit-$i.o; done && "
        "for i in $(seq -w 0 149); do rm unit-$i.o; done && for i in $(seq -w 150 199); do mv unit-$i.o unit-$i.obj; done",
        fmt::arg("repo", repo), fmt::arg("d", d), fmt::arg("s", scratch.string())));
    ASSERT_EQ(day.status, 0) << day.err;
    auto status = sh(fmt::format("cd {} && git status --porcelain", repo));
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "");
    auto fsck = sh(fmt::format("cd {} && git fsck --no-progress", repo));
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    auto build = sh("cd " + d + "/build && ls | grep -c '\\.o$'; ls | grep -c '\\.obj$'");
    EXPECT_EQ(build.out, "100\n50\n") << build.err;
    auto unpacked = sh("cd " + d + "/unpacked/tools && stat -c '%a %s %n' nested/readonly.cfg empty.txt");
    EXPECT_EQ(unpacked.out, "440 14 nested/readonly.cfg\n644 0 empty.txt\n") << unpacked.err;

    // Within 120 s the service holds exactly what the mount shows.
    const auto day_time = converge(120s);
    const auto local = local_tree();
    std::map<std::string, std::string> ids;
    const auto held = service_tree(&ids);
    EXPECT_TRUE(day_time) << differences(local, held);
    if (day_time)
        std::cout << "the day's work reached the service " << *day_time << " s after it ended ("
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - day_started).count()
                  << " s after it began)\n";
    EXPECT_EQ(local.count("dev/build/unit-199.obj"), 1u);
    EXPECT_EQ(local.count("dev/site/content/pages-29.html"), 1u);
    for (const auto* side : {&local, &held})
        for (const auto& [path, bytes] : *side) EXPECT_EQ(path.find(kConflicted), std::string::npos) << path;
    // Nothing the user kept was deleted at the service: the files the checkouts left alone keep
    // their nodes.
    std::istringstream kept(unchanged.out);
    std::size_t checked = 0;
    for (std::string file; std::getline(kept, file); ++checked) {
        const auto path = "dev/quilta/" + file;
        EXPECT_TRUE(ids.count(path) && ids_after_clone.count(path) && ids.at(path) == ids_after_clone.at(path)) << path;
    }
    EXPECT_GT(checked, 500u);

    // A restart: the start's first cycle and its scan of the mount find nothing to do on either side.
    const auto changes = service_changes();
    const auto sweeps = [&] { return log_count(kSwept) + log_count(kSweptSomething); };
    const auto swept = sweeps();
    std::map<std::string, std::size_t> before;
    for (const auto* m : kChanging) before[m] = log_count(m);
    const int ended = program.terminate();
    ASSERT_TRUE(WIFEXITED(ended)) << ended;
    ASSERT_TRUE(program.start(root()));
    ASSERT_TRUE(settles([&] { return sweeps() > swept; }, 240s));
    for (const auto* m : kChanging) EXPECT_EQ(log_count(m), before[m]) << m;
    std::map<std::string, std::string> ids_after;
    const auto held_after = service_tree(&ids_after);
    EXPECT_TRUE(held_after == held) << "the service before and after:\n" << differences(held, held_after);
    EXPECT_TRUE(ids_after == ids);
    const auto local_after = local_tree();
    EXPECT_TRUE(local_after == local) << "the mount before and after:\n" << differences(local, local_after);
    EXPECT_EQ(service_changes(), changes);
}

}  // namespace
}  // namespace quilta
