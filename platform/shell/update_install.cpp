// Installing an offer: the package is streamed into the staging folder beside the install folder
// (hashed as it arrives), its signature checked, unpacked as folders and plain files only under
// the one package folder, its install.json matched to the offer, and the result swapped for the
// install folder with one RENAME_EXCHANGE. Whatever happens, the staging folder goes at the end.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "json/parse.hpp"
#include "platform/shell/updater_internal.hpp"
#include "runtime/blocking.hpp"

namespace quilta::shell {
namespace {

const log::Logger logger("quilta_desktop_lib::updater");

// 512 KiB for libcurl's receive buffer, so a large package arrives in fewer calls of
// on_package_bytes.
constexpr long kDownloadBuffer = 512 * 1024;
constexpr std::size_t kArchiveBlock = 1 << 20;

// Each of the three prefixes names the stage that failed. Helpers such as make_folder and
// write_entry_file return the bare cause, and their caller adds one prefix, so a message never
// carries two.
Error download_error(std::string_view cause) { return Error(fmt::format("Failed to download update: {}", cause)); }
Error unpack_error(std::string_view cause) { return Error(fmt::format("Failed to unpack update: {}", cause)); }
Error install_error(std::string_view cause) { return Error(fmt::format("Failed to install update: {}", cause)); }
// Reads errno as it stands, so it has to run right after the failed call, before another call can
// overwrite the value.
std::string errno_text() { return std::strerror(errno); }

// Owns one file descriptor and closes it on every way out of a scope; a negative number means
// there is nothing to close. It cannot be copied, since two owners would close the same number
// twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so a failing close (a lost write-back) is seen.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// Writes the whole range at an explicit offset and leaves the descriptor's file position alone,
// which lets sparse archive blocks land where they belong. A short write goes on with the rest: if
// pwrite takes 600 of 1000 bytes at offset 4096, the next call writes 400 bytes at 4696. A result
// of 0 counts as failure, so the loop cannot spin without progress.
bool write_all(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// ---- download ---------------------------------------------------------------------------------

struct DownloadSink {
    // The handle, the descriptor and the digest are borrowed from download_package, which keeps
    // them alive until the transfer has ended.
    CURL* easy;
    int fd;
    EVP_MD_CTX* digest;
    std::uint64_t limit;
    // Both the count of bytes accepted so far and the file offset of the next chunk.
    off_t written = 0;
    // This and the two members below record why the callback stopped the transfer, because libcurl
    // itself reports just a write error.
    long refused_status = 0;
    bool too_large = false;
    std::string write_error;
};

// Runs for each piece of the body that ReleaseRequest::forward_body passes on. Returning fewer
// bytes than were given makes libcurl abort the transfer, so each refusal notes its reason in the
// sink and returns 0.
std::size_t on_package_bytes(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<DownloadSink*>(user);
    // Nothing is written yet, so the status is judged before the first byte reaches the file; the
    // text of an error page is never stored or hashed as a package.
    if (sink->written == 0) {
        long status = 0;
        curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            sink->refused_status = status;
            return 0;
        }
    }
    const std::size_t bytes = size * n;
    // Counted here as well: an answer without a length passes libcurl's own cap.
    if (static_cast<std::uint64_t>(sink->written) + bytes > sink->limit) {
        // The chunk that would cross the limit is refused whole: with a limit of 1000 and 900
        // bytes written, a chunk of 200 is not written at all.
        sink->too_large = true;
        return 0;
    }
    if (!write_all(sink->fd, data, bytes, sink->written)) {
        sink->write_error = errno_text();
        return 0;
    }
    // Hashed after the write succeeded and in arrival order, so the digest covers the same bytes
    // as the file.
    EVP_DigestUpdate(sink->digest, data, bytes);
    sink->written += static_cast<off_t>(bytes);
    return bytes;
}

// Streams the package into a new file and returns the BLAKE2b-512 digest of its bytes, so the file
// need not be read again to hash it. The caller removes the file, through Staging, when this fails
// halfway.
Result<std::array<std::uint8_t, 64>> download_package(const Updater::Config& config, const UpdateOffer& offer,
                                                      const std::filesystem::path& file) {
    // O_EXCL insists on a new file; an existing one, or a link under that name, makes the open
    // fail.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return tl::unexpected(download_error(fmt::format("{}: {}", file.string(), errno_text())));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_blake2b512(), nullptr) != 1)
        return tl::unexpected(download_error("BLAKE2b-512 is not available"));

    detail::ReleaseRequest request(offer.url, config.settings);
    const auto limit = config.settings.package_limit;
    DownloadSink sink{request.handle(), fd.get(), digest.get(), limit};
    curl_easy_setopt(request.handle(), CURLOPT_BUFFERSIZE, kDownloadBuffer);
    curl_easy_setopt(request.handle(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    request.on_body(on_package_bytes, &sink);
    request.set_deadline(config.settings.download_deadline);
    // The reasons kept in the sink are looked at before the general error of perform(), since a
    // stop by the callback also makes perform() fail and its text would hide the real cause.
    auto done = request.perform();
    if (sink.too_large || request.code() == CURLE_FILESIZE_EXCEEDED)
        return tl::unexpected(download_error(fmt::format("the package is larger than {} bytes", limit)));
    // Two ways to a refused status: a 404 with a body is stopped in the callback and sits in
    // refused_status, while a 404 with an empty body never calls it, so perform() succeeds and
    // status() has to be asked.
    if (sink.refused_status != 0 || (done && request.status() != 200))
        return tl::unexpected(download_error(fmt::format("the release host answered {}", sink.refused_status ? sink.refused_status : request.status())));
    if (!sink.write_error.empty()) return tl::unexpected(download_error(fmt::format("{}: {}", file.string(), sink.write_error)));
    if (!done) return tl::unexpected(download_error(done.error().message));
    // Closed by hand before the digest is handed out, so a write error that shows up at close
    // fails the download.
    if (!fd.close()) return tl::unexpected(download_error(fmt::format("{}: {}", file.string(), errno_text())));
    std::array<std::uint8_t, 64> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), out.data(), &length) != 1 || length != out.size())
        return tl::unexpected(download_error("the package could not be hashed"));
    return out;
}

// The whole package in memory without reading it: the older signature form signs the bytes.
class MappedFile {
public:
    ~MappedFile() {
        if (data_ && data_ != MAP_FAILED) ::munmap(data_, size_);
    }
    // The descriptor may close on return, as a mapping outlives it. The view points into the
    // mapping and is valid as long as this object lives.
    Result<std::string_view> map(const std::filesystem::path& file) {
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return fail(fmt::format("{}: {}", file.string(), errno_text()));
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file gives an empty view and no mapping.
        if (size_ == 0) return std::string_view();
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data_ == MAP_FAILED) return fail(fmt::format("{}: {}", file.string(), errno_text()));
        return std::string_view(static_cast<const char*>(data_), size_);
    }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// ---- unpacking --------------------------------------------------------------------------------

// The entry's path below the unpack folder, or why it may not be unpacked.
Result<std::string> entry_path(std::string_view name) {
    auto refuse = [&](std::string_view why) { return fail(fmt::format("entry {} {}", name, why)); };
    if (name.empty()) return fail("an entry has no name");
    if (name.front() == '/') return refuse("is an absolute path");
    std::string_view rest = name;
    if (rest.back() == '/') rest.remove_suffix(1);
    bool first = true;
    for (std::string_view left = rest; ; first = false) {
        auto slash = left.find('/');
        auto part = left.substr(0, slash);
        if (part == "..") return refuse("leaves the package folder");
        if (part.empty() || part == ".") return refuse("is not a plain relative path");
        if (first && part != kPackageFolderName) return refuse(fmt::format("is outside {}/", kPackageFolderName));
        // No slash left means the part just checked was the last one.
        if (slash == std::string_view::npos) break;
        left.remove_prefix(slash + 1);
    }
    return std::string(rest);
}

// Creates one folder, or accepts one that is already there with its mode unchanged. The archive
// may name a folder after files inside it have already caused it to be made.
VoidResult make_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
        // The mode is the package's, whatever the umask.
        if (::chmod(dir.c_str(), 0755) != 0) return fail(fmt::format("{}: {}", dir.string(), errno_text()));
        return {};
    }
    struct stat st {};
    // lstat does not follow links, so a link to a folder does not pass for a folder here.
    if (errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(fmt::format("{}: {}", dir.string(), errno_text()));
}

