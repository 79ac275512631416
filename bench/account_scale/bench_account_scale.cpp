// A new user's first start at account scale: the built program under this X server (run the
// benchmark under `xvfb-run -a`), signed in with a stored login against the fake service, whose
// account holds an ordinary workspace and one workspace of N small files in folders of 1,000.
// Measured per N: the time from start until every file is visible through ~/Quilta (a walk of the
// mount: each folder listed again until it shows all its files), the program's peak resident
// memory then and after a settle, and the size of its database files. The reference is the same
// program with the ordinary workspace alone (N = 0), measured the same way; the figures are
// printed with their excess over it and the ratios between the sizes.
//
//   bench_account_scale [--files N]... [--settle SECS] [--program PATH]     (default: 10,000 and 100,000)
//   QUILTA_BENCH_KEEP_LOGS=DIR keeps the program's log of each size in DIR/N, for a timeline.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "authorization/stored_auth.hpp"
#include "base/paths.hpp"
#include "bench/support/child_service.hpp"
#include "bench/support/memory.hpp"
#include "platform/credentials/memory_store.hpp"
#include "quilta/api/base_urls.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPerFolder = 1'000;
constexpr int kOrdinaryFiles = 20;
constexpr const char* kOrg = "Acme";
constexpr const char* kBulk = "Archive";
constexpr const char* kOrdinary = "Design";

struct Options {
    std::vector<int> sizes;
    int settle_secs = 10;
    std::string program = QUILTA_DESKTOP_PATH;
};

struct Figures {
    int files = 0;
    bool visible = false;
    double seconds = 0;  // start until every file was visible
    long peak_kib = 0;   // the program's largest resident set by then
    long settled_peak_kib = 0;
    long settled_kib = 0;
    std::uintmax_t db_bytes = 0;
};

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

pid_t spawn_quietly(const std::string& program) {
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stop(pid_t pid, const fs::path& mount) {
    ::kill(pid, SIGTERM);
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end && ::waitpid(pid, nullptr, WNOHANG) == 0) std::this_thread::sleep_for(20ms);
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::system(("fusermount3 -uz '" + mount.string() + "' 2>/dev/null").c_str());
}

// Regular entries of one folder of the mount (no stat, no read: nothing is filled).
int entries_of(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return -1;
    int files = 0;
    while (auto* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        if (e->d_type != DT_DIR) ++files;
    }
    ::closedir(dir);
    return files;
}

std::uintmax_t database_bytes(const fs::path& home) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const char* top : {".config", ".local", ".cache"}) {
        for (auto it = fs::recursive_directory_iterator(home / top, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (it->is_regular_file(ec) && name.find(".db") != std::string::npos) total += it->file_size(ec);
        }
    }
    return total;
}

void arrange(quilta::fake::FakeService& s, int files) {
    static auto account = quilta::fake::install_account_handlers(s);
    static auto storage = quilta::fake::install_storage_handlers(s);
    {
        std::lock_guard lock(account->mutex);
        account->orgs = nlohmann::json::array({{{"id", "O1"}, {"domain", "acme.example"}, {"name", kOrg}}});
        auto workspace = [](const char* id, const char* name) {
            return nlohmann::json{{"id", id}, {"folder_name", name}, {"name", name}, {"perm_join", "member"},
                                  {"perm_member_manage", "admin"}, {"intelligence", false}, {"user_status", "joined"},
                                  {"org_domain", "acme.example"}};
        };
        account->workspaces = nlohmann::json::array({workspace("W1", kOrdinary)});
        if (files > 0) account->workspaces.push_back(workspace("W2", kBulk));
    }
    std::lock_guard lock(storage->mutex);
    storage->add_folder("workspace", "W1", "root", "w1-d", "Drafts");
    for (int i = 0; i < kOrdinaryFiles; ++i)
        storage->add_file("workspace", "W1", i % 2 ? "w1-d" : "root", "w1-f" + std::to_string(i),
                          "note " + std::to_string(i) + ".txt", 100 + i, "h-w1-" + std::to_string(i));
    for (int folder = 0; folder * kPerFolder < files; ++folder) {
        const auto folder_id = "d" + std::to_string(folder);
        storage->add_folder("workspace", "W2", "root", folder_id, "folder " + std::to_string(folder));
        for (int i = folder * kPerFolder; i < std::min(files, (folder + 1) * kPerFolder); ++i)
            storage->add_file("workspace", "W2", folder_id, "f" + std::to_string(i), "file " + std::to_string(i) + ".txt",
                              64 + i % 512, "h" + std::to_string(i));
    }
}

