// A new user's first start at account scale: the built program under this X server (run the
// benchmark under `xvfb-run -a`), signed in with a stored login against the fake service, whose
// account holds an ordinary workspace and one workspace of N small files in folders of 1,000. The
// fake answers as a service across a network does (by default 10 ms a request and 48 MiB/s, about
// 16 ms for a listing page of 500), and its records carry every member with the kind of values a
// service gives (long ids, opaque versions, dates, creators, SHA-256 hashes of the content).
// Measured per N: the time from start until every file is visible through ~/Quilta (a walk of the
// mount: each folder listed again until it shows all its files), the program's peak resident
// memory then and after a settle, and the size of its database files with the largest tables.
// References in the same run: the same program with the ordinary workspace alone (N = 0: the
// program's start), and a plain client paging through the same listings one page at a time
// against the same service. Sampled files are read through the mount and checked against their
// listed hash.
//
//   bench_account_scale [--files N]... [--settle SECS] [--program PATH] [--latency-ms MS] [--mib-per-s MIB]
//   (default: 10,000 and 100,000 files)
//   QUILTA_BENCH_KEEP_LOGS=DIR keeps the program's log of each size in DIR/N, for a timeline.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "base/paths.hpp"
#include "bench/support/child_service.hpp"
#include "bench/support/memory.hpp"
#include "bench/support/program.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quilta::fake::Json;

constexpr int kPerFolder = 1'000;
constexpr int kOrdinaryFiles = 20;
constexpr int kPageSize = 500;
constexpr int kSampledFolders = 100;  // files read back through the mount: one per sampled folder
constexpr const char* kOrg = "Acme";
constexpr const char* kBulk = "Archive";
constexpr const char* kOrdinary = "Design";
constexpr const char* kToken = "access-0";
constexpr int kOrdinarySeed = 1 << 30;  // the ordinary workspace's values, apart from the bulk's

struct Options {
    std::vector<int> sizes;
    int settle_secs = 10;
    std::string program = QUILTA_DESKTOP_PATH;
    quilta::fake::Pace pace{10ms, 48ull << 20};
};

struct Paging {
    bool ok = false;
    double seconds = 0;
    long pages = 0;
    long items = 0;
    double bytes = 0;
};

struct Figures {
    int files = 0;
    bool visible = false;
    double seconds = 0;  // start until every file was visible
    long peak_kib = 0;   // the program's largest resident set by then
    long settled_peak_kib = 0;
    long settled_kib = 0;
    std::uintmax_t db_bytes = 0;
    std::vector<std::pair<std::string, std::uint64_t>> tables;  // bytes of the largest tables and indexes
    int verified = 0, sampled = 0;
    double readable_seconds = 0;  // start until every sampled file could be read
    Paging plain;
};

// Ids, versions and dates as a service hands them out: long, opaque, different for every node.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string token(std::uint64_t seed, std::size_t length) {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (std::uint64_t x = mix(seed); out.size() < length; x = mix(x)) out.push_back(kAlphabet[x % 36]);
    return out;
}

std::string node_id(char kind, int i) { return token((static_cast<std::uint64_t>(kind) << 40) ^ static_cast<std::uint64_t>(i), 20); }
std::string folder_id(int folder) { return node_id('d', folder); }
std::string file_id(int i) { return node_id('f', i); }
std::string file_name(int i) { return fmt::format("notes {:04d}-{:02d}-{:02d} {:06d}.txt", 2020 + i % 6, 1 + i % 12, 1 + i % 28, i); }
std::uint64_t file_size(int i) { return 64 + static_cast<std::uint64_t>(i % 512); }

std::string service_date(int i, int shift) {
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", 2024 + (i + shift) % 2, 1 + (i + shift) % 12,
                       1 + (i * 7 + shift) % 28, (i * 3 + shift) % 24, (i * 11) % 60, (i * 13 + shift) % 60);
}

