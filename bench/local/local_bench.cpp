// What a user sees of local writes being recorded: the built program under this X server (run the
// benchmark under `xvfb-run -a`), signed in against the fake service, which takes the uploads the
// writes start; once its first sync is done, a child process writes N files of 4 KiB into a
// workspace folder of ~/Quilta, as a program would. `ours`: from the first write until every file
// has its row (under its temporary id or, once uploaded, its service id) and its placeholder;
// `writes`: the child's writes alone. References in the same run, each taken before and after the
// program's round and averaged: the same writes through a mount of the same layer with no watch
// running (a child of this benchmark mounts it under a home of its own) and into a plain folder
// on the same disk. Printed: the times, `vs_mount_only` = ours / the mount-only writes (aim: at
// most 1.5), `vs_plain`, the program's resident memory above its settled start, and how many files
// were recorded and read back through the mount with the bytes written (SHA-256).
//
//   bench_local [--files N] [--program PATH] [--latency-ms MS]     (default 10,000 files)
//   QUILTA_BENCH_KEEP_LOGS=DIR keeps the program's log in DIR, for a timeline.
// Skipped, with the reason, where /dev/fuse is absent or mounting is not permitted.
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/paths.hpp"
#include "bench/support/child_service.hpp"
#include "bench/support/memory.hpp"
#include "bench/support/process.hpp"
#include "bench/support/program.hpp"
#include "bench/support/sync_root.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "db/database.hpp"
#include "platform/cloudfiles/layer.hpp"
#include "platform/cloudfiles/store.hpp"
#include "quilta/storage/download_cache.hpp"
#include "state/app_state.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 4096;
constexpr const char* kToken = "access-0";

struct Options {
    int files = 10'000;
    std::string program = QUILTA_DESKTOP_PATH;
    fake::Pace pace;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The bytes of every file written.
std::string file_block() {
    std::string block(kFileSize, '\0');
    for (std::size_t i = 0; i < kFileSize; ++i) block[i] = static_cast<char>('a' + i % 26);
    return block;
}

std::string file_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.bin", i);
    return name;
}

