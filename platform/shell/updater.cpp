// The updater's builder, manifest check, install-folder check and restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/url_text.hpp"
#include "json/parse.hpp"
#include "platform/shell/update_manifest.hpp"
#include "platform/shell/updater_internal.hpp"
#include "runtime/blocking.hpp"

namespace quilta::shell {
namespace {

// 1 MiB (1048576 bytes), the most fetch_manifest collects from one answer.
constexpr std::size_t kManifestLimit = 1 << 20;

// Shared by the whole process: InstallLock::acquire sets it and the lock's destructor clears it.
// It says nothing about other processes.
std::atomic<bool> install_in_progress{false};

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// Whether this process may create and rename entries in `dir`. Root passes every permission
// check, so for root a folder whose mode grants nobody write access counts as read-only.
bool writable_folder(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Adding or renaming entries in a folder needs both write and search permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return false;
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) return false;
    // For root, a folder with mode 0555 gives false and one with 0755 gives true; other users have
    // already been judged by access().
    return ::geteuid() != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

struct Fetched {
    long status = 0;
    std::string body;
};

// Returns the answer whatever its status; check_endpoints decides what a status means. An error
// here means no complete answer arrived.
Result<Fetched> fetch_manifest(const std::string& url, const UpdaterSettings& settings) {
    detail::ReleaseRequest request(url, settings);
    Fetched out;
    struct Sink {
        std::string* body;
        bool too_large = false;
    } sink{&out.body};
    request.set_deadline(settings.manifest_timeout);
    // Without captures the lambda converts to the plain function pointer libcurl needs, and its
    // state travels through `user`. Returning 0 for a chunk that would cross the limit aborts the
    // transfer.
    request.on_body(+[](char* data, size_t size, size_t n, void* user) -> size_t {
        auto* s = static_cast<Sink*>(user);
        if (s->body->size() + size * n > kManifestLimit) {
            s->too_large = true;
            return 0;
        }
        s->body->append(data, size * n);
        return size * n;
    }, &sink);
    auto done = request.perform();
    // Asked first, because the abort also makes perform() fail, with a less useful text.
    if (sink.too_large) return tl::unexpected(detail::manifest_error(fmt::format("the manifest is larger than {} bytes", kManifestLimit)));
    if (!done) return tl::unexpected(detail::manifest_error(done.error().message));
    out.status = request.status();
    return out;
}

// Tries the endpoints in order. A failed fetch or a status other than 200 and 204 moves on to the
// next one. The first 200 or 204 settles the result, even when its manifest turns out to be
// unreadable. If none answers so, the last error is returned.
Result<std::optional<UpdateOffer>> check_endpoints(const Updater::Config& config) {
    Error last = detail::manifest_error("no endpoint");
    for (const auto& endpoint : config.endpoints) {
        // With target "linux" and arch "x86_64", an endpoint ending in "{{target}}/{{arch}}" is
        // asked as "linux/x86_64".
        auto url = replace_all(replace_all(endpoint, "{{target}}", config.settings.target), "{{arch}}", config.settings.arch);
        auto fetched = fetch_manifest(url, config.settings);
        if (!fetched) {
            last = fetched.error();
            continue;
        }
        // 204 is the host's way to say there is no update, so no manifest is read.
        if (fetched->status == 204) return std::optional<UpdateOffer>();
        if (fetched->status != 200) {
            last = detail::manifest_error(fmt::format("the release host answered {}", fetched->status));
            continue;
        }
        auto offer = detail::read_release_manifest(fetched->body, fmt::format("{}-{}", config.settings.target, config.settings.arch),
                                                   config.current, config.comparator);
        // The manifest is not signed: whoever could answer over plain http would choose the package.
        if (offer && *offer)
            if (auto problem = detail::release_url_problem((*offer)->url, false))
                return tl::unexpected(detail::manifest_error(fmt::format("the package address: {}", *problem)));
        return offer;
    }
    return tl::unexpected(last);
}

}  // namespace

namespace detail {

// Reads at most limit + 1 bytes, which is enough to notice a file that is too large without
// loading it. With a limit of 10, a file of 10 bytes passes and one of 5000 yields 11 bytes and is
// refused. Reaching the end early is normal here, so the length comes from gcount().
Result<std::string> read_small_file(const std::filesystem::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("{} cannot be read", file.string()));
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) return fail(fmt::format("{} is larger than {} bytes", file.string(), limit));
    return text;
}

std::optional<std::string> release_url_problem(std::string_view url, bool reached_from_https) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    const std::string text(url);
    char* scheme = nullptr;
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        curl_free(scheme);
        return fmt::format("{} is not an absolute address", url);
    }
    // Copied so that libcurl's strings can be freed at once, before the returns below.
    const std::string s(scheme), h(host);
    curl_free(scheme);
    curl_free(host);
    if (s == "https") return std::nullopt;
    if (s != "http") return fmt::format("{} is not an https address", url);
    if (reached_from_https) return fmt::format("an https address was sent on to plain http: {}", url);
    if (!base::is_loopback_host(h)) return fmt::format("{} uses plain http for a host other than this machine", url);
    return std::nullopt;
}