std::string content_of(const std::string& id, std::uint64_t size) {
    return quilta::fake::generated_content(id, 0, static_cast<std::size_t>(size));
}

Json creator(int i) {
    static const char* kPeople[][2] = {{"Ada Lovelace", "ada@example.com"},
                                       {"Grace Hopper", "grace@example.com"},
                                       {"Edsger Dijkstra", "edsger@example.com"}};
    const auto& who = kPeople[i % 3];
    return Json{{"id", token(0x5EED0000ull + static_cast<std::uint64_t>(i % 3), 19)}, {"name", who[0]}, {"email", who[1]}};
}

void fill(quilta::fake::StorageNode& n, int i) {
    n.created = service_date(i, 0);
    n.modified = service_date(i, 5);
    n.version_tag = token(0xF00D0000ull ^ static_cast<std::uint64_t>(i), 11) + ".";
    if (n.type == "file") {
        n.mimetype = "text/plain";
        n.mimecategory = "text";
        n.metadata = Json{{"creator", creator(i)}, {"last_editor", creator(i + 1)}};
    }
}

quilta::fake::StorageNode& add_file(quilta::fake::StorageEndpoints& s, const char* workspace, const std::string& parent,
                                    const std::string& id, const std::string& name, std::uint64_t size, int i) {
    auto& n = s.add_file("workspace", workspace, parent, id, name, size, quilta::fake::sha256_of(content_of(id, size)));
    fill(n, i);
    return n;
}

void arrange(quilta::fake::FakeService& s, int files) {
    static auto account = quilta::fake::install_account_handlers(s);
    static auto storage = quilta::fake::install_storage_handlers(s);
    {
        std::lock_guard lock(account->mutex);
        account->orgs = Json::array({{{"id", "O1"}, {"domain", "acme.example"}, {"name", kOrg}}});
        auto workspace = [](const char* id, const char* name) {
            return Json{{"id", id}, {"folder_name", name}, {"name", name}, {"perm_join", "member"},
                        {"perm_member_manage", "admin"}, {"intelligence", false}, {"user_status", "joined"},
                        {"org_domain", "acme.example"}};
        };
        account->workspaces = Json::array({workspace("W1", kOrdinary)});
        if (files > 0) account->workspaces.push_back(workspace("W2", kBulk));
    }
    std::lock_guard lock(storage->mutex);
    fill(storage->add_folder("workspace", "W1", "root", "w1-d", "Drafts"), kOrdinarySeed);
    for (int i = 0; i < kOrdinaryFiles; ++i)
        add_file(*storage, "W1", i % 2 ? "w1-d" : "root", "w1-f" + std::to_string(i), "note " + std::to_string(i) + ".txt",
                 100 + i, kOrdinarySeed + 1 + i);
    for (int folder = 0; folder * kPerFolder < files; ++folder) {
        fill(storage->add_folder("workspace", "W2", "root", folder_id(folder), "folder " + std::to_string(folder)), folder);
        for (int i = folder * kPerFolder; i < std::min(files, (folder + 1) * kPerFolder); ++i)
            add_file(*storage, "W2", folder_id(folder), file_id(i), file_name(i), file_size(i), i);
    }
}

// The folders a client lists, (workspace, folder id), as the program walks them.
std::vector<std::pair<std::string, std::string>> listed_folders(int files) {
    std::vector<std::pair<std::string, std::string>> out{{"W1", "root"}, {"W1", "w1-d"}};
    if (files > 0) out.emplace_back("W2", "root");
    for (int folder = 0; folder * kPerFolder < files; ++folder) out.emplace_back("W2", folder_id(folder));
    return out;
}

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// What a page says without decoding its records: the number of items (each has one "type") and
// the cursor of the next page.
long items_of(const std::string& page) {
    long n = 0;
    for (auto at = page.find("\"type\":\""); at != std::string::npos; at = page.find("\"type\":\"", at + 1)) ++n;
    return n;
}

