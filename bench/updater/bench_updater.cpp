// Installs one large update package from the fake release host through the updater (download with
// hashing, signature check, unpacking with a flush of every file, the swap) next to the same work
// done by `curl -o`, `minisign -V` and `tar -xzf` of the same package, in the same run. Reports
// wall times, their ratio and the updater's peak memory above its resident set before the run.
//
// The fake service runs in a forked child, so its memory is not counted. The package is one
// folder of the usual files plus a payload of pseudo-random bytes that gzip cannot shrink, signed
// with a key made by minisign, so both sides check the same signature.
//
//   bench_updater [--mib N] [--rounds N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/memory.hpp"
#include "bench/support/child_service.hpp"
#include "bench/support/process.hpp"
#include "platform/shell/updater.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/fake_service/releases.hpp"

namespace {

using namespace quilta;
namespace fs = std::filesystem;

constexpr const char* kPackageName = "quilta-desktop-0.6.2-linux-x86_64.tar.gz";

struct Options {
    std::uint64_t mib = 128;
    int rounds = 3;
};


std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The release host serving `package` with its signature, in a child process; gives the port.
pid_t start_release_host(const fs::path& package, const std::string& signature, int& port) {
    fake::ServiceOptions so;
    so.keep_alive_secs = 5;
    return bench::start_child_service(so, [&](fake::FakeService& service) {
        // Routes keep what the host needs; the object itself may go.
        fake::FakeReleaseHost host(service);
        auto url = host.add_package_file(kPackageName, package.string());
        host.set_manifest("stable", fake::FakeReleaseHost::manifest("0.6.2", url, signature));
    }, port);
}

void make_install(const fs::path& folder) {
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder);
    std::ofstream(folder / "install.json") << R"({"product":"quilta-desktop","version":"0.6.1","target":"linux","arch":"x86_64"})";
    std::ofstream(folder / "quilta_desktop") << "old";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) o.mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--rounds") == 0) o.rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    const auto dir = bench::make_temp_folder("quilta-bench-updater");
    if (dir.empty()) return 1;

    // The package and a minisign key pair; the updater trusts the same key minisign -V checks with.
    auto entries = fake::package_entries("0.6.2");
    entries.push_back({fake::PackageEntry::Kind::File, "quilta-desktop/payload.bin", "", o.mib << 20, 0644, ""});
    const auto package = dir / kPackageName;
    fake::write_tar_gz_file(package.string(), entries);
    const auto pub = dir / "minisign.pub", sec = dir / "minisign.key";
    if (!bench::run_quietly({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}) ||
        !bench::run_quietly({"minisign", "-S", "-s", sec.string(), "-m", package.string()})) {
        std::fprintf(stderr, "minisign is needed for this benchmark\n");
        return 1;
    }
    const auto signature = read_file(package.string() + ".minisig");
    const double package_mib = static_cast<double>(fs::file_size(package)) / (1 << 20);

    int port = 0;
    pid_t service = start_release_host(package, signature, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";

    shell::UpdaterSettings settings;
    settings.endpoint = base + "desktop/{{target}}-{{arch}}.json";
    settings.pubkey = fake::base64(read_file(pub));
    settings.version = "0.6.1";
    settings.install_folder = dir / "opt" / "quilta-desktop";
    settings.arch = "x86_64";

    std::vector<double> ours, curl, verify, untar, growth;
    bool ok = true;
    for (int round = 0; round < o.rounds; ++round) {
        make_install(settings.install_folder);
        bench::reset_peak_rss();
        const long before = bench::current_rss_kib();
        ours.push_back(bench::seconds_of([&] {
            auto updater = shell::UpdaterBuilder(settings).build();
            if (!updater) return false;
            auto offer = rt::block_on(updater->check());
            auto lock = shell::InstallLock::acquire();
            if (!offer || !*offer || !lock) return false;
            auto installed = rt::block_on(updater->download_and_install(**offer, *lock));
            if (!installed) std::fprintf(stderr, "%s\n", installed.error().message.c_str());
            return installed.has_value();
        }, ok));
        growth.push_back(static_cast<double>(bench::peak_rss_since_reset_kib() - before) / 1024);
        ok = ok && fs::file_size(settings.install_folder / "payload.bin") == (o.mib << 20);

        const auto ref = dir / "reference";
        fs::remove_all(ref);
        fs::create_directories(ref / "unpacked");
        const auto copy = ref / kPackageName;
        std::ofstream(copy.string() + ".minisig") << signature;
        curl.push_back(bench::seconds_of([&] {
            return bench::run_quietly({"curl", "-sf", "-o", copy.string(), base + "packages/" + kPackageName});
        }, ok));
        verify.push_back(bench::seconds_of([&] { return bench::run_quietly({"minisign", "-V", "-q", "-p", pub.string(), "-m", copy.string()}); }, ok));
        untar.push_back(bench::seconds_of([&] { return bench::run_quietly({"tar", "-xzf", copy.string(), "-C", (ref / "unpacked").string()}); }, ok));
    }
    kill(service, SIGTERM);
    fs::remove_all(dir);

    const double reference = median(curl) + median(verify) + median(untar);
    std::printf("=== results (package %.1f MiB, %d rounds, medians)\n", package_mib, o.rounds);
    std::printf("updater: fetch + verify + unpack + swap   %8.3f s\n", median(ours));
    std::printf("curl -o %8.3f s + minisign -V %8.3f s + tar -xzf %8.3f s = %8.3f s\n", median(curl), median(verify), median(untar),
                reference);
    std::printf("ratio updater / reference                 %8.2f (aim: within 1.3)\n", median(ours) / reference);
    std::printf("peak memory growth                        %8.1f MiB (aim: below %.1f MiB, 1/8 of the package)\n",
                *std::max_element(growth.begin(), growth.end()), package_mib / 8);
    if (!ok) std::printf("SOME RUNS FAILED\n");
    return ok ? 0 : 1;
}