// Sets up one handle for a request and its redirects. libcurl keeps pointers to this object and to
// errbuf_, so the object must stay at its address while the handle lives. A failed curl_easy_init
// is not reported here but by perform().
ReleaseRequest::ReleaseRequest(const std::string& url, const UpdaterSettings& settings) : easy_(curl_easy_init()), url_(url) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by perform() instead, which checks each new address before asking it.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, forward_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Keeps libcurl from using signals for its timeouts, which do not suit a process with several
    // threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // Together with the next option: a transfer that stays below 1 byte per second for
    // stall_timeout seconds is aborted, so a slow but moving download goes on.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
    const auto agent = fmt::format("quilta-desktop/{} ({}; {})", settings.version, settings.target, settings.arch);
    // libcurl copies string options, so the local text may go away when the constructor ends.
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent.c_str());
}

ReleaseRequest::~ReleaseRequest() { curl_easy_cleanup(easy_); }

void ReleaseRequest::on_body(curl_write_callback write, void* data) {
    write_ = write;
    write_data_ = data;
}

// The limit covers the whole perform() with its redirects. Without one, the connect and stall
// limits still apply.
void ReleaseRequest::set_deadline(std::chrono::milliseconds limit) { deadline_ = limit; }

// Stands between libcurl and the caller's callback. Reporting the full size for a dropped body
// lets the transfer end normally.
std::size_t ReleaseRequest::forward_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* request = static_cast<ReleaseRequest*>(self);
    if (!request->write_ || request->status() / 100 == 3) return size * n;  // a pointer on: its body is nobody's
    return request->write_(data, size, n, request->write_data_);
}

// The address libcurl worked out from the Location header, made absolute. It is null for a status
// outside 3xx or a 3xx without a new address. The handle owns the string, so perform() copies it
// before the next transfer.
const char* ReleaseRequest::redirect_target() const {
    char* next = nullptr;
    if (status() / 100 != 3 || curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &next) != CURLE_OK) return nullptr;
    return next;
}

// Sends the request and follows redirects by hand. Success means a final answer arrived, whatever
// its status, so callers still have to look at status().
VoidResult ReleaseRequest::perform() {
    if (!easy_) return fail("the HTTP client could not be set up");
    if (auto problem = release_url_problem(url_, false)) return fail(*problem);
    const auto end = std::chrono::steady_clock::now() + deadline_.value_or(std::chrono::milliseconds(0));
    for (int redirects = 0;; ++redirects) {
        if (deadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // Each hop gets what is left: of 30000 ms, a first hop of 12000 leaves 18000 for the
            // second. At least 1 is passed, because libcurl takes 0 as no limit.
            curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
        }
        // Cleared so that text from an earlier hop is not taken for this one's; if it stays empty,
        // the general text for the code is used.
        errbuf_[0] = '\0';
        code_ = curl_easy_perform(easy_);
        if (code_ != CURLE_OK) return fail(errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code_)));
        const char* next = redirect_target();
        if (!next) return {};
        // Checked before following: with a limit of 2, three requests are sent, and a redirect
        // from the third is an error.
        if (redirects == kMaxReleaseRedirects) return fail(fmt::format("more than {} redirects", kMaxReleaseRedirects));
        // url_ is still the address that has just answered, so this catches a step from https down
        // to http.
        if (auto problem = release_url_problem(next, url_.starts_with("https:"))) return fail(*problem);
        url_ = next;
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    }
}

// Stays 0 as long as no answer has been received.
long ReleaseRequest::status() const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace detail

// The kernel's name for the hardware, such as "x86_64" or "aarch64"; the builder uses it when the
// settings name no architecture.
std::string machine_name() {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string("x86_64");
}

// Follows the kernel's link to the running executable, which does not depend on the working
// directory or PATH. On failure the path is empty, and check_install_folder refuses an empty
// folder.
std::filesystem::path running_program_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// Checks an endpoint when the updater is built, so a bad address is reported then and not at the
// first check.
VoidResult parse_update_endpoint(std::string_view url) {
    auto refuse = [&](std::string_view why) { return fail(fmt::format("Failed to parse update endpoint {}: {}", url, why)); };
    // The placeholders are filled per check; any text stands in for them here.
    auto filled = replace_all(replace_all(std::string(url), "{{target}}", "t"), "{{arch}}", "a");
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) return refuse("out of memory");
    if (auto rc = curl_url_set(parsed.get(), CURLUPART_URL, filled.c_str(), 0); rc != CURLUE_OK) return refuse(curl_url_strerror(rc));
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return refuse("no scheme");
    std::string s(scheme);
    curl_free(scheme);
    // Asked before release_url_problem so that the message can name the scheme found.
    if (s != "http" && s != "https") return refuse(fmt::format("the scheme {} is not http or https", s));
    if (auto problem = detail::release_url_problem(filled, false)) return refuse(*problem);
    return {};
}