std::string cursor_of(const std::string& page) {
    constexpr std::string_view kKey = "\"next_cursor\":\"";
    const auto at = page.find(kKey);
    if (at == std::string::npos) return {};
    const auto begin = at + kKey.size();
    return page.substr(begin, page.find('"', begin) - begin);
}

// A plain client: every folder's listing, one page after the other over one connection, each
// page read for its items and the next cursor. Runs in a child so that this process stays
// without threads and may fork the next service.
Paging page_like_a_plain_client(const std::string& base, int files) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Paging p;
        CURL* curl = curl_easy_init();
        std::string body;
        curl_slist* headers = curl_slist_append(nullptr, (std::string("authorization: Bearer ") + kToken).c_str());
        headers = curl_slist_append(headers, "accept: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        p.ok = true;
        const auto start = Clock::now();
        for (const auto& [workspace, folder] : listed_folders(files)) {
            std::string cursor;
            for (bool more = true; more && p.ok;) {
                std::string url = fmt::format("{}v1.0/workspace/{}/storage/{}/list?sort_by=name&sort_dir=asc&page_size={}",
                                              base, workspace, folder, kPageSize);
                if (!cursor.empty()) {
                    char* escaped = curl_easy_escape(curl, cursor.c_str(), static_cast<int>(cursor.size()));
                    url += std::string("&cursor=") + escaped;
                    curl_free(escaped);
                }
                body.clear();
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                long status = 0;
                p.ok = curl_easy_perform(curl) == CURLE_OK;
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                p.ok = p.ok && status == 200 && body.find("\"pagination\":") != std::string::npos;
                if (!p.ok) break;
                ++p.pages;
                p.bytes += static_cast<double>(body.size());
                p.items += items_of(body);
                more = body.find("\"has_more\":true") != std::string::npos;
                cursor = more ? cursor_of(body) : "";
            }
        }
        p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        const bool sent = ::write(fds[1], &p, sizeof p) == sizeof p;
        std::_Exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    Paging p;
    if (pid < 0 || ::read(fds[0], &p, sizeof p) != sizeof p) p = Paging{};
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return p;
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

std::vector<fs::path> database_files(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const char* top : {".config", ".local", ".cache"}) {
        for (auto it = fs::recursive_directory_iterator(home / top, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (it->is_regular_file(ec) && name.find(".db") != std::string::npos) out.push_back(it->path());
        }
    }
    return out;
}

std::uintmax_t database_bytes(const fs::path& home) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& f : database_files(home)) total += fs::file_size(f, ec);
    return total;
}

// Where the bytes of the sync database go, by table and index (SQLite's dbstat), largest first.
std::vector<std::pair<std::string, std::uint64_t>> largest_tables(const fs::path& home) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& f : database_files(home)) {
        if (f.extension() != ".db") continue;
        try {
            SQLite::Database db(f.string(), SQLite::OPEN_READONLY);
            SQLite::Statement q(db, "SELECT name, sum(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC LIMIT 8");
            while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt64());
        } catch (const std::exception&) {
        }
    }
    return out;
}

