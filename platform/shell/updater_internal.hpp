// What the updater's two halves (manifest check, package installation) share.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// Why `url` may not be fetched from the release host: anything but https, or plain http to this
// machine (a test's or a developer's host) unless it was reached from an https address.
std::optional<std::string> release_url_problem(std::string_view url, bool reached_from_https);

inline constexpr int kMaxReleaseRedirects = 5;

// A libcurl easy handle set up for the release host: the settings' connect time-out and stall
// limit, and an error buffer. Redirects are followed here, each address judged by
// `release_url_problem` before it is asked, so an https host can send no one to plain http.
class ReleaseRequest {
public:
    ReleaseRequest(const std::string& url, const UpdaterSettings& settings);
    ~ReleaseRequest();
    ReleaseRequest(const ReleaseRequest&) = delete;
    ReleaseRequest& operator=(const ReleaseRequest&) = delete;

    CURL* handle() const { return easy_; }
    // The final answer's body goes to `write`; the bodies of 3xx answers go nowhere.
    void on_body(curl_write_callback write, void* data);
    // The whole exchange, redirects included, ends after `limit`.
    void set_deadline(std::chrono::milliseconds limit);
    // Runs the transfer; the failure's text when it did not complete.
    VoidResult perform();
    long status() const;
    CURLcode code() const { return code_; }

private:
    static std::size_t forward_body(char* data, std::size_t size, std::size_t n, void* self);
    const char* redirect_target() const;  // the Location of a 3xx answer, else null
    CURL* easy_;
    std::string url_;
    curl_write_callback write_ = nullptr;
    void* write_data_ = nullptr;
    std::optional<std::chrono::milliseconds> deadline_;
    CURLcode code_ = CURLE_OK;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace detail
}  // namespace quilta::shell