// Writes the files from a child process, as a program would; the seconds it took, or none. The
// child allocates nothing: the process it is forked from may have threads.
std::optional<double> write_files_in_child(const fs::path& dir, int files) {
    const auto block = file_block();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        for (int i = 0; i < files; ++i) {
            char path[4096];
            std::snprintf(path, sizeof path, "%s/f%05d.bin", dir.c_str(), i);
            const int fd = ::open(path, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::_Exit(1);
            ::close(fd);
        }
        std::_Exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return seconds_since(start);
}

struct References {
    double plain = 0, mount_only = 0;
    char failure[200] = {};
};

// The same writes into a plain folder and through a mount of the layer with no watch, in a child
// of its own (its layer's threads and its home stay out of this process).
References measure_references(int files) {
    int fds[2];
    References out;
    if (::pipe(fds) != 0) {
        std::snprintf(out.failure, sizeof out.failure, "no pipe");
        return out;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        References r;
        auto fail = [&](const std::string& why) {
            std::snprintf(r.failure, sizeof r.failure, "%s", why.c_str());
            (void)!::write(fds[1], &r, sizeof r);
            std::_Exit(1);
        };
        const auto dir = bench::make_temp_folder("quilta-local-bench-reference");
        if (dir.empty()) fail("cannot make a temp folder");
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        const auto root = base::default_sync_root_path();
        fs::create_directories(root);
        fs::create_directories(dir / "plain");
        {
            cf::LayerConfig config;
            config.registry_dir = dir / "layer" / "registry";
            config.backing_parent = dir / "layer" / "backing";
            auto layer = std::make_shared<cf::Layer>(config);
            cf::Layer::install(layer);
            if (auto reg = layer->register_sync_root(bench::sync_root_info(root)); !reg) fail("register: " + reg.error().text());
            auto pool = db::init_database(dir / "sync_v1.db");
            if (!pool) fail(pool.error().message);
            auto app = std::make_shared<state::AppState>();
            app->set_db_pool(std::move(*pool));
            auto seeded = app->get_db_connection()->exec(
                "INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1);"
                "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
                "intelligence, user_status, org_domain) VALUES ('W1', 'r', 'Design', 'Design', 'x', 'x', 0, 'joined', "
                "'acme.example');"
                "INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '1');");
            if (!seeded) fail(seeded.error().message);
            storage::DownloadCacheState cache;
            cloud_filter::ConnectOptions options;
            options.operations =
                std::make_shared<cloud_filter::ProviderCallbacks>(nullptr, cloud_filter::HydrationOptions{{}, &cache});
            auto bare = cloud_filter::connect_provider(cloud_filter::ProviderApp{app, nullptr}, options);
            if (!bare) fail("mounting is not permitted here: " + bare.error().message);
            const auto folder = root / "Acme" / "Design";
            // This process never reads through the mount it serves: a child lists it.
            if (!bench::run_quietly({"ls", "-R", root.string()}) || !bench::run_quietly({"test", "-d", folder.string()}))
                fail("the workspace folder does not list");
            auto plain = write_files_in_child(dir / "plain", files);
            auto mounted = write_files_in_child(folder, files);
            if (!plain || !mounted) fail("the reference writes failed");
            r.plain = *plain;
            r.mount_only = *mounted;
            bare->reset();
            app.reset();
            cf::Layer::install(nullptr);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        (void)!::write(fds[1], &r, sizeof r);
        std::_Exit(0);
    }
    ::close(fds[1]);
    if (pid < 0 || ::read(fds[0], &out, sizeof out) != sizeof out) std::snprintf(out.failure, sizeof out.failure, "the reference run died");
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return out;
}

void arrange(fake::FakeService& s) {
    static auto account = fake::install_account_handlers(s);
    static auto storage = fake::install_storage_handlers(s);
    static auto uploads = fake::install_upload_handlers(s);
    fake::place_completed_uploads_in(*uploads, storage);  // addfile finds the uploaded bytes
    std::lock_guard lock(account->mutex);
    account->orgs = fake::Json::array({{{"id", "O1"}, {"domain", "acme.example"}, {"name", "Acme"}}});
    account->workspaces = fake::Json::array({{{"id", "W1"}, {"folder_name", "Design"}, {"name", "Design"},
                                              {"perm_join", "member"}, {"perm_member_manage", "admin"},
                                              {"intelligence", false}, {"user_status", "joined"},
                                              {"org_domain", "acme.example"}}});
    std::lock_guard storage_lock(storage->mutex);
    storage->container("workspace", "W1");
}

std::optional<fs::path> find_below(const fs::path& top, const std::string& suffix) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().string().ends_with(suffix)) return it->path();
    return std::nullopt;
}