// Makes every level below root in turn, as mkdir creates just the last part of a path. For "a/b"
// that is root/a, then root/a/b. The root itself must exist.
VoidResult make_folders(const std::filesystem::path& root, const std::string& relative) {
    std::filesystem::path at = root;
    for (const auto& part : std::filesystem::path(relative)) {
        at /= part;
        if (auto made = make_folder(at); !made) return made;
    }
    return {};
}

// Writes the current entry's data to a new file. It must run before the next
// archive_read_next_header, which moves the reader past this entry's data.
VoidResult write_entry_file(archive* a, archive_entry* entry, const std::filesystem::path& target, const std::string& name) {
    // The archive's mode is reduced to two cases: 0750 has an execute bit and becomes 0755, 0600
    // has none and becomes 0644. Set-user-id and similar bits are dropped.
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        // O_EXCL turns a second entry with the same path into an error, so a later entry cannot
        // replace an earlier one.
        if (errno == EEXIST) return fail(fmt::format("entry {} appears twice", name));
        return fail(fmt::format("{}: {}", target.string(), errno_text()));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // Anything but ARCHIVE_OK ends the unpacking, a mere libarchive warning included.
        if (r != ARCHIVE_OK) return fail(archive_error_string(a) ? archive_error_string(a) : "the archive is damaged");
        // Blocks carry their own offset, so a gap between two of them stays a hole that reads as
        // zeros.
        if (!write_all(fd.get(), static_cast<const char*>(block), size, offset))
            return fail(fmt::format("{}: {}", target.string(), errno_text()));
    }
    // A sparse tail has no block; the announced size holds.
    if (archive_entry_size_is_set(entry) && ::ftruncate(fd.get(), archive_entry_size(entry)) != 0)
        return fail(fmt::format("{}: {}", target.string(), errno_text()));
    // On disk before the swap: after it, the old tree is gone.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 || !fd.close())
        return fail(fmt::format("{}: {}", target.string(), errno_text()));
    return {};
}