// Walks the mount until every folder shows all its files; each complete folder is left alone.
bool wait_until_visible(pid_t program, const fs::path& mount, int files, Clock::time_point start,
                        std::chrono::seconds limit) {
    const fs::path ordinary = mount / kOrg / kOrdinary, bulk = mount / kOrg / kBulk;
    bool ordinary_done = false;
    std::vector<bool> done(static_cast<std::size_t>((files + kPerFolder - 1) / kPerFolder), false);
    std::size_t left = done.size();
    while (Clock::now() - start < limit && alive(program)) {
        if (!ordinary_done) {
            const int top = entries_of(ordinary), inner = entries_of(ordinary / "Drafts");
            ordinary_done = top >= 0 && inner >= 0 && top + inner == kOrdinaryFiles;
        }
        if (left > 0) {
            if (entries_of(bulk) >= 0) {
                for (std::size_t f = 0; f < done.size(); ++f) {
                    if (done[f]) continue;
                    const int want = std::min(kPerFolder, files - static_cast<int>(f) * kPerFolder);
                    if (entries_of(bulk / ("folder " + std::to_string(f))) == want) {
                        done[f] = true;
                        --left;
                    }
                }
            }
        }
        if (ordinary_done && left == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

Figures run_once(const Options& o, int files, const fs::path& home) {
    Figures f;
    f.files = files;
    const auto mount = home / "Quilta";
    const auto start = Clock::now();
    const pid_t program = spawn_quietly(o.program);
    if (program <= 0) return f;
    const auto limit = std::chrono::seconds(120 + files / 1'000);
    f.visible = wait_until_visible(program, mount, files, start, limit);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.peak_kib = quilta::bench::process_status_field(program, "VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(o.settle_secs));
    f.settled_peak_kib = quilta::bench::process_status_field(program, "VmHWM");
    f.settled_kib = quilta::bench::process_status_field(program, "VmRSS");
    stop(program, mount);
    f.db_bytes = database_bytes(home);
    return f;
}

double mib(long kib) { return kib / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0) o.sizes.push_back(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--settle") == 0) o.settle_secs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--program") == 0) o.program = argv[i + 1];
    }
    if (o.sizes.empty()) o.sizes = {10'000, 100'000};
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X server: run under xvfb-run -a\n");
        return 2;
    }
    std::vector<int> sizes{0};
    sizes.insert(sizes.end(), o.sizes.begin(), o.sizes.end());
    std::vector<Figures> all;
    for (const int files : sizes) {
        // This process starts no threads, so each service may be forked afresh.
        int port = 0;
        const pid_t service =
            quilta::bench::start_child_service({}, [files](quilta::fake::FakeService& s) { arrange(s, files); }, port);
        const auto home = quilta::testing::make_temp_home("quilta-scale-bench-" + std::to_string(files) + "-");
        const auto base = "http://127.0.0.1:" + std::to_string(port) + "/";
        setenv(std::string(quilta::api::kApiBaseUrlEnv).c_str(), base.c_str(), 1);
        setenv(std::string(quilta::api::kWebBaseUrlEnv).c_str(), base.c_str(), 1);
        quilta::credentials::MemoryCredentialStore unused;
        quilta::authorization::AuthStorage storage{unused, quilta::base::resolve_app_data_path()};
        const quilta::authorization::StoredAuth login{
            "access-0", quilta::UtcTime::from(std::chrono::system_clock::now() + std::chrono::hours(2)), "u1",
            "ada@example.com", "refresh-0"};
        if (!quilta::authorization::persist_auth_to_file_store(storage, login)) {
            std::fprintf(stderr, "could not store the login\n");
            return 1;
        }
        std::fprintf(stderr, "%d files...\n", files);
        all.push_back(run_once(o, files, home));
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        std::error_code ec;
        if (const char* keep = std::getenv("QUILTA_BENCH_KEEP_LOGS"))
            if (auto logs = quilta::base::resolve_log_directory())
                fs::copy(*logs, fs::path(keep) / std::to_string(files),
                         fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        fs::remove_all(home, ec);
        if (!all.back().visible) std::fprintf(stderr, "  not every file became visible\n");
    }

    const Figures& idle = all.front();
    std::printf("account scale: an ordinary workspace (%d files) beside one of N files in folders of %d; settle %d s\n",
                kOrdinaryFiles, kPerFolder, o.settle_secs);
    std::printf("%10s %8s %10s %11s %11s %11s %10s %11s %11s %9s\n", "files", "visible", "seconds", "peak MiB", "settled MiB",
                "now MiB", "db MiB", "+seconds", "+peak MiB", "db B/item");
    for (const auto& f : all) {
        const double per_item = f.files > 0 ? static_cast<double>(f.db_bytes - idle.db_bytes) / f.files : 0.0;
        std::printf("%10d %8s %10.2f %11.1f %11.1f %11.1f %10.1f %11.2f %11.1f %9.0f\n", f.files, f.visible ? "yes" : "NO",
                    f.seconds, mib(f.peak_kib), mib(f.settled_peak_kib), mib(f.settled_kib), f.db_bytes / 1048576.0,
                    f.seconds - idle.seconds, mib(f.peak_kib - idle.peak_kib), per_item);
    }
    std::printf("(reference: the first row, the ordinary workspace alone; + columns are above it)\n");
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto& f = all[i];
        if (f.files <= 0) continue;
        std::printf("N=%d: %.1f KiB of peak memory per item above the reference, %.0f us per item\n", f.files,
                    static_cast<double>(f.settled_peak_kib - idle.settled_peak_kib) / f.files,
                    (f.seconds - idle.seconds) * 1e6 / f.files);
        if (i + 1 < all.size()) {
            const auto& g = all[i + 1];
            const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
            std::printf("ratio N=%d / N=%d (%.0fx the items): time above the reference %.2f, peak memory above it %.2f, "
                        "database %.2f\n",
                        g.files, f.files, static_cast<double>(g.files) / f.files,
                        ratio(g.seconds - idle.seconds, f.seconds - idle.seconds),
                        ratio(static_cast<double>(g.settled_peak_kib - idle.settled_peak_kib),
                              static_cast<double>(f.settled_peak_kib - idle.settled_peak_kib)),
                        ratio(static_cast<double>(g.db_bytes), static_cast<double>(f.db_bytes)));
        }
    }
    std::printf("aims: 100,000 files within 20 s and 250 MiB; 1,000,000 within 240 s and 600 MiB\n");
    return 0;
}