// Rows of the written files in the program's database, whatever id they carry by now.
std::int64_t recorded_rows(const fs::path& database) {
    try {
        SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
        db.exec("PRAGMA busy_timeout = 1000");
        SQLite::Statement q(db, "SELECT COUNT(*) FROM workspace_files WHERE workspace_id = 'W1' AND name LIKE 'f_____.bin'");
        return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Files of the folder's backing copy that carry their placeholder record.
int placeholders_in(const fs::path& backing, int files) {
    int n = 0;
    for (int i = 0; i < files; ++i) n += ::getxattr((backing / file_name(i)).c_str(), cf::kStateXattr, nullptr, 0) > 0 ? 1 : 0;
    return n;
}

struct Round {
    std::string failure;
    double ours = 0, writes = 0;
    int recorded = 0, placeholders = 0, exact = 0;
    long above_start_kib = 0;
};

Round program_round(const Options& o, const std::string& base) {
    Round r;
    const auto home = testing::make_temp_home("quilta-local-bench-");
    if (!bench::sign_in_for_program(base, kToken)) return {"could not store the login"};
    const auto mount = home / "Quilta";
    const auto folder = mount / "Acme" / "Design";
    const pid_t program = bench::spawn_quietly(o.program);
    if (program <= 0) return {"the program did not start"};
    // Ready once the first sync completed and the workspace folder lists.
    std::optional<fs::path> database;
    const auto ready_by = Clock::now() + 120s;
    bool ready = false;
    while (!ready && Clock::now() < ready_by && bench::alive(program)) {
        std::this_thread::sleep_for(100ms);
        if (!database) database = find_below(home / ".config", "sync_v1.db");
        if (!database) continue;
        try {
            SQLite::Database db(database->string(), SQLite::OPEN_READONLY);
            SQLite::Statement q(db, "SELECT COUNT(*) FROM settings WHERE key = 'initial_sync_complete'");
            ready = q.executeStep() && q.getColumn(0).getInt() == 1 && bench::run_quietly({"test", "-d", folder.string()});
        } catch (const std::exception&) {
        }
    }
    if (!ready) {
        bench::stop_program(program, mount);
        return {"the program's first sync did not complete"};
    }
    std::this_thread::sleep_for(3s);  // the cycle's end: the polls started, the tree reconciled
    const long start_kib = bench::process_status_field(program, "VmRSS");
    std::ofstream(fs::path("/proc") / std::to_string(program) / "clear_refs") << "5";
    const auto start = Clock::now();
    auto written = write_files_in_child(folder, o.files);
    if (!written) {
        bench::stop_program(program, mount);
        return {"the writes through the watched mount failed"};
    }
    r.writes = *written;
    const auto backing = find_below(home / ".local" / "share", "Acme/Design");
    const auto deadline = Clock::now() + 10min;
    while (Clock::now() < deadline && recorded_rows(*database) < o.files) std::this_thread::sleep_for(20ms);
    while (backing && Clock::now() < deadline && placeholders_in(*backing, o.files) < o.files) std::this_thread::sleep_for(20ms);
    r.ours = seconds_since(start);
    r.above_start_kib = bench::process_status_field(program, "VmHWM") - start_kib;
    r.recorded = static_cast<int>(recorded_rows(*database));
    r.placeholders = backing ? placeholders_in(*backing, o.files) : 0;
    const auto expected = fake::sha256_of(file_block());
    for (int i = 0; i < o.files; ++i) {
        const int fd = ::open((folder / file_name(i)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string bytes(kFileSize + 1, '\0');
        const auto n = ::read(fd, bytes.data(), bytes.size());
        ::close(fd);
        if (n >= 0) bytes.resize(static_cast<std::size_t>(n));
        r.exact += n >= 0 && fake::sha256_of(bytes) == expected ? 1 : 0;
    }
    bench::stop_program(program, mount);
    std::error_code ec;
    if (const char* keep = std::getenv("QUILTA_BENCH_KEEP_LOGS"))
        if (auto logs = base::resolve_log_directory()) {
            fs::create_directories(keep, ec);
            fs::copy(*logs, keep, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        }
    fs::remove_all(home, ec);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0) o.files = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--program") == 0) o.program = argv[i + 1];
        else if (std::strcmp(argv[i], "--latency-ms") == 0) o.pace.latency = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X server: run under xvfb-run -a\n");
        return 2;
    }
    if (auto why = bench::fuse_missing_reason(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    // This process starts no threads: the service and the references are forked afresh.
    int port = 0;
    fake::ServiceOptions service_options;
    service_options.pace = o.pace;
    const pid_t service = bench::start_child_service(service_options, arrange, port);
    const auto before = measure_references(o.files);
    Round round;
    if (!*before.failure) round = program_round(o, "http://127.0.0.1:" + std::to_string(port) + "/");
    const auto after = *before.failure || !round.failure.empty() ? References{} : measure_references(o.files);
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    for (const auto* failure : {before.failure, after.failure})
        if (*failure) {
            std::printf("skipped: %s\n", failure);
            return 0;
        }
    if (!round.failure.empty()) {
        std::printf("failed: %s\n", round.failure.c_str());
        return 1;
    }
    const double mount_only = (before.mount_only + after.mount_only) / 2, plain = (before.plain + after.plain) / 2;
    std::printf("local writes: %d files of %zu bytes into a workspace folder of the running program (service latency %lld ms)\n",
                o.files, kFileSize,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(o.pace.latency).count()));
    std::printf("ours_s %.2f  writes_s %.2f  mount_only_s %.2f (%.2f, %.2f)  plain_s %.2f (%.2f, %.2f)\n", round.ours,
                round.writes, mount_only, before.mount_only, after.mount_only, plain, before.plain, after.plain);
    std::printf("vs_mount_only %.2f (aim: at most 1.5)  writes_vs_mount_only %.2f  vs_plain %.2f\n", round.ours / mount_only,
                round.writes / mount_only, round.ours / plain);
    std::printf("recorded %d  placeholders %d  exact %d (of %d)  above_start_MiB %.1f\n", round.recorded,
                round.placeholders, round.exact, o.files, static_cast<double>(round.above_start_kib) / 1024.0);
    return 0;
}