// Goes through the archive in its own order and stops at the first entry that is refused. What was
// written until then stays in the staging folder, which is removed later. The causes come back
// bare; unpack_package adds the prefix.
VoidResult unpack_entries(archive* a, const std::filesystem::path& into) {
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return fail(archive_error_string(a) ? archive_error_string(a) : "the archive is damaged");
        const char* raw = archive_entry_pathname(entry);
        // A missing name becomes an empty one, which entry_path refuses, so raw is not null in the
        // lines below.
        auto name = entry_path(raw ? raw : "");
        if (!name) return tl::unexpected(name.error());
        // Asked before the type, because a hard link in a tar archive can be reported as a regular
        // file.
        if (archive_entry_hardlink(entry)) return fail(fmt::format("entry {} is a hard link", raw));
        const auto type = archive_entry_filetype(entry);
        // With no links in the tree, no later entry can be written through one to a place outside
        // the unpack folder.
        if (type == AE_IFLNK) return fail(fmt::format("entry {} is a symbolic link", raw));
        if (type != AE_IFDIR && type != AE_IFREG) return fail(fmt::format("entry {} is a device or special file", raw));
        if (type == AE_IFDIR) {
            if (auto made = make_folders(into, *name); !made) return made;
            continue;
        }
        const std::filesystem::path relative(*name);
        // An archive may list a file without an entry for its folder, so the parents are made here
        // as well.
        if (relative.has_parent_path())
            if (auto made = make_folders(into, relative.parent_path().string()); !made) return made;
        if (auto written = write_entry_file(a, entry, into / relative, raw); !written) return written;
    }
}

// Registers gzip and tar alone, so libarchive does not try its other formats. The unique_ptr frees
// the reader on every return.
VoidResult unpack_package(const std::filesystem::path& package, const std::filesystem::path& into) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    if (!a) return tl::unexpected(unpack_error("the archive reader could not be set up"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), package.c_str(), kArchiveBlock) != ARCHIVE_OK)
        return tl::unexpected(unpack_error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "not a .tar.gz package"));
    if (auto made = make_folder(into); !made) return tl::unexpected(unpack_error(made.error().message));
    if (auto unpacked = unpack_entries(a.get(), into); !unpacked) return tl::unexpected(unpack_error(unpacked.error().message));
    return {};
}

// The unpacked folder is this product's offered version for this platform, with its program.
VoidResult check_unpacked(const Updater::Config& config, const UpdateOffer& offer, const std::filesystem::path& folder) {
    const auto where = fmt::format("{}/{}", kPackageFolderName, kInstallManifestName);
    // The size cap bounds how much of this file is read into memory.
    auto text = detail::read_small_file(folder / kInstallManifestName, detail::kInstallManifestLimit);
    if (!text) return tl::unexpected(unpack_error(fmt::format("the package has no readable {}", where)));
    auto manifest = json::decode_text<detail::InstallManifest>(*text);
    if (!manifest) return tl::unexpected(unpack_error(fmt::format("{}: {}", where, manifest.error().message)));
    const auto& s = config.settings;
    // The signature vouches for the package, not for it being the one offered. This comparison
    // stops a package of another product, version, target or architecture. Versions are compared
    // as text, so they must match to the letter.
    if (manifest->product != kPackageProduct || manifest->version != offer.version || manifest->target != s.target ||
        manifest->arch != s.arch)
        return tl::unexpected(unpack_error(fmt::format("{} names {} {} for {}-{}, not the offered {} {} for {}-{}", where,
                                                       manifest->product, manifest->version, manifest->target, manifest->arch,
                                                       kPackageProduct, offer.version, s.target, s.arch)));
    struct stat st {};
    const auto program = folder / kProgramFileName;
    // lstat again, so a link in place of the program does not count; the owner's execute bit comes
    // from the mode write_entry_file chose.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return tl::unexpected(unpack_error(fmt::format("the package has no program {}/{}", kPackageFolderName, kProgramFileName)));
    return {};
}

