// The updater facility: finds an offer in a release manifest and installs it over the program's own
// folder. A package is a signed .tar.gz holding one folder "quilta-desktop/"; a copy of the program
// updates itself only when it runs from such a folder, unpacked where the user can write. The
// package is streamed beside the install folder, checked against the configured minisign key before
// a byte of it is unpacked, unpacked as plain folders and files only, and swapped for the installed
// folder in one rename; the old tree is removed after. The restart that follows is the caller's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/app_config.hpp"
#include "json/time.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace quilta::shell {

inline constexpr std::string_view kPackageFolderName = "quilta-desktop";
inline constexpr std::string_view kPackageProduct = "quilta-desktop";
inline constexpr std::string_view kProgramFileName = "quilta_desktop";
inline constexpr std::string_view kInstallManifestName = "install.json";
inline constexpr std::string_view kStagingFolderName = ".quilta-desktop.update";

// The largest package taken, counted as it arrives whether or not the host sends a length, and
// how long its whole download may take: a host that trickles bytes forever would otherwise hold
// the install lock, with the periodic sync paused, for good.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;
inline constexpr std::chrono::minutes kPackageDownloadDeadline{30};

struct UpdaterSettings {
    std::string endpoint;  // the stable manifest, "{{target}}" and "{{arch}}" still in it
    std::string pubkey;    // the minisign public-key file as standard Base64
    std::string version;   // the running version
    std::filesystem::path install_folder;  // the folder the running program was unpacked as
    std::string target = "linux";
    std::string arch;  // uname's machine name
    // Ends this process and starts `program` in its place, without arguments.
    std::function<VoidResult(const std::filesystem::path& program)> restart;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds manifest_timeout{60'000};
    std::chrono::seconds stall_timeout{60};  // a download that moves no byte this long fails
    std::uint64_t package_limit = kMaxPackageBytes;
    std::chrono::milliseconds download_deadline{kPackageDownloadDeadline};
};

std::string machine_name();                  // "x86_64"
std::filesystem::path running_program_folder();  // the folder of /proc/self/exe

// An endpoint as the builder takes it: an absolute https URL, or plain http to this machine (the
// placeholders may stay). "Failed to parse update endpoint {}: {}" otherwise.
VoidResult parse_update_endpoint(std::string_view url);

// Nothing when `folder` holds an install.json of this product naming `version` and both the folder
// and its parent are writable; otherwise "This copy of Quilta cannot update itself: ...".
VoidResult check_install_folder(const std::filesystem::path& folder, std::string_view version);

// One release as a manifest offers it for this platform.
struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<UtcTime> date;
    std::string url;        // the package
    std::string signature;  // Base64 of the .minisig text
};

// Held while a package is downloaded and installed; one at a time in the process.
class InstallLock {
public:
    static Result<InstallLock> acquire();  // "An update is already being installed"
    InstallLock(InstallLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock();

private:
    InstallLock() : held_(true) {}
    bool held_;
};

// Whether `offered` counts as an update for a program running `current`.
using VersionComparator = std::function<bool(const context::SemVer& current, const context::SemVer& offered)>;

class Updater {
public:
    // Asks the endpoints in order; the first that answers decides: 204 is no offer, 200 a manifest
    // whose version the comparator judges. Every failure reads "Failed to read update manifest: {}".
    rt::Task<Result<std::optional<UpdateOffer>>> check() const;

    // Downloads, verifies, unpacks and swaps in `offer`. On any refusal the staging folder is
    // removed and the install folder is as it was.
    rt::Task<VoidResult> download_and_install(const UpdateOffer& offer, const InstallLock& lock) const;

    // restart_into_install with this updater's settings.
    VoidResult restart() const;

    const std::vector<std::string>& endpoints() const;

    struct Config;
    explicit Updater(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

private:
    std::shared_ptr<const Config> config_;
};

class UpdaterBuilder {
public:
    explicit UpdaterBuilder(UpdaterSettings settings);  // endpoints: the settings' one endpoint
    UpdaterBuilder& endpoints(std::vector<std::string> urls);
    UpdaterBuilder& version_comparator(VersionComparator comparator);  // default: offered > current

    // Fails without an endpoint, with an unusable key or running version, and when this copy cannot
    // update itself.
    Result<Updater> build() const;

private:
    UpdaterSettings settings_;
    std::vector<std::string> endpoints_;
    VersionComparator comparator_;
};

// Hands the install folder's program to the settings' restart. Needs no updater: after an
// installation the folder names the new version, and this copy could not build one any more.
VoidResult restart_into_install(const UpdaterSettings& settings);

// The real restart: marks every descriptor above stderr close-on-exec, then execv's `program` with
// no arguments. Returns only on failure.
VoidResult exec_program(const std::filesystem::path& program);

}  // namespace quilta::shell