// Walks the mount until every folder shows all its files; each complete folder is left alone.
bool wait_until_visible(pid_t program, const fs::path& mount, int files, Clock::time_point start,
                        std::chrono::seconds limit) {
    const fs::path ordinary = mount / kOrg / kOrdinary, bulk = mount / kOrg / kBulk;
    bool ordinary_done = false;
    std::vector<bool> done(static_cast<std::size_t>((files + kPerFolder - 1) / kPerFolder), false);
    std::size_t left = done.size();
    while (Clock::now() - start < limit && quilta::bench::alive(program)) {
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

// The file's bytes read through the mount; none while it cannot be read (a file is filled only
// once the first sync has completed).
std::optional<std::string> read_back(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return bytes;
}

// Reads sampled files through the mount (each filled from the service) against their listed
// hash, each again until it can be read or `deadline` passes.
void verify_bytes(const fs::path& mount, int files, Clock::time_point start, Clock::time_point deadline, Figures& f) {
    struct Sample {
        fs::path path;
        std::string id;
        std::uint64_t size;
    };
    std::vector<Sample> samples;
    for (int i = 0; i < kOrdinaryFiles; i += 7)
        samples.push_back({mount / kOrg / kOrdinary / (i % 2 ? "Drafts" : "") / ("note " + std::to_string(i) + ".txt"),
                           "w1-f" + std::to_string(i), static_cast<std::uint64_t>(100 + i)});
    const int folders = (files + kPerFolder - 1) / kPerFolder;
    const int step = std::max(1, folders / kSampledFolders);
    for (int folder = 0; folder < folders; folder += step) {
        const int i = std::min(files - 1, folder * kPerFolder + (folder * 37) % kPerFolder);
        samples.push_back({mount / kOrg / kBulk / ("folder " + std::to_string(folder)) / file_name(i), file_id(i), file_size(i)});
    }
    for (const auto& sample : samples) {
        ++f.sampled;
        auto bytes = read_back(sample.path);
        while (!bytes && Clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            bytes = read_back(sample.path);
        }
        if (bytes && quilta::fake::sha256_of(*bytes) == quilta::fake::sha256_of(content_of(sample.id, sample.size))) ++f.verified;
    }
    f.readable_seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

Figures run_once(const Options& o, int files, const fs::path& home) {
    Figures f;
    f.files = files;
    const auto mount = home / "Quilta";
    const auto start = Clock::now();
    const pid_t program = quilta::bench::spawn_quietly(o.program);
    if (program <= 0) return f;
    const auto limit = std::chrono::seconds(120 + files / 1'000);
    f.visible = wait_until_visible(program, mount, files, start, limit);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.peak_kib = quilta::bench::process_status_field(program, "VmHWM");
    if (f.visible) verify_bytes(mount, files, start, start + limit, f);
    std::this_thread::sleep_for(std::chrono::seconds(o.settle_secs));
    f.settled_peak_kib = quilta::bench::process_status_field(program, "VmHWM");
    f.settled_kib = quilta::bench::process_status_field(program, "VmRSS");
    quilta::bench::stop_program(program, mount);
    f.db_bytes = database_bytes(home);
    f.tables = largest_tables(home);
    return f;
}

double mib(long kib) { return kib / 1024.0; }

bool is_flag(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (is_flag(argv[i], "--files")) o.sizes.push_back(std::atoi(argv[i + 1]));
        else if (is_flag(argv[i], "--settle")) o.settle_secs = std::atoi(argv[i + 1]);
        else if (is_flag(argv[i], "--program")) o.program = argv[i + 1];
        else if (is_flag(argv[i], "--latency-ms")) o.pace.latency = std::chrono::milliseconds(std::atoi(argv[i + 1]));
        else if (is_flag(argv[i], "--mib-per-s")) o.pace.bytes_per_second = std::strtoull(argv[i + 1], nullptr, 10) << 20;
    }
    if (o.sizes.empty()) o.sizes = {10'000, 100'000};
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X server: run under xvfb-run -a\n");
        return 2;
    }
    std::vector<int> sizes{0};
    sizes.insert(sizes.end(), o.sizes.begin(), o.sizes.end());
    std::vector<Figures> all;
    quilta::fake::ServiceOptions service_options;
    service_options.pace = o.pace;
    for (const int files : sizes) {
        // This process starts no threads, so each service may be forked afresh.
        int port = 0;
        const pid_t service = quilta::bench::start_child_service(
            service_options, [files](quilta::fake::FakeService& s) { arrange(s, files); }, port);
        const auto home = quilta::testing::make_temp_home("quilta-scale-bench-" + std::to_string(files) + "-");
        const auto base = "http://127.0.0.1:" + std::to_string(port) + "/";
        if (!quilta::bench::sign_in_for_program(base, kToken)) {
            std::fprintf(stderr, "could not store the login\n");
            return 1;
        }
        std::fprintf(stderr, "%d files...\n", files);
        const auto plain = page_like_a_plain_client(base, files);
        all.push_back(run_once(o, files, home));
        all.back().plain = plain;
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        std::error_code ec;
        if (const char* keep = std::getenv("QUILTA_BENCH_KEEP_LOGS"))
            if (auto logs = quilta::base::resolve_log_directory()) {
                fs::create_directories(fs::path(keep), ec);
                fs::copy(*logs, fs::path(keep) / std::to_string(files),
                         fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
            }
        fs::remove_all(home, ec);
        if (!all.back().visible) std::fprintf(stderr, "  not every file became visible\n");
        if (!plain.ok) std::fprintf(stderr, "  the plain client's paging failed\n");
    }

    const Figures& idle = all.front();
    std::printf("account scale: an ordinary workspace (%d files) beside one of N files in folders of %d; settle %d s\n",
                kOrdinaryFiles, kPerFolder, o.settle_secs);
    std::printf("the service's pace: %lld ms a request, %llu MiB/s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(o.pace.latency).count()),
                static_cast<unsigned long long>(o.pace.bytes_per_second >> 20));
    std::printf("%10s %8s %10s %11s %11s %11s %10s %11s %9s %10s %9s %10s\n", "files", "visible", "seconds", "peak MiB",
                "settled MiB", "now MiB", "db MiB", "+seconds", "db B/item", "plain s", "verified", "readable s");
    for (const auto& f : all) {
        const double per_item = f.files > 0 ? static_cast<double>(f.db_bytes - idle.db_bytes) / f.files : 0.0;
        std::printf("%10d %8s %10.2f %11.1f %11.1f %11.1f %10.1f %11.2f %9.0f %10.2f %6d/%-3d %10.2f\n", f.files,
                    f.visible ? "yes" : "NO", f.seconds, mib(f.peak_kib), mib(f.settled_peak_kib), mib(f.settled_kib),
                    f.db_bytes / 1048576.0, f.seconds - idle.seconds, per_item, f.plain.seconds, f.verified, f.sampled,
                    f.readable_seconds);
    }
    std::printf("(reference: the first row, the ordinary workspace alone, is the program's start; + columns are above "
                "it. plain s: a plain client paging through the same listings one page at a time; verified: files "
                "read through the mount whose bytes match their listed SHA-256; readable s: start until all of them "
                "could be read, which waits for the first sync to complete)\n");
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto& f = all[i];
        if (f.files <= 0) continue;
        const double above = f.seconds - idle.seconds;
        const double pages = std::max(1.0, static_cast<double>(f.plain.pages));
        std::printf("N=%d: the plain client paged %ld pages (%ld items, %.0f KiB a page) in %.2f s, %.1f ms a page; ours: "
                    "visible %.2f s after start, %.2f s above the program's start: %.2f times the plain client's paging "
                    "(aim: 2)\n",
                    f.files, f.plain.pages, f.plain.items, f.plain.bytes / pages / 1024, f.plain.seconds,
                    f.plain.seconds * 1e3 / pages, f.seconds,
                    above, f.plain.seconds > 0 ? above / f.plain.seconds : 0.0);
        std::printf("N=%d: peak memory %.1f MiB (%.2f KiB per item above the reference), database %.0f bytes a file:",
                    f.files, mib(f.settled_peak_kib),
                    static_cast<double>(f.settled_peak_kib - idle.settled_peak_kib) / f.files,
                    static_cast<double>(f.db_bytes - idle.db_bytes) / f.files);
        for (const auto& [name, bytes] : f.tables) std::printf(" %s %.0f", name.c_str(), static_cast<double>(bytes) / f.files);
        std::printf("\n");
    }
    std::printf("aims: 100,000 files visible within 2 times the plain client's paging above the program's start and "
                "250 MiB; 1,000,000 within 240 s and 600 MiB; the database at most 700 bytes a file\n");
    return 0;
}