// A file's own fsync does not cover its name in the folder; flushing the folder makes its entries
// durable.
VoidResult sync_folder(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(fmt::format("{}: {}", dir.string(), errno_text()));
    return {};
}

// Both paths must exist and lie on one file system. The exchange is atomic, so at no moment is the
// install path empty. Afterwards `fresh` holds the old version, which goes away with the staging
// folder.
VoidResult exchange_folders(const std::filesystem::path& fresh, const std::filesystem::path& installed) {
    if (auto synced = sync_folder(fresh); !synced) return tl::unexpected(install_error(synced.error().message));
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return tl::unexpected(install_error(fmt::format("the file system of {} cannot swap two folders in one step", installed.string())));
        return tl::unexpected(install_error(fmt::format("swapping {} and {}: {}", fresh.string(), installed.string(), errno_text())));
    }
    // Just a warning, because the swap has already happened: an error here would report a failed
    // update while the new version is in place.
    if (auto synced = sync_folder(installed.parent_path()); !synced)
        logger.warn("Failed to flush the install folder's parent after the swap", {{"error", synced.error().message}});
    return {};
}

// Removes the staging folder whatever way the installation ends.
class Staging {
public:
    explicit Staging(std::filesystem::path root) : root_(std::move(root)) {}
    ~Staging() {
        // The error_code form does not throw on a file system error, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        if (ec) logger.warn("Failed to remove the update staging folder", {{"path", root_.string()}, {"error", ec.message()}});
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Runs the stages in order on a blocking thread; each failure returns at once and leaves the
// install folder as it was, since exchange_folders is the one step that touches it.
VoidResult install_offer(const Updater::Config& config, const UpdateOffer& offer) {
    const auto& installed = config.settings.install_folder;
    const auto staging_root = installed.parent_path() / kStagingFolderName;
    {
        // What a crashed earlier attempt left behind.
        std::error_code ec;
        // The folder name is fixed, so a second installation at the same time would lose its files
        // here; the InstallLock keeps that from happening within this process. An error is
        // ignored, because the mkdir below then fails on what is left.
        std::filesystem::remove_all(staging_root, ec);
    }
    if (::mkdir(staging_root.c_str(), 0700) != 0)
        return tl::unexpected(download_error(fmt::format("{}: {}", staging_root.string(), errno_text())));
    // Made after the mkdir succeeded; from here on every return removes the folder.
    Staging staging(staging_root);

    const auto package = staging.root() / fmt::format("{}-{}-{}-{}.tar.gz", kPackageProduct, offer.version, config.settings.target,
                                                      config.settings.arch);
    auto digest = download_package(config, offer, package);
    if (!digest) return tl::unexpected(digest.error());

    // Declared after `staging`, so it is unmapped before the folder is removed. The callback maps
    // the file when it is called, not before.
    MappedFile mapped;
    SignedPackage signed_package{*digest, [&]() { return mapped.map(package); }};
    // Verified before unpacking, so libarchive reads just packages whose signature has passed.
    if (auto verified = verify_update_signature(signed_package, offer.signature, config.key); !verified) return verified;

    const auto unpacked = staging.root() / "unpacked";
    if (auto done = unpack_package(package, unpacked); !done) return done;
    const auto fresh = unpacked / kPackageFolderName;
    if (auto checked = check_unpacked(config, offer, fresh); !checked) return checked;
    if (auto swapped = exchange_folders(fresh, installed); !swapped) return swapped;
    logger.info("Update swapped into the install folder", {{"version", offer.version}, {"path", installed.string()}});
    return {};
}

}  // namespace

// The unnamed lock parameter makes the caller show that it holds the InstallLock, which must stay
// held until the task has finished. The job copies the config pointer and the offer, so the
// blocking thread does not depend on the caller's objects.
rt::Task<VoidResult> Updater::download_and_install(const UpdateOffer& offer, const InstallLock&) const {
    // Named before the await (g++ 12 destroys a temporary inside co_await twice).
    auto job = [config = config_, offer] { return install_offer(*config, offer); };
    auto task = rt::run_blocking(std::move(job));
    co_return co_await std::move(task);
}

}  // namespace quilta::shell