// Tells whether this copy can be swapped for a new one. It needs an install.json of this product
// with exactly the running version, and write access to the folder and its parent. Every refusal
// gives the same message.
VoidResult check_install_folder(const std::filesystem::path& folder, std::string_view version) {
    auto refuse = [&] {
        return fail(fmt::format("This copy of Quilta cannot update itself: {} is not an unpacked Quilta package in a folder you can write",
                                folder.string()));
    };
    if (folder.empty() || !folder.has_parent_path()) return refuse();
    auto text = detail::read_small_file(folder / kInstallManifestName, detail::kInstallManifestLimit);
    if (!text) return refuse();
    auto manifest = json::decode_text<detail::InstallManifest>(*text);
    if (!manifest || manifest->product != kPackageProduct || manifest->version != version) return refuse();
    // The parent counts too: the staging folder is created there, and the swap renames an entry in
    // it.
    if (!writable_folder(folder) || !writable_folder(folder.parent_path())) return refuse();
    return {};
}

// The compare-and-swap lets a single caller change false to true; others get an error at once and
// do not wait.
Result<InstallLock> InstallLock::acquire() {
    bool expected = false;
    if (!install_in_progress.compare_exchange_strong(expected, true)) return fail("An update is already being installed");
    return InstallLock();
}

InstallLock::~InstallLock() {
    // An object that does not hold the lock must not clear the flag, as another installation may
    // own it.
    if (held_) install_in_progress.store(false);
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {
    // "/opt/quilta-desktop/" names the same folder; its parent is where the staging goes.
    auto& folder = settings_.install_folder;
    folder = folder.lexically_normal();
    // After normalizing, "/opt/quilta-desktop/" still ends in a slash and has no file name; its
    // parent_path is "/opt/quilta-desktop". Left as it was, its parent would be the folder itself.
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    if (!settings_.endpoint.empty()) endpoints_.push_back(settings_.endpoint);
    if (settings_.arch.empty()) settings_.arch = machine_name();
}

// Replaces the list, the endpoint from the settings included. An empty list makes build() fail.
UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<std::string> urls) {
    endpoints_ = std::move(urls);
    return *this;
}

// Called as (current, offered); true means the offered version counts as an update.
UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
    comparator_ = std::move(comparator);
    return *this;
}

// Checks everything that can be checked without the network, and returns the first problem. The
// builder itself is not changed.
Result<Updater> UpdaterBuilder::build() const {
    if (endpoints_.empty()) return fail("Failed to build updater: no update endpoint is configured");
    for (const auto& endpoint : endpoints_)
        if (auto parsed = parse_update_endpoint(endpoint); !parsed) return tl::unexpected(parsed.error());
    auto key = parse_update_public_key(settings_.pubkey);
    if (!key) return tl::unexpected(key.error());
    auto current = context::parse_semver(settings_.version);
    if (!current) return fail(fmt::format("Failed to build updater: {}", current.error().message));
    if (auto usable = check_install_folder(settings_.install_folder, settings_.version); !usable) return tl::unexpected(usable.error());
    // One shared config for the Updater and its jobs: a job copies the pointer, so it can outlive
    // the Updater that started it.
    auto config = std::make_shared<Updater::Config>();
    config->settings = settings_;
    config->endpoints = endpoints_;
    // The default takes strictly newer versions: from 1.2.0, 1.3.0 is an update, while 1.2.0 and
    // 1.1.0 are not.
    config->comparator = comparator_ ? comparator_ : [](const context::SemVer& current, const context::SemVer& offered) {
        return context::compare_semver(offered, current) > 0;
    };
    config->key = *key;
    config->current = *current;
    return Updater(std::move(config));
}

rt::Task<Result<std::optional<UpdateOffer>>> Updater::check() const {
    // Named before the await (g++ 12 destroys a temporary inside co_await twice).
    auto job = [config = config_] { return check_endpoints(*config); };
    auto task = rt::run_blocking(std::move(job));
    co_return co_await std::move(task);
}

// The swap keeps the install path, so after an update the same path leads to the new program. How
// to start it is up to the callback in the settings.
VoidResult restart_into_install(const UpdaterSettings& settings) {
    if (!settings.restart) return fail("Failed to restart: no restart is available");
    return settings.restart(settings.install_folder / kProgramFileName);
}

VoidResult Updater::restart() const { return restart_into_install(config_->settings); }

const std::vector<std::string>& Updater::endpoints() const { return config_->endpoints; }

// Replaces this process with the program and returns just when that failed. Descriptors are marked
// to close on exec, not closed, so after a failure this process still has them all.
VoidResult exec_program(const std::filesystem::path& program) {
    // Nothing of this process (sockets, the database, the instance lock) may leak into the next.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        std::error_code ec;
        // When close_range fails, for example on a kernel without it, the open descriptors are
        // listed and marked one by one. 0, 1 and 2 stay open for the new program.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            int fd = std::atoi(entry.path().filename().c_str());
            if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    std::string path = program.string();
    // The program gets its own path as the sole argument; the arguments of this run are not passed
    // on, while execv keeps the environment.
    char* argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), argv);
    return fail(fmt::format("Failed to restart: {}: {}", path, std::strerror(errno)));
}

}  // namespace quilta::shell
