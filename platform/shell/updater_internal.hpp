// What the updater's two halves (manifest check, package installation) share.
#pragma once

#include <curl/curl.h>

#include <string>

#include "json/record.hpp"
#include "platform/shell/updater.hpp"
#include "platform/shell/updater_plugin.hpp"

namespace quilta::shell {

struct Updater::Config {
    UpdaterSettings settings;
    std::vector<std::string> endpoints;
    VersionComparator comparator;
    UpdatePublicKey key;
    context::SemVer current;
};

namespace detail {

// The install.json of a package and of an unpacked install.
struct InstallManifest {
    std::string product, version, target, arch;
    static auto describe() {
        using namespace quilta::json;
        return record("InstallManifest", field("product", &InstallManifest::product), field("version", &InstallManifest::version),
                      field("target", &InstallManifest::target).or_default(), field("arch", &InstallManifest::arch).or_default());
    }
};
inline constexpr std::size_t kInstallManifestLimit = 64 << 10;

// The file's bytes; an error when it cannot be read or holds more than `limit`.
Result<std::string> read_small_file(const std::filesystem::path& file, std::size_t limit);

// A libcurl easy handle set up for the release host: http and https only (redirects too), the
// settings' connect time-out and stall limit, and an error buffer.
class ReleaseRequest {
public:
    ReleaseRequest(const std::string& url, const UpdaterSettings& settings);
    ~ReleaseRequest();
    ReleaseRequest(const ReleaseRequest&) = delete;
    ReleaseRequest& operator=(const ReleaseRequest&) = delete;

    CURL* handle() const { return easy_; }
    // Runs the transfer; the failure's text when it did not complete.
    VoidResult perform();
    long status() const;

private:
    CURL* easy_;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace detail
}  // namespace quilta::shell
